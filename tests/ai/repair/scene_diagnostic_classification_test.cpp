/*
 * Checks how scene findings are classified and how a set of them is chosen for one repair round.
 * The first tests cover the judgements made on a single finding: compile error or not, easing
 * failure or not, its family, and its fingerprint. The later ones cover selection, where the first
 * error sets the family, errors of that family are taken in turn from their code groups, and an
 * error whose source target is already taken is dropped. The easing test is also compared with a
 * slower, plainly written reference over many generated messages.
 */
#include "ai/repair/scene_diagnostic_classification.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// The defaults describe an uncoded runtime error, because selection ignores other severities; a
// case then states just what it varies.
model::SceneDiagnostic classified_finding(std::string message, std::optional<std::string> code = std::nullopt,
    std::string phase = "runtime", std::string severity = "error")
{
    model::SceneDiagnostic out;
    out.severity = std::move(severity);
    out.phase = std::move(phase);
    out.message = std::move(message);
    out.code = std::move(code);
    return out;
}

// The messages of a list, joined by "," for short comparisons.
std::string messages(const std::vector<model::SceneDiagnostic>& list)
{
    std::string out;
    for (const auto& d : list)
        out += (out.empty() ? "" : ",") + d.message;
    return out;
}

TEST(SceneDiagnosticClassification, CompileAndEasingTestsFollowTheirRules)
{
    // The phase is compared as a whole word without regard to case, so "COMPILATION" counts and
    // "compiler" does not. Message phrases ignore case as well, but the easing code must match
    // exactly: "SDK_EASING_API" with an unrelated message is no easing failure. A curve name needs
    // a direction joined to it, so "cubicOut" counts and "sine wave" does not.
    const struct {
        model::SceneDiagnostic diagnostic;
        bool compilation;
        bool easing;
    } cases[] = {
        {classified_finding("anything", std::nullopt, "Compile"), true, false},
        {classified_finding("anything", std::nullopt, "COMPILATION"), true, false},
        {classified_finding("anything", std::nullopt, "compiler"), false, false},
        {classified_finding("SyntaxError: Unexpected Token '}'"), true, false},
        {classified_finding("Invalid Escape in identifier"), true, false},
        {classified_finding("syntaxerror somewhere"), true, false},
        {classified_finding("unrelated", "sdk_easing_api"), false, true},
        {classified_finding("unrelated", "SDK_EASING_API"), false, false},
        {classified_finding("TypeError: sdk.ease is not a function"), false, true},
        {classified_finding("easeInOutCubic is not defined"), false, true},
        {classified_finding("Math.sin is not a function"), false, false},
        {classified_finding("cubicOut is not defined"), false, true},
        {classified_finding("QuadIn missing"), false, true},
        {classified_finding("inoutback missing"), false, true},
        {classified_finding("sine wave drawn"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ai::scene_diagnostic_is_compilation(c.diagnostic), c.compilation) << c.diagnostic.message;
        EXPECT_EQ(ai::scene_diagnostic_is_easing_failure(c.diagnostic), c.easing) << c.diagnostic.message;
    }
}

// The easing test as first written: every curve and direction joined both ways, built per finding.
bool easing_by_joined_names(const model::SceneDiagnostic& diagnostic)
{
    // The code alone decides here, compared with its exact letter case. A finding without a code
    // compares unequal and goes on to the message.
    if (diagnostic.code == "sdk_easing_api") return true;
    std::string message = diagnostic.message;
    // Folds ASCII letters only, so the bytes of other characters pass through unchanged and cannot
    // turn into part of a name.
    for (char& c : message)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (message.find("sdk.ease is not a function") != std::string::npos) return true;
    if (message.find("easeinout") != std::string::npos) return true;
    for (const std::string curve : {"quad", "cubic", "quart", "quint", "sine", "back"}) {
        for (const std::string direction : {"in", "out", "inout"}) {
            // Both orders are tried because a name may be written either way, as "quadin" or
            // "inquad". The two parts must touch: "backgroundin" holds "back" and "in" but matches
            // neither way.
            if (message.find(curve + direction) != std::string::npos) return true;
            if (message.find(direction + curve) != std::string::npos) return true;
        }
    }
    return false;
}

TEST(SceneDiagnosticClassification, TheEasingTestAgreesWithJoiningEveryCurveAndDirection)
{
    // Hand-picked edges: empty text, a curve or direction alone, parts split by a space or hyphen,
    // words that merely begin with a curve such as "quartic", and a name followed directly by a
    // non-ASCII character.
    std::vector<std::string> messages {"", "in", "quad", "quadi", "quadin", "QuadIn", "inquad", "outQuad",
        "quad in", "in-quad", "inoutback", "backinout", "easeOutBack(t)", "easeInSine", "sineWave",
        "cubic bezier", "quartic", "inquint()", "QUINTOUT", "out of range", "sdk.ease is not a function",
        "SDK.EASE IS NOT A FUNCTION", "easeInOut", "easeinou", "backgroundin", "cubicin\u00e9",
        "text: 'Card 3'"};
    // Each alias alone, and cut one byte short, at the start, middle and end of a message.
    for (const std::string curve : {"quad", "cubic", "quart", "quint", "sine", "back"}) {
        for (const std::string direction : {"in", "out", "inout"}) {
            for (const std::string& alias : {curve + direction, direction + curve}) {
                messages.push_back(alias);
                // A shortened name is not always a miss. "quadin" cut to "quadi" no longer
                // matches, but "quadinout" cut to "quadinou" still contains "quadin". For that
                // reason the expected answer comes from the reference and is not assumed to be
                // false.
                messages.push_back(alias.substr(0, alias.size() - 1));
                // Damages the first letter in the same way: "inquad" becomes "xnquad" and misses,
                // while "inoutquad" becomes "xnoutquad" and still matches through "outquad".
                messages.push_back("x" + alias.substr(1));
                messages.push_back("Value " + alias + " failed");
            }
        }
    }
    for (const std::string& message : messages) {
        // The three codes cover no code, the code that settles the answer before the message is
        // looked at, and an unrelated code that must leave the decision to the message.
        for (const std::optional<std::string>& code :
            {std::optional<std::string>(), std::optional<std::string>("sdk_easing_api"),
                std::optional<std::string>("pixi_text_layout")}) {
            const auto diagnostic = finding(message, code);
            EXPECT_EQ(ai::scene_diagnostic_is_easing_failure(diagnostic), easing_by_joined_names(diagnostic))
                << message;
        }
    }
}

TEST(SceneDiagnosticClassification, FamiliesComeFromEasingThenCodeThenMessageHead)
{
    // Easing wins over the code, as the second row shows. Codes are then lower-cased and matched
    // by prefix including its final underscore, so "layout_" maps to pixi_layout while "layout"
    // stays itself. An empty code is still a code and gives an empty family. With no code at all,
    // the message decides: known text phrases first, otherwise its head up to the colon, in lower
    // case, without the frame note and with white space collapsed.
    const struct {
        model::SceneDiagnostic diagnostic;
        const char* family;
    } cases[] = {
        {classified_finding("unrelated", "SDK_EASING_API"), "sdk_easing_api"},
        {classified_finding("easeInOutQuad is not defined", "scene_code_undefined_x"), "sdk_easing_api"},
        {classified_finding("x", "Layout_Overlap"), "pixi_layout"},
        {classified_finding("x", "layout_"), "pixi_layout"},
        {classified_finding("x", "layout"), "layout"},
        {classified_finding("x", "scene_code_undefined_"), "javascript_undefined_value"},
        {classified_finding("x", "scene_code_undefined"), "scene_code_undefined"},
        {classified_finding("x", "PIXI_TEXT_OVERLAP"), "pixi_text_layout"},
        {classified_finding("x", "pixi_heading_safe_area"), "pixi_text_layout"},
        {classified_finding("x", "typography_font_handle_api"), "pixi_typography"},
        {classified_finding("x", "pixi_graphics_path_input_invalid"), "pixi_path_geometry"},
        {classified_finding("x", "Custom_Code"), "custom_code"},
        {classified_finding("x", ""), ""},
        {classified_finding("Text overlap detected: Title"), "pixi_text_layout"},
        {classified_finding("Label exceeds OUTPUT PIXELS"), "pixi_text_layout"},
        {classified_finding("ReferenceError: foo is not defined"), "referenceerror"},
        {classified_finding("Bad   thing [frame 3]"), "bad thing"},
        {classified_finding("  Plain\tmessage  "), "plain message"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::scene_diagnostic_family(c.diagnostic), c.family)
            << c.diagnostic.message << " / " << c.diagnostic.code.value_or("(no code)");
}

// A fingerprint is phase, code, location and frame joined by "|", in lower case. Missing parts
// have fixed words, such as "uncoded" and "unframed", so the four positions stay in place.
TEST(SceneDiagnosticClassification, FingerprintsNameThePhaseCodeLocationAndFrame)
{
    auto located = classified_finding("whatever", "Layout_Overlap", "Runtime");
    located.line = 12;
    located.frame = 30;
    auto uncoded = classified_finding("Unexpected  token ':'", std::nullopt, "compile");
    auto empty_code = classified_finding("m", "");
    auto text = classified_finding("The essential text Hero Title is 9px tall", "pixi_text_physical_size");
    text.frame = 4;
    // The location depends on what the finding carries. A line gives "line-12"; an uncoded finding
    // uses its normalised message; a pixi_text_ code uses the Text's name from the message, so
    // "The essential text Hero Title is 9px tall" gives "hero title", or the whole message if no
    // name is found. Other codes give "unlocated", including "pixi_text" without the underscore.
    // An empty code leaves its position empty and is not treated as "uncoded".
    const struct {
        model::SceneDiagnostic diagnostic;
        const char* fingerprint;
    } cases[] = {
        {located, "runtime|layout_overlap|line-12|30"},
        {uncoded, "compile|uncoded|unexpected token ':'|unframed"},
        {empty_code, "runtime||unlocated|unframed"},
        {text, "runtime|pixi_text_physical_size|hero title|4"},
        {classified_finding("Label  text Caption is clipped", "pixi_text_outside_canvas"),
            "runtime|pixi_text_outside_canvas|caption|unframed"},
        {classified_finding("Text has no subject", "pixi_text_overlap"),
            "runtime|pixi_text_overlap|text has no subject|unframed"},
        {classified_finding("x", "pixi_text"), "runtime|pixi_text|unlocated|unframed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::scene_diagnostic_fingerprint(c.diagnostic), c.fingerprint) << c.diagnostic.message;

    // These findings have no code, so the message supplies the location. Text after "Repair
    // response rejected:" has no effect, which lets the same fault keep its fingerprint across
    // differently worded rejections.
    EXPECT_EQ(
        ai::scene_diagnostic_fingerprint(classified_finding("Same thing Repair response rejected: first")),
        ai::scene_diagnostic_fingerprint(
            classified_finding("Same thing Repair response rejected: second try")));
    // The marker is matched with its exact letter case. In lower case it is ordinary message text,
    // so "first" and "second" keep the fingerprints apart.
    EXPECT_NE(
        ai::scene_diagnostic_fingerprint(classified_finding("Same thing repair response rejected: first")),
        ai::scene_diagnostic_fingerprint(classified_finding("Same thing repair response rejected: second")));
}

TEST(RelatedSceneRepairDiagnostics, KeepsTheFirstErrorsFamilyAndLeavesWarningsOut)
{
    EXPECT_TRUE(
        ai::related_scene_repair_diagnostics("", {classified_finding("a", "c1", "runtime", "warning")})
            .empty());
    EXPECT_TRUE(ai::related_scene_repair_diagnostics("", {}).empty());
    // The warning w comes first and shares code x, but neither sets the family nor appears. A is
    // the first error and fixes the family, B belongs to another one, and D is left out because
    // "Error" is not the exact severity "error".
    EXPECT_EQ(messages(ai::related_scene_repair_diagnostics("",
                  {classified_finding("w", "x", "runtime", "warning"), classified_finding("A", "x"),
                      classified_finding("B", "y"), classified_finding("C", "x"),
                      classified_finding("D", "x", "runtime", "Error")})),
        "A,C");
}

// Grouping is by code within one family: codes may differ and still belong together. Taking one
// error per group in each pass lets a rare code in before a frequent one fills the six places.
TEST(RelatedSceneRepairDiagnostics, TakesRoundRobinFromCodeGroupsUpToSix)
{
    // All seven share one code, so there is a single group and the limit alone decides: e7 is the
    // one left out.
    std::vector<model::SceneDiagnostic> seven;
    for (int i = 1; i <= 7; ++i)
        seven.push_back(classified_finding("e" + std::to_string(i), "layout_gap"));
    EXPECT_EQ(messages(ai::related_scene_repair_diagnostics("", seven)), "e1,e2,e3,e4,e5,e6");

    // Both codes begin with "layout_" and so share the family pixi_layout, but they form two
    // groups. The passes give a1 and b1, then a2 and b2, and then a3 from the group that still has
    // an error.
    EXPECT_EQ(messages(ai::related_scene_repair_diagnostics("",
                  {classified_finding("a1", "layout_c1"), classified_finding("a2", "layout_c1"),
                      classified_finding("a3", "layout_c1"), classified_finding("b1", "layout_c2"),
                      classified_finding("b2", "layout_c2")})),
        "a1,b1,a2,b2,a3");

    // An uncoded error joins the family of the lower-cased code that equals its message head.
    EXPECT_EQ(messages(ai::related_scene_repair_diagnostics("",
                  {classified_finding("ReferenceError: a"), classified_finding("ReferenceError: b"),
                      classified_finding("c", "ReferenceError")})),
        "ReferenceError: a,c,ReferenceError: b");
}

// Two display paths naming the same Text resolve to one source span; the second adds nothing.
TEST(RelatedSceneRepairDiagnostics, DropsAnErrorWhoseTextTargetIsAlreadyTaken)
{
    // The two Texts are children of one labelled container, in the order heading, caption. Text[0]
    // therefore means the heading and Text[1] the caption, each with its own fontSize entry in the
    // source.
    const std::string source = R"(const card = new PIXI.Container();
card.label = 'Card';
const heading = new PIXI.Text({ text: 'Hello', style: { fontSize: 28 } });
const caption = new PIXI.Text({ text: 'World', style: { fontSize: 14 } });
card.addChild(heading, caption);
)";
    const auto size = [](std::string message) {
        return classified_finding(std::move(message), "pixi_text_physical_size");
    };
    // The physical-size errors form one group and the overlap error another, both in the family
    // pixi_text_layout. The first pass takes the caption and the overlap. "Card/Text[1]" is then
    // dropped because it leads to the caption again, and the heading follows. The two unresolvable
    // errors have no target to compare, so neither counts as a repeat and both stay.
    const auto related = ai::related_scene_repair_diagnostics(source,
        {size("Text scene_root/Card/Text[1] is 9px"), size("Text Card/Text[1] is 8px"),
            size("Text scene_root/Card/Text[0] is 9px"), size("unresolvable one"), size("unresolvable two"),
            classified_finding("overlap", "pixi_text_overlap")});
    EXPECT_EQ(messages(related),
        "Text scene_root/Card/Text[1] is 9px,overlap,Text scene_root/Card/Text[0] is 9px,unresolvable one,"
        "unresolvable two");

    // Paths without the leading scene_root resolve as well, and here each finding reaches a Text
    // of its own.
    EXPECT_TRUE(ai::scene_repair_diagnostics_fully_resolved(
        source, {size("Text Card/Text[1] is 8px"), size("Text Card/Text[0] is 8px")}));
    // One finding without a target is enough to make the answer false, whatever the others resolve
    // to.
    EXPECT_FALSE(ai::scene_repair_diagnostics_fully_resolved(
        source, {size("Text Card/Text[1] is 8px"), size("unresolvable")}));
    // An empty list counts as not resolved, although a plain "every finding has a target" test
    // would be true for it. A rewrite as a simple loop has to keep this case.
    EXPECT_FALSE(ai::scene_repair_diagnostics_fully_resolved(source, {}));
}

TEST(RelatedSceneRepairDiagnostics, ARetainedPrimaryReplacesTheFirstOrStandsAlone)
{
    // With nothing to replace, the retained primary is returned as a list of one. Otherwise it
    // takes the place of the first finding, so A disappears, B stays, and the list does not grow.
    EXPECT_EQ(messages(ai::repair_diagnostics_with_retained_primary({}, classified_finding("P"))), "P");
    EXPECT_EQ(messages(ai::repair_diagnostics_with_retained_primary(
                  {classified_finding("A"), classified_finding("B")}, classified_finding("P"))),
        "P,B");
}

} // namespace
