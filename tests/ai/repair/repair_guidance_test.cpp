/*
 * Checks the advice chosen for a scene diagnostic: one of a fixed set of guidance texts, and a
 * targeting hint filled in from the message. The choice rests on the code, the phase and parts of
 * the message, and when several rules fit, their order decides. The first test reaches each
 * guidance text and compares its fingerprint, the second compares the choices made for pairs of
 * diagnostics, and the third covers the forms of the hint. Changing even one byte of a
 * fingerprinted text means updating its value here.
 */
#include "ai/repair/repair_guidance.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>

namespace {

// By default a finding has no code and the runtime phase, so a row that gives only a message shows
// that the message alone selects the text.
model::SceneDiagnostic finding(
    std::string message, std::optional<std::string> code = std::nullopt, std::string phase = "runtime")
{
    model::SceneDiagnostic out;
    out.severity = "error";
    out.phase = std::move(phase);
    out.message = std::move(message);
    out.code = std::move(code);
    return out;
}

// The first 16 hex digits of a text's SHA-256 and its byte length: the fixed texts are held to
// their exact bytes without a second copy of them here.
std::string fingerprint(std::string_view text)
{
    // With the length in the result, a mismatch also shows whether the text grew or shrank. A
    // SHA-256 in hex has 64 digits, so the first 16 are always present.
    return crypto::sha256_hex(text).substr(0, 16) + "/" + std::to_string(text.size());
}

TEST(TargetedRepairGuidance, EachOfTheTwentyThreeTextsIsReachedWithItsExactBytes)
{
    const struct {
        const char* name;
        model::SceneDiagnostic diagnostic;
        // The expected fingerprint. It cannot tell what changed in a text, which is why a mismatch
        // also prints the guidance itself.
        const char* text;
    } cases[] = {
        {"truncated source", finding("SyntaxError: Unexpected end of script"), "19597e974109a020/274"},
        {"backslashes", finding("Invalid escape in identifier: '\\'"), "3dc7e7cf0bfe2ac4/275"},
        {"type annotations", finding("Unexpected token ':'. Expected ')'"), "35be2feefcee55a1/288"},
        {"syntax", finding("Missing } after block", std::nullopt, "compile"), "7f4aac7a5f26dd23/214"},
        {"easing", finding("cubicOut is not defined"), "89fd7c7a3d011ac9/318"},
        {"fonts", finding("x", "literal_font_family_required"), "8bbb118a78d10e1b/238"},
        {"physical text size", finding("x", "pixi_text_physical_size"), "c5b7f41f1c079cdc/696"},
        {"text geometry", finding("x", "pixi_text_outside_canvas"), "41365244e2ade785/298"},
        {"edit handle", finding("x", "pixi_edit_handle_missing"), "335aa9294efd0cbc/239"},
        {"font handle", finding("TypeError: typeFont.warp is not a function"), "867449860df0b1de/415"},
        {"mask visibility", finding("x", "pixi_mask_visibility_invalid"), "84338b8371921abb/241"},
        {"path geometry", finding("TypeError: instructions?.slice is not a function"),
            "5e2d5c0581e59206/876"},
        {"array push", finding("TypeError: cards.push is not a function"), "ddae80acccf09f54/287"},
        {"non-finite transform", finding("Position is Not Finite"), "26114b93ba733ee9/232"},
        {"unchanged repair", finding("x", "desktop_scene_repair_no_change"), "2440aaacbca332f1/157"},
        {"blank render", finding("Scene rendered blank at frame 3"), "3547dc447f3dce8d/314"},
        {"opaque foreground", finding("x", "opaque-foreground-clip"), "ee06df193f360985/202"},
        {"dynamic code", finding("Scene uses dynamic code execution"), "2a15660783044112/241"},
        {"forbidden token", finding("window.innerWidth", std::nullopt, "security"), "8f4f06ec5b8ca250/262"},
        {"layout utility", finding("x", "layout_class_unsupported"), "c243d8c2a63bcde9/251"},
        {"palette", finding("x", "palette_gradient_invalid"), "649ee376c5e76eca/180"},
        {"scene root", finding("There are no display objects under state.root"), "e96232250e1406c4/263"},
        {"default", finding("Something else"), "e0deacd717a7d0ba/82"},
    };
    // Holds views, not copies, so the guidance texts must outlive the loop pass that fetched them.
    // The set compares contents, so two equal texts count once even at different addresses.
    std::set<std::string_view> distinct;
    for (const auto& c : cases) {
        const std::string_view guidance = ai::targeted_repair_guidance(c.diagnostic);
        EXPECT_EQ(fingerprint(guidance), c.text) << c.name << ": " << guidance;
        distinct.insert(guidance);
    }
    // There are 23 rows, so 23 distinct results mean that no two rows lead to the same text.
    EXPECT_EQ(distinct.size(), 23u);
}

TEST(TargetedRepairGuidance, TheCascadeOrderAndCaseRulesHold)
{
    // Compares the chosen texts with each other instead of with fingerprints, so these checks
    // survive a change of wording.
    const auto same = [](const model::SceneDiagnostic& a, const model::SceneDiagnostic& b) {
        return ai::targeted_repair_guidance(a) == ai::targeted_repair_guidance(b);
    };
    // This and the following diagnostics each stand for the text they select; the checks below ask
    // whether another diagnostic leads to the same one.
    const auto type_annotations = finding("Unexpected token ':'");
    const auto syntax = finding("x", std::nullopt, "compile");
    const auto easing = finding("cubicOut is not defined");
    const auto fallback = finding("Something else");
    const auto blank = finding("Scene rendered blank at frame 3");
    const auto forbidden = finding("x", std::nullopt, "security");
    const auto geometry = finding("x", "pixi_text_overlap");

    // With SyntaxError in front, an unexpected token gets the type-annotation text even without a
    // colon. The next message lacks both and gets the syntax text.
    EXPECT_TRUE(same(finding("SyntaxError: Unexpected token '}'"), type_annotations));
    EXPECT_TRUE(same(finding("Unexpected token in expression"), syntax));
    // The compile phase decides here, whatever the message says about ease.
    EXPECT_TRUE(same(finding("TypeError: sdk.ease is not a function", std::nullopt, "compile"), syntax));
    // Sharing the prefix pixi_text with the known codes is not enough to select a text rule.
    EXPECT_TRUE(same(finding("x", "pixi_text_layout"), fallback));
    EXPECT_FALSE(same(finding("x", "Pixi_Text_Overlap"), geometry));
    EXPECT_TRUE(same(finding("x", "Pixi_Text_Overlap"), fallback));
    // Letter case counts in this phrase, as it does in the code above and in the phase Security
    // below; each of these variants falls through to the default.
    EXPECT_TRUE(same(finding("Scene RENDERED BLANK at frame 3"), fallback));
    EXPECT_TRUE(same(finding("x", "blank_scene_render"), blank));
    EXPECT_TRUE(same(finding("x", std::nullopt, "Security"), fallback));
    EXPECT_TRUE(same(finding("x", "scene_code_forbidden_api"), forbidden));
    // These two checks fix the order around the geometry code: an easing message wins over
    // pixi_text_overlap, but a message about Font.path does not.
    EXPECT_TRUE(same(finding("Easing cubicOut missing", "pixi_text_overlap"), easing));
    EXPECT_TRUE(same(finding("Font.path is not a function", "pixi_text_overlap"), geometry));
}

// An indexed child such as Text[2] in the message gives the path form, with no code needed. The
// label form depends on the code, so pixi_text gets the default although its message names hero.
// The label is the trimmed text between the lower-case words text and under.
TEST(SceneRepairTargetingHint, GivesThePathTheLabelOrTheDefaultForm)
{
    // The path is split at its last slash and the comma after it is dropped:
    // "/Scene/Card/Text[2]," gives the child Text[2] and the parent /Scene/Card. With no slash the
    // hint says "the named parent". If no label is found, "the reported text label" takes its
    // place, 23 bytes where hero has 4, which accounts for a length of 274 against 255.
    const struct {
        model::SceneDiagnostic diagnostic;
        const char* starts;
        // May be null, in which case only the opening of the hint is checked.
        const char* text;
    } cases[] = {
        {finding("Overlap at /Scene/Card/Text[2],"),
            "Text[2] is the direct child at the reported zero-based child "
            "index under /Scene/Card. Count",
            "f095c12402c4ae4d/345"},
        {finding("Text[0] overflows"),
            "Text[0] is the direct child at the reported zero-based child index under "
            "the named parent.",
            "f3ef069c4c793ee7/350"},
        {finding("The essential text  hero   under /Scene/Card is 9px tall", "pixi_text_physical_size"),
            "Target runtime text label hero. Find", "3f764c724ec0628c/255"},
        {finding("The essential text \t hero under Card", "pixi_text_overlap"),
            "Target runtime text label hero. Find", "3f764c724ec0628c/255"},
        {finding("Label text Title under Card is clipped", "pixi_text_outside_canvas"),
            "Target runtime text label Title. Find", nullptr},
        {finding("The ESSENTIAL TEXT hero UNDER x", "pixi_text_physical_size"),
            "Target runtime text label the reported text label. Find", "929fc62540783ad2/274"},
        {finding("The essential text hero under x", "pixi_text"), "Target the exact reported identifier",
            "a82ae3e2e7a42bf3/132"},
        {finding("No path here"), "Target the exact reported identifier", "a82ae3e2e7a42bf3/132"},
    };
    for (const auto& c : cases) {
        const std::string hint = ai::scene_repair_targeting_hint(c.diagnostic);
        EXPECT_TRUE(hint.starts_with(c.starts)) << hint;
        if (c.text) {
            EXPECT_EQ(fingerprint(hint), c.text) << hint;
        }
    }
}

} // namespace
