/*
 * Tests the byte-level searches that find properties, labels, constructors and call arguments in
 * JavaScript source. The helper type pairs a source text with its code mask, and the searches that
 * take a mask use it to pass over names in comments and strings. Spans come back as byte offsets
 * into the text, so the helpers cut the text at those offsets and the tests compare plain strings,
 * with "(none)" for an absent span. The searches build on one another: a constructor span found
 * for a declared symbol is the input to the font size lookup near the end.
 */
#include "ai/repair/source_search.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A source with its mask, and the text of a span.
struct Source {
    // The text has to be declared before the mask: members are initialized in declaration order,
    // and the constructor builds the mask from this member after the argument has been moved into
    // it.
    std::string text;
    ai::CodeMask mask = ai::javascript_code_mask(text);

    explicit Source(std::string source)
        : text(std::move(source))
        , mask(ai::javascript_code_mask(text))
    {
    }
    std::string at(std::optional<ai::SourceSpan> span) const
    {
        // Turning an absent span into text lets found and not-found cases share one expected
        // column.
        if (!span) return "(none)";
        return text.substr(span->start, span->size());
    }
    std::string property(std::string_view name) const
    {
        // The window is the whole text; tests of narrower windows call the search directly.
        return at(ai::source_property_span(text, mask, 0, text.size(), name));
    }
};

