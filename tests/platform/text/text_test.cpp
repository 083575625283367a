/*
 * Checks UTF-8 text helpers: trimming and splitting at white space, shortening to a limit,
 * changing case, repairing ill-formed bytes, counting and taking scalars, and quoting for
 * messages. Most tests walk a table of inputs and expected results, labelled through quote_debug
 * so that invisible or broken characters can be read in a failure. The expectations fix two
 * treatments of ill-formed bytes. The trimming, splitting and taking functions hand the original
 * bytes back, while to_valid_utf8, collapse_whitespace, bounded, to_lower, to_upper and
 * quote_debug put U+FFFD in their place.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// `start`, `end` and `both` are what remains after trimming at the front, at the back and at both
// ends. White space inside the text stays: "  a b  " gives "a b  ", "  a b" and "a b".
struct TrimCase {
    std::string_view input;
    std::string_view start;
    std::string_view end;
    std::string_view both;
};

// Each White_Space kind, and the look-alikes that are not White_Space.
const TrimCase trim_cases[] = {
    {"", "", "", ""},
    {"abc", "abc", "abc", "abc"},
    {"  a b  ", "a b  ", "  a b", "a b"},
    {"\t\n\v\f\r x \r\n\t", "x \r\n\t", "\t\n\v\f\r x", "x"},
    {"\u00A0x\u00A0", "x\u00A0", "\u00A0x", "x"},
    {"\u0085x\u0085", "x\u0085", "\u0085x", "x"},
    {"\u3000全角\u3000", "全角\u3000", "\u3000全角", "全角"},
    {"\u2028x\u2029", "x\u2029", "\u2028x", "x"},
    {"\u1680\u2000\u2005\u200A\u202F\u205Fx\u205F\u202F\u200A\u2005\u2000\u1680",
        "x\u205F\u202F\u200A\u2005\u2000\u1680", "\u1680\u2000\u2005\u200A\u202F\u205Fx", "x"},
    {" \u3000\n", "", "", ""},
    {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
    {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
    {"\u180Ex\u180E", "\u180Ex\u180E", "\u180Ex\u180E", "\u180Ex\u180E"},
    {"\x1Cx\x1F", "\x1Cx\x1F", "\x1Cx\x1F", "\x1Cx\x1F"},
    {" 😀 ", "😀 ", " 😀", "😀"},
    {" \u0301e\u0301 ", "\u0301e\u0301 ", " \u0301e\u0301", "\u0301e\u0301"},
    // Ill-formed bytes are never white space, whatever surrounds them.
    {" \xFF ", "\xFF ", " \xFF", "\xFF"},
    {"\xE3\x80 ", "\xE3\x80 ", "\xE3\x80", "\xE3\x80"},
    {"\x80\xE3\x80\x80", "\x80\xE3\x80\x80", "\x80", "\x80"},
    {"\xE3\x80\x80\xE3", "\xE3", "\xE3\x80\x80\xE3", "\xE3"},
    {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
    {"\xED\xA0\x80 ", "\xED\xA0\x80 ", "\xED\xA0\x80", "\xED\xA0\x80"},
    {" \xF0\x9F\x98", "\xF0\x9F\x98", " \xF0\x9F\x98", "\xF0\x9F\x98"},
};

TEST(TextTrim, StripsExactlyTheUnicodeWhiteSpaceAtEachEnd)
{
    for (const auto& c : trim_cases) {
        SCOPED_TRACE(text::quote_debug(c.input));
        EXPECT_EQ(text::trim_start(c.input), c.start);
        EXPECT_EQ(text::trim_end(c.input), c.end);
        EXPECT_EQ(text::trim(c.input), c.both);
    }
}

TEST(TextTrim, ReturnsAViewIntoTheInput)
{
    const std::string input = "  word\u3000";
    const auto trimmed = text::trim(input);
    // The result starts two bytes into the input, after the two spaces, and drops the three bytes
    // of U+3000 at the end. Since it points into the input, it may be used only as long as that
    // string lives unchanged.
    EXPECT_EQ(trimmed.data(), input.data() + 2);
    EXPECT_EQ(trimmed.size(), 4u);
}

TEST(TextIsBlank, IsTrueOnlyForEmptyOrWhiteSpaceOnlyText)
{
    // Empty text counts as blank, so a caller need not test for it separately.
    EXPECT_TRUE(text::is_blank(""));
    EXPECT_TRUE(text::is_blank(" "));
    EXPECT_TRUE(text::is_blank("\t\r\n\u00A0\u3000\u2028"));
    EXPECT_FALSE(text::is_blank("\u200B"));
    EXPECT_FALSE(text::is_blank("\uFEFF"));
    EXPECT_FALSE(text::is_blank("  x  "));
    EXPECT_FALSE(text::is_blank("\xFF"));
    // The length is spelled out because a plain "\0" would become an empty view, which is blank. A
    // NUL byte is not white space.
    EXPECT_FALSE(text::is_blank(std::string_view("\0", 1)));
}

TEST(TextSplitWhitespace, GivesTheWordsBetweenRunsOfWhiteSpace)
{
    using Words = std::vector<std::string_view>;
    EXPECT_EQ(text::split_whitespace(""), Words {});
    // Text with nothing but white space gives no words at all, not one empty word; leading and
    // trailing runs likewise add none.
    EXPECT_EQ(text::split_whitespace(" \t\u3000 "), Words {});
    EXPECT_EQ(text::split_whitespace("one"), Words {"one"});
    EXPECT_EQ(text::split_whitespace("  a  b\u3000c\n"), (Words {"a", "b", "c"}));
    // U+200B does not separate words although it is invisible, whereas U+00A0 does.
    EXPECT_EQ(text::split_whitespace("a\u200Bb\u00A0😀"), (Words {"a\u200Bb", "😀"}));
    // Ill-formed bytes are part of a word and come back as they were, including a sequence cut off
    // after two of its three bytes.
    EXPECT_EQ(text::split_whitespace("\xFF \xE2\x82"), (Words {"\xFF", "\xE2\x82"}));
}

TEST(TextCollapseWhitespace, JoinsTheWordsWithOneAsciiSpace)
{
    EXPECT_EQ(text::collapse_whitespace(""), "");
    EXPECT_EQ(text::collapse_whitespace("a b"), "a b");
    EXPECT_EQ(text::collapse_whitespace("  hello \n\t world  "), "hello world");
    // A run of non-ASCII white space also shrinks to a single U+0020, whatever kinds it mixes.
    EXPECT_EQ(text::collapse_whitespace("a\u00A0\u00A0b\u2028\u2029c"), "a b c");
    EXPECT_EQ(text::collapse_whitespace("a\u200Bb"), "a\u200Bb");
    // The joined text is repaired, so each ill-formed unit becomes U+FFFD. The literal is split
    // after \xFF because a hex escape takes every hex digit that follows, and the "a" would be
    // read as one; the same split recurs in later tables.
    EXPECT_EQ(text::collapse_whitespace(" \xFF"
                                        "a  b\xE2\x82 "),
        "\uFFFD"
        "a b\uFFFD");
}

// `limit` counts scalars of the result and includes the ellipsis. The strings own their bytes
// because some are put together at run time, and views of those temporaries would dangle.
struct BoundedCase {
    std::string input;
    std::size_t limit;
    std::string expected;
};

// Repeats the whole byte sequence of `part`, so "é" taken 700 times is 1400 bytes but 700 scalars.
std::string repeated(std::string_view part, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

TEST(TextBounded, CollapsesWhiteSpaceAndCutsToExactlyTheLimitWithAnEllipsis)
{
    // White space is collapsed before the length is measured, so "  a \n\n b  " fits a limit of 3
    // as "a b". Text that is too long keeps limit - 1 scalars and gains the ellipsis: "hello
    // world" has 11, and a limit of 10 keeps nine. With a limit of 0 a non-empty text still
    // becomes "…", one scalar over, while an empty one stays empty.
    const BoundedCase cases[] = {
        {"hello world", 20, "hello world"},
        {"hello world", 11, "hello world"},
        {"hello world", 10, "hello wor…"},
        // The prefix keeps its trailing space, so the result is still exactly the limit long.
        {"hello world", 7, "hello …"},
        {"hello world", 6, "hello…"},
        {"  a \n\n b  ", 3, "a b"},
        {"abc", 1, "…"},
        {"abc", 0, "…"},
        {"", 0, ""},
        {" \t\u3000 ", 5, ""},
        // The limit counts scalars, not bytes and not graphemes.
        {"😀😀😀😀", 4, "😀😀😀😀"},
        {"😀😀😀😀", 3, "😀😀…"},
        {"e\u0301e\u0301", 3, "e\u0301…"},
        {"ab\xFF"
         "cd",
            4, "ab\uFFFD…"},
        {"line one\nline two\r\n\tline three", 100, "line one line two line three"},
        // A history message of 5,000 characters without white space.
        {repeated("x", 5000), 2000, repeated("x", 1999) + "…"},
        // A 700-character validation error.
        {repeated("é", 700), 600, repeated("é", 599) + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::quote_debug(c.input) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(text::bounded(c.input, c.limit), c.expected);
    }
}

TEST(TextBounded, AMultiLineMessageOverTheLimitBecomesOneLineOfExactlyTheLimit)
{
    std::string message;
    for (int line = 0; message.size() < 400; ++line)
        message += "word " + std::to_string(line) + "\n";
    // The message is pure ASCII, so cutting it at 400 bytes splits no character. Each line feed
    // collapses to one space, which leaves the text well above the limit of 360.
    message.resize(400);
    const auto result = text::bounded(message, 360);
    // Scalars are counted here, not bytes: the ellipsis alone takes three bytes, so result.size()
    // is 362.
    EXPECT_EQ(text::scalar_count(result), 360u);
    EXPECT_EQ(result.find('\n'), std::string::npos);
    EXPECT_TRUE(result.ends_with("…"));

    // The raw text is 366 bytes long but collapses to 180 + 1 + 179 = 360 scalars. That is exactly
    // the limit, so nothing is cut and no ellipsis is added.
    const std::string fits = "\n" + repeated("x", 180) + "\n\n\t  " + repeated("y", 179) + "\n";
    EXPECT_EQ(text::bounded(fits, 360), repeated("x", 180) + " " + repeated("y", 179));
}

struct LowerCase {
    std::string_view input;
    std::string_view expected;
};

TEST(TextToLower, UsesFullLanguageNeutralLowerCasing)
{
    // The result can be longer than the input: "İ" is two bytes and its lower-case form takes
    // three, so the mapping cannot be done in place. The sigma rows show that the mapping of one
    // letter may depend on its neighbours, so lower-casing a text in pieces can differ from doing
    // it whole.
    const LowerCase cases[] = {
        {"", ""},
        {"HELLO World 123 @[`{", "hello world 123 @[`{"},
        {"ÀÉÎÕÜ", "àéîõü"},
        {"I", "i"},
        // Full mapping: one character may become two.
        {"İ", "i\u0307"},
        {"İSTANBUL", "i\u0307stanbul"},
        {"ẞ", "ß"},
        {"Ǆ", "ǆ"},
        {"ＡＢ", "ａｂ"},
        {"😀ABC", "😀abc"},
        // ICU's root mapping applies the final sigma rule, as Rust's str::to_lowercase does: a capital
        // sigma after a cased letter and not before one becomes "ς"; alone or inside a word it is "σ".
        {"ΑΣ", "ας"},
        {"ΟΔΟΣ.", "οδος."},
        {"ΑΣ Β", "ας β"},
        {"ΑΣΑ", "ασα"},
        {"Σ", "σ"},
        {"ABΣ", "abς"},
        {"e\u0301", "e\u0301"},
        {"A\xFF"
         "B",
            "a\uFFFDb"},
        {"ÉCOLE\xC3", "école\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::quote_debug(c.input));
        EXPECT_EQ(text::to_lower(c.input), c.expected);
    }
}

TEST(TextToValidUtf8, KeepsWellFormedTextAndReplacesEachIllFormedUnitOnce)
{
    // A run of a hundred plain bytes puts the broken one at the start, at the end or in the middle
    // of long well-formed text.
    const std::string ascii(100, 'a');
    // Owning strings are needed because several rows are sums such as ascii + "\xFF", temporaries
    // that a view would outlive.
    struct Case {
        std::string input;
        std::string expected;
    };
    // The number of U+FFFD follows from where a sequence first goes wrong. F0 9F 98 is a valid
    // beginning and becomes one, even when a new F0 follows and starts a complete character. ED
    // may not be followed by A0, so ED, A0 and 80 are replaced one by one, giving three.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain scene name", "plain scene name"},
        {"/tmp/Projekt \u00DCbersicht/scenes/intro-\u00E9t\u00E9.json",
            "/tmp/Projekt \u00DCbersicht/scenes/intro-\u00E9t\u00E9.json"},
        {"\u00E9\u4E2D\U0001F600\u0301", "\u00E9\u4E2D\U0001F600\u0301"},
        {"\xFF", "\uFFFD"},
        {"\xFF" + ascii, "\uFFFD" + ascii},
        {ascii + "\xFF", ascii + "\uFFFD"},
        {ascii + "\xC3" + ascii, ascii + "\uFFFD" + ascii},
        {"a\x80\x80z", "a\uFFFD\uFFFDz"},
        // A cut-off sequence is one unit (its maximal subpart), then the next byte starts again.
        {"\xE2\x82"
         "a",
            "\uFFFDa"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", "\uFFFD\U0001F600"},
        // Overlong forms, surrogates and values past U+10FFFF are ill-formed from their first bad byte.
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80x", "\uFFFD\uFFFD\uFFFDx"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
        {"\u00E9\xFF\u00E9\xFE\u00E9", "\u00E9\uFFFD\u00E9\uFFFD\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::quote_debug(c.input));
        EXPECT_EQ(text::to_valid_utf8(c.input), c.expected);
    }
}

TEST(TextToUpper, MapsEveryCharacterWithTheRootRulesAndMayChangeTheLength)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // Byte lengths move both ways: U+0149 grows from two bytes to three, U+FB01 shrinks from three
    // to two, and U+0390 turns from one two-byte character into three of them. The output size
    // cannot be taken from the input.
    const std::vector<Case> cases = {
        {"", ""},
        {"scene 12: intro @[`{", "SCENE 12: INTRO @[`{"},
        {"àéîõü", "ÀÉÎÕÜ"},
        // The root locale: "i" is "I" (a Turkish locale would give "İ").
        {"istanbul", "ISTANBUL"},
        // Full mapping: one character may become several, longer or shorter in bytes.
        {"straße", "STRASSE"},
        {"\u0149", "\u02bcN"},
        {"\ufb01nal", "FINAL"},
        {"\u017fcene", "SCENE"},
        {"\u0390", "\u0399\u0308\u0301"},
        {"ａｂ", "ＡＢ"},
        {"a\xFF"
         "b",
            "A\uFFFDB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::quote_debug(c.input));
        EXPECT_EQ(text::to_upper(c.input), c.expected);
    }
}

TEST(TextToLowerAscii, ChangesOnlyTheLettersAToZ)
{
    // Everything outside A to Z passes through untouched, including "İ" and the ill-formed \xFF,
    // which to_lower would replace. The "@" and "[" are the neighbours of "A" and "Z" and catch a
    // range that is one too wide.
    EXPECT_EQ(text::to_lower_ascii("Hello ÀÉ İ Z@[\xFF"), "hello ÀÉ İ z@[\xFF");
}

struct CountCase {
    std::string_view input;
    std::size_t count;
};

TEST(TextScalarCount, CountsScalarsAndEachIllFormedSubsequenceOnce)
{
    // Each ill-formed unit counts as one, in step with the number of U+FFFD that to_valid_utf8
    // writes: F4 90 80 80 lies past the last code point and counts four. What looks like one
    // symbol can be several scalars; the family is three people and two joiners, hence 5.
    const CountCase cases[] = {
        {"", 0},
        {"abc", 3},
        {"é", 1},
        {"€", 1},
        {"😀", 1},
        {"e\u0301", 2},
        {"👍🏽", 2},
        {"👨‍👩‍👧", 5},
        {"\xFF", 1},
        {"a\x80"
         "b",
            3},
        {"\xE2\x82", 1},
        {"\xF0\x9F\x98", 1},
        {"\xF0\x9F\x98"
         "a",
            2},
        {"\xC0\xAF", 2},
        {"\xE0\x80\x80", 3},
        {"\xED\xA0\x80", 3},
        {"\xF4\x90\x80\x80", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::quote_debug(c.input));
        EXPECT_EQ(text::scalar_count(c.input), c.count);
    }
}

struct TakeCase {
    std::string_view input;
    std::size_t count;
    std::string_view expected;
};

TEST(TextTakeScalars, KeepsWholeSequencesOnly)
{
    const TakeCase cases[] = {
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 10, "abc"},
        {"héllo", 2, "hé"},
        {"😀x", 1, "😀"},
        {"€€€", 2, "€€"},
        {"e\u0301", 1, "e"},
        {"\xE2\x82"
         "a",
            1, "\xE2\x82"},
        {"\xF0\x9F\x98", 5, "\xF0\x9F\x98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::quote_debug(c.input));
        EXPECT_EQ(text::take_scalars(c.input, c.count), c.expected);
    }
}

struct QuoteCase {
    std::string_view input;
    std::string_view expected;
};

TEST(TextQuoteDebug, EscapesLikeRustDebugFormattingOfStrings)
{
    using namespace std::string_view_literals;
    const QuoteCase cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"kestrovan.project.v2", R"("kestrovan.project.v2")"},
        {"Dissolve", R"("Dissolve")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"it's", R"("it's")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\0"sv, R"("\0")"},
        {"\x01", R"("\u{1}")"},
        {"\v\f\b", R"("\u{b}\u{c}\u{8}")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"café ☕ 全角", R"("café ☕ 全角")"},
        {"😀", R"("😀")"},
        // Combining characters (Grapheme_Extend), wherever they stand.
        {"e\u0301", R"("e\u{301}")"},
        {"\u0301x", R"("\u{301}x")"},
        {"❤\uFE0F", R"("❤\u{fe0f}")"},
        {"\u20DD", R"("\u{20dd}")"},
        // A spacing mark prints by itself.
        {"क\u0903", "\"क\u0903\""},
        // Format characters.
        {"\u200B", R"("\u{200b}")"},
        {"\uFEFF", R"("\u{feff}")"},
        {"\u00AD", R"("\u{ad}")"},
        {"👨\u200D👩", R"("👨\u{200d}👩")"},
        {"\U000E0001", R"("\u{e0001}")"},
        // Separators and spaces other than U+0020, and C1 controls.
        {"\u00A0", R"("\u{a0}")"},
        {"\u3000", R"("\u{3000}")"},
        {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
        {"\u0085", R"("\u{85}")"},
        // Private use and unassigned.
        {"\uE000", R"("\u{e000}")"},
        {"\u0378", R"("\u{378}")"},
        {"\U0010FFFF", R"("\u{10ffff}")"},
        // Ill-formed bytes show as U+FFFD, like a real one.
        {"a\xFF"
         "b",
            "\"a\uFFFDb\""},
        {"\xE2\x82", "\"\uFFFD\""},
        {"\uFFFD", "\"\uFFFD\""},
    };
    for (const auto& c : cases) {
        // The label is the expected text because quote_debug is itself under test here and could
        // not be relied on to describe its own failure.
        SCOPED_TRACE(std::string(c.expected));
        EXPECT_EQ(text::quote_debug(c.input), c.expected);
    }
}

TEST(TextQuoteDebug, BuildsMessagesByAppending)
{
    std::string message = "Invalid scene id ";
    // write_quote_debug adds to the end of the string it is given and leaves what is already
    // there, so a message can be built without a temporary for the quoted part.
    text::write_quote_debug("Intro\tA", message);
    message += '.';
    EXPECT_EQ(message, R"(Invalid scene id "Intro\tA".)");
}

} // namespace

TEST(TextCutToBytes, ATextPastTheLimitKeepsItsWholeCharactersWithinItAndSaysItWasCut)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The note begins with the three bytes of "…" and comes on top of the kept bytes, so a cut
    // result is longer than the limit itself.
    const std::string note = "\xE2\x80\xA6 (cut: longer than the limit of ";
    // The limit counts bytes here, unlike in bounded. Text of exactly the limit is returned
    // unchanged, with no note. The note names the limit and not the number of bytes kept: with a
    // limit of 3 only the two bytes "ab" remain, yet it says 3 bytes. The limits of 2048 and 1 <<
    // 20 are written as 2 KiB and 1 MiB.
    const std::vector<Case> cases = {
        {"short", 5, "short"},
        {"longer", 5, "longe" + note + "5 bytes)"},
        // "é" is two bytes: a limit inside it keeps the character before it.
        {"ab\xC3\xA9z", 3, "ab" + note + "3 bytes)"},
        {std::string(2048, 'k') + "!", 2048, std::string(2048, 'k') + note + "2 KiB)"},
        {std::string(1 << 20, 'm') + "!", std::size_t {1} << 20, std::string(1 << 20, 'm') + note + "1 MiB)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::cut_to_bytes(c.text, c.limit), c.expected) << c.limit;
}