// An entry counts only when its name is unique in the window and is a whole identifier in code
// followed by a colon. Its span runs from the name to the comma or closing bracket that ends the
// value, without trailing space. In "{ fontSize: [a), b], c: 1 }" the stray parenthesis does not
// match the open square bracket, so the value goes on to the comma after "]".
TEST(SourcePropertySpan, FindsTheOneEntryOfTheNameInTheWindow)
{
    const struct {
        const char* name;
        std::string source;
        std::string expected;
    } cases[] = {
        {"an entry followed by a comma ends before it", "{ fontSize: 48, fill: 1 }", "fontSize: 48"},
        {"the last entry ends before the brace without trailing space", "{ fill: 1, fontSize: 48  \n}",
            "fontSize: 48"},
        {"commas inside a call stay in the value", "{ fontSize: Math.max(12, 24), fill: 1 }",
            "fontSize: Math.max(12, 24)"},
        {"a nested object with the same name gives nothing", "{ fontSize: 1, inner: { fontSize: 2 } }",
            "(none)"},
        {"a longer identifier is no entry", "{ fontSizeScale: 2 }", "(none)"},
        {"a prefixed identifier is no entry", "{ maxfontSize: 2 }", "(none)"},
        {"a colon inside a string is no entry", "{ label: 'fontSize: 3' }", "(none)"},
        {"a name inside a string is no entry", "{ 'fontSize': 3 }", "(none)"},
        {"a name without a colon is no entry", "x.fontSize = 3", "(none)"},
        {"an unmatched closing byte inside other brackets is passed over", "{ fontSize: [a), b], c: 1 }",
            "fontSize: [a), b]"},
        {"a value that runs to the window end", "fontSize: 12", "fontSize: 12"},
        {"strings in the value hold commas", "{ fontSize: f('a,b'), x: 1 }", "fontSize: f('a,b')"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Source(c.source).property("fontSize"), c.expected) << c.name;
}

TEST(SourcePropertySpan, StaysInsideItsWindowAndNeverReadsPastTheSource)
{
    // The text is 41 bytes long and the second call starts at byte 21. Cutting the window there
    // leaves one entry on either side, so both searches have a unique match.
    const Source source("a({ fontSize: 10 }); b({ fontSize: 20 });");
    const size_t second = source.text.find("b(");
    EXPECT_EQ(
        source.at(ai::source_property_span(source.text, source.mask, second, source.text.size(), "fontSize")),
        "fontSize: 20");
    EXPECT_EQ(
        source.at(ai::source_property_span(source.text, source.mask, 0, second, "fontSize")), "fontSize: 10");
    EXPECT_EQ(
        source.at(ai::source_property_span(source.text, source.mask, 0, 1000000, "fontSize")), "(none)");
    // Start and end are equal here, so the window holds no bytes.
    EXPECT_EQ(source.at(ai::source_property_span(source.text, source.mask, 30, 30, "fontSize")), "(none)");
    EXPECT_EQ(
        source.at(ai::source_property_span(source.text, source.mask, 5000, 9000, "fontSize")), "(none)");
    EXPECT_EQ(
        source.at(ai::source_property_span(source.text, source.mask, 0, source.text.size(), "")), "(none)");
    // The name's first byte at the window start needs no test of the byte before it.
    const size_t inside = source.text.find("Size", second);
    // This window opens at byte 29. The "t" at byte 28 would make Size the tail of a longer
    // identifier, but it lies outside the window and is not looked at.
    EXPECT_EQ(
        source.at(ai::source_property_span(source.text, source.mask, inside, source.text.size(), "Size")),
        "Size: 20");
}

// The whole value after the colon must be one decimal number, with optional sign, fraction and
// exponent and with space around it, including the no-break space. "-12.5e1" gives -125, while "12
// * 2" is refused rather than read as 12. A number too large for a double becomes infinity and
// still counts as a value.
TEST(SourcePropertyNumericValue, ReadsOnlyAPlainNumber)
{
    const struct {
        std::string entry;
        // An empty optional means the entry has no plain number, which differs from a value that
        // is infinite.
        std::optional<double> expected;
    } cases[] = {
        {"fontSize: 48", 48.0},
        {"fontSize:\u00a0-12.5e1 ", -125.0},
        {"fontSize: +7.", 7.0},
        {"fontSize: .5", 0.5},
        {"fontSize: 12 * 2", std::nullopt},
        {"fontSize: size", std::nullopt},
        {"fontSize: 1e", std::nullopt},
        {"fontSize: 0x10", std::nullopt},
        {"fontSize", std::nullopt},
        {"fontSize: Infinity", INFINITY},
        {"fontSize: 1e999", INFINITY},
    };
    for (const auto& c : cases) {
        const Source source(c.entry);
        EXPECT_EQ(ai::source_property_numeric_value(source.text, {0, source.text.size()}), c.expected)
            << c.entry;
    }
    // NaN is unequal to itself, so it cannot go in the table above and needs isnan.
    const Source nan("fontSize: NaN");
    const auto value = ai::source_property_numeric_value(nan.text, {0, nan.text.size()});
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
    // The span ends at 90 in a text of five bytes; the call has to give nothing instead of reading
    // there.
    EXPECT_FALSE(ai::source_property_numeric_value("short", {2, 90}));
}

// The literal's bytes are compared as written and no escape is decoded, so any backslash form is a
// mismatch. Space may stand before the colon, but the name must be a whole identifier in code and
// the closing quote must be present.
TEST(SourceHasLiteralPropertyValue, MatchesOnlyPlainQuotedLiterals)
{
    const struct {
        const char* name;
        std::string source;
        bool expected;
    } cases[] = {
        {"a double-quoted literal", R"(const L = { title: "Card" };)", true},
        {"a single-quoted literal", "const L = { title : 'Card' };", true},
        {"a backquoted literal does not count", "const L = { title: `Card` };", false},
        {"an escape rejects the literal", R"(const L = { title: "Ca\rd" };)", false},
        {"another text", "const L = { title: 'Cards' };", false},
        {"a longer property name", "const L = { subtitle: 'Card' };", false},
        {"an unclosed literal", "const L = { title: 'Card", false},
        {"a name inside a comment", "// title: 'Card'", false},
        {"the colon as the last byte", "title:", false},
    };
    for (const auto& c : cases) {
        const Source source(c.source);
        EXPECT_EQ(
            ai::source_has_literal_property_value(source.text, source.mask, "title", "Card"), c.expected)
            << c.name;
    }
}

// Runs the label search on a bare text. The names are returned as strings of their own, so they
// stay valid after the local source is gone.
std::vector<std::string> labelled(std::string_view text, std::string_view label)
{
    const Source source {std::string(text)};
    return ai::source_symbols_with_literal_label(source.text, source.mask, label);
}

TEST(SourceSymbolsWithLiteralLabel, FindsTheAssignmentsThatGiveTheLabel)
{
    using Names = std::vector<std::string>;
    EXPECT_EQ(labelled(R"(card.label = "Card";)", "Card"), Names {"card"});
    EXPECT_EQ(labelled(R"(card.label = "Ca\u0072d";)", "Card"), Names {}) << "an escape sequence";
    // The template is split around its substitution into the prefix "Card_" and the suffix "_end".
    // The label has to begin with one and end with the other, and the "3" between them is free.
    EXPECT_EQ(labelled("row.label = `Card_${i}_end`;", "Card_3_end"), Names {"row"}) << "a framing template";
    EXPECT_EQ(labelled("row.label = `Card_${i}`;", "Card_12"), Names {"row"});
    // Without any fixed text around it, a substitution would fit every label, so it names no
    // symbol.
    EXPECT_EQ(labelled("row.label = `${i}`;", "Card"), Names {}) << "a substitution alone";
    // Prefix and suffix take 5 + 4 = 9 bytes, exactly the label's length, so the substitution may
    // stand for nothing.
    EXPECT_EQ(labelled("row.label = `Card_${i}_end`;", "Card__end"), Names {"row"})
        << "a label as long as prefix and suffix";
    // At 7 bytes the label is shorter than the 9 that prefix and suffix need without overlapping.
    EXPECT_EQ(labelled("row.label = `Card_${i}_end`;", "Card_en"), Names {});
    EXPECT_EQ(labelled("row.label = `Card_${i`;", "Card_x"), Names {}) << "no closing brace";
    // When the right side is a member such as L.card, the search asks whether the source gives a
    // property named card the label as a quoted literal. The backquoted variant below fails for
    // that reason.
    EXPECT_EQ(labelled("const L = { card: 'Card' };\npanel.label = L.card;", "Card"), Names {"panel"});
    EXPECT_EQ(labelled("const L = { card: `Card` };\npanel.label = L.card;", "Card"), Names {});
    // A symbol assigned twice is listed once, at its first place. The parentheses around the list
    // keep the preprocessor from splitting the macro's arguments at the comma.
    EXPECT_EQ(labelled("a.label = 'Card'; b.label='Card'; a.label = 'Card';", "Card"), (Names {"a", "b"}));
    EXPECT_EQ(labelled("if (a.label == 'Card') {}", "Card"), Names {}) << "a comparison";
    EXPECT_EQ(labelled("(a).label = 'Card';", "Card"), Names {}) << "no symbol before the dot";
    EXPECT_EQ(labelled("// a.label = 'Card';", "Card"), Names {});
    EXPECT_EQ(labelled("a.labelText = 'Card';", "Card"), Names {});
    EXPECT_EQ(labelled("a.label = L.card", "Card"), Names {}) << "no literal holds the label";
    // This source and the next end in the middle of an assignment; the scan must stop at the last
    // byte.
    EXPECT_EQ(labelled("a.label", "Card"), Names {});
    EXPECT_EQ(labelled("a.label = '", "Card"), Names {});
}

// Searches the whole text as one expression, so the constructor has to be the first thing in it
// after leading space.
std::string constructor(std::string_view text, std::string_view class_name = "PIXI.Text")
{
    const Source source {std::string(text)};
    return source.at(
        ai::constructor_span_from_expression(source.text, source.mask, 0, source.text.size(), class_name));
}

TEST(ConstructorSpanFromExpression, TakesANewExpressionOfTheClass)
{
    // The span starts at "new" and ends at the parenthesis that closes the call, which leaves out
    // the chained setup call.
    EXPECT_EQ(constructor("  new   PIXI.Text({ text: 'a' }).setup();"), "new   PIXI.Text({ text: 'a' })");
    EXPECT_EQ(constructor("newPIXI.Text()"), "newPIXI.Text()");
    // After the class name only space may come before the opening parenthesis. The "S" of
    // TextStyle therefore rules out PIXI.Text, while the space in the next case is accepted.
    EXPECT_EQ(constructor("new PIXI.TextStyle({})"), "(none)") << "a longer class name";
    EXPECT_EQ(constructor("new PIXI.TextStyle ({})", "PIXI.TextStyle"), "new PIXI.TextStyle ({})");
    EXPECT_EQ(constructor("new PIXI.Text('a'"), "(none)") << "an unclosed call";
    // The expression begins with another call, and the search does not look inside its arguments.
    EXPECT_EQ(constructor("make(new PIXI.Text())"), "(none)");
    EXPECT_EQ(constructor("ne"), "(none)");
    EXPECT_EQ(constructor("new PIXI.Te"), "(none)");
    EXPECT_EQ(constructor("new PIXI.Text"), "(none)");
}

// Goes from a symbol's name to the constructor in its declaration; the returned text starts at
// "new", not at the keyword.
std::string declared(
    std::string_view text, std::string_view symbol, std::string_view class_name = "PIXI.Text")
{
    const Source source {std::string(text)};
    return source.at(ai::declared_constructor_span(source.text, source.mask, symbol, class_name));
}

TEST(DeclaredConstructorSpan, UsesTheFirstLineThatDeclaresTheSymbol)
{
    EXPECT_EQ(declared("  const title = new PIXI.Text({\n  text: 'a',\n});", "title"),
        "new PIXI.Text({\n  text: 'a',\n})");
    EXPECT_EQ(declared("let title=new PIXI.Text()", "title"), "new PIXI.Text()");
    // The search stops at the first declaration of the symbol even though its value is no
    // constructor, so the second line is not tried.
    EXPECT_EQ(declared("const title = makeTitle();\nconst title = new PIXI.Text();", "title"), "(none)")
        << "the first declaration decides";
    EXPECT_EQ(declared("const titles = new PIXI.Text();", "title"), "(none)");
    // The declaring keyword must be the first word on its line and the symbol must follow it
    // directly. An export prefix or a second declarator in the same statement is therefore not
    // recognized.
    EXPECT_EQ(declared("export const title = new PIXI.Text();", "title"), "(none)");
    EXPECT_EQ(declared("const a = 1, title = new PIXI.Text();", "title"), "(none)");
    EXPECT_EQ(declared("const\ttitle =\n new PIXI.Text()", "title"), "new PIXI.Text()");
    EXPECT_EQ(declared("const", "title"), "(none)");
    EXPECT_EQ(declared("const title", "title"), "(none)");
    EXPECT_EQ(declared("var title = new PIXI.Text()", ""), "(none)");
}

// Cuts out the text of each argument span, in the order the search returns them.
std::vector<std::string> arguments(std::string_view text, std::string_view symbol)
{
    const Source source {std::string(text)};
    std::vector<std::string> out;
    for (const auto& argument :
        ai::source_call_arguments_within(source.text, source.mask, symbol, 0, source.text.size()))
        out.push_back(source.text.substr(argument.start, argument.end - argument.start));
    return out;
}

TEST(SourceCallArgumentsWithin, ListsTheArgumentsOfEveryCallInOrder)
{
    using Names = std::vector<std::string>;
    EXPECT_EQ(arguments("panel.addChild(a, b);\npanel.addChild( c );", "panel"), (Names {"a", "b", "c"}));
    // The comma and the opening parenthesis inside the string neither split the argument nor
    // change the bracket depth; the comma after the constructor's closing parenthesis does split.
    EXPECT_EQ(arguments("panel.addChild(new PIXI.Text({ text: 'x, (y' }), b)", "panel"),
        (Names {"new PIXI.Text({ text: 'x, (y' })", "b"}));
    // Empty places between commas and empty argument lists produce no entry.
    EXPECT_EQ(arguments("panel.addChild(a,, b); panel.addChild()", "panel"), (Names {"a", "b"}));
    EXPECT_EQ(arguments("panel.addChild(a; panel.addChild(b)", "panel"), Names {"b"})
        << "an unclosed call is skipped and the search goes on after its name";
    EXPECT_EQ(arguments("panel.addChild((a; panel.addChild(b)", "panel"), Names {"b"});
    EXPECT_EQ(arguments("subpanel.addChild(a); panel.addChild(b)", "panel"), Names {"b"});
    EXPECT_EQ(arguments("panel.addChildAt(a, 0)", "panel"), Names {});
    EXPECT_EQ(arguments("// panel.addChild(a)\npanel.addChild(b)", "panel"), Names {"b"});
    EXPECT_EQ(arguments("panel.addChild\n  (f(a, b), [c, d])", "panel"), (Names {"f(a, b)", "[c, d]"}));
    EXPECT_EQ(arguments("panel.addChild", "panel"), Names {});

    const Source source("a.addChild(x); a.addChild(y);");
    // The first call begins at byte 0, before this window, so only the one at byte 15 is listed.
    // Its call field holds the position of the symbol, not that of the argument.
    const auto later = ai::source_call_arguments_within(source.text, source.mask, "a", 5, source.text.size());
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].call, source.text.find("a.addChild(y"));
    EXPECT_TRUE(ai::source_call_arguments_within(source.text, source.mask, "a", 9, 9).empty());
}

TEST(SourceTextFontSizeTarget, FindsTheTextsOwnEntryOrItsNamedStyles)
{
    const Source source("const style = new PIXI.TextStyle({ fill: 1, fontSize: 30 });\n"
                        "const a = new PIXI.Text({ text: 'a', style: style });\n"
                        "const b = new PIXI.Text({ text: 'b', fontSize: 20 });\n"
                        "const c = new PIXI.Text({ text: 'c', style: { fontSize: 9 } });\n"
                        "const d = new PIXI.Text({ text: 'd', style: { fill: 2 } });\n");
    // Joins the owner, the entry and the enclosing constructor into one line. A missing
    // declaration has its own text, so it cannot pass for a text that has no font size.
    const auto target = [&](std::string_view symbol) -> std::string {
        const auto span = ai::declared_constructor_span(source.text, source.mask, symbol, "PIXI.Text");
        if (!span) return "no constructor";
        const auto found = ai::source_text_font_size_target(source.text, source.mask, *span, symbol);
        if (!found) return "(none)";
        return found->symbol + " | " + source.at(found->property_span) + " | "
            + source.at(found->container_span);
    };
    EXPECT_EQ(target("a"), "style | fontSize: 30 | new PIXI.TextStyle({ fill: 1, fontSize: 30 })");
    EXPECT_EQ(target("b"), "b | fontSize: 20 | new PIXI.Text({ text: 'b', fontSize: 20 })");
    EXPECT_EQ(target("c"), "c | fontSize: 9 | new PIXI.Text({ text: 'c', style: { fontSize: 9 } })")
        << "an inline style's entry is inside the text's own constructor";
    EXPECT_EQ(target("d"), "(none)") << "an inline style object without a font size";
}

TEST(NormalizedSceneName, KeepsLettersAndDigitsLowerCased)
{
    EXPECT_EQ(ai::normalized_scene_name("Title Card 2"), "titlecard2");
    EXPECT_EQ(ai::normalized_scene_name("Intro — Ω/Σ: ΑΒΓ! #1 ✨"), "introωσαβγ1");
    // Lower-casing can lengthen a name: U+0130 becomes "i" followed by the combining mark U+0307,
    // and the mark is kept. Digits of other scripts, such as U+0663, are kept as well.
    EXPECT_EQ(ai::normalized_scene_name("Stra\u00dfe \u0130 \u0663"), "stra\u00dfei\u0307\u0663");
    EXPECT_EQ(ai::normalized_scene_name("Ⅻ ½"), "ⅻ½");
    // The byte 0xff is not valid UTF-8 and is dropped. The literal is in two pieces because a hex
    // escape takes in every hex digit that follows, and "b" is one.
    EXPECT_EQ(ai::normalized_scene_name("a\xff"
                                        "b"),
        "ab");
    EXPECT_EQ(ai::normalized_scene_name(""), "");
}

} // namespace
