/*
 * Pins the wording and layout of the scene writer's three system prompts. A table pairs each
 * prompt with the opening words of its paragraphs, and a splitter cuts a prompt at its blank lines
 * so that the two can be compared position by position. Further tests check the tail that both
 * repair prompts share, fragments that must or must not occur, the byte range of the text, and
 * what role_instructions_with_motion_skills adds. Rows of the table are also reached by index, so
 * their order is part of the contract: writer, patch repair, full-source repair.
 */
#include "ai/discovery/motion_skills.h"
#include "ai/writer/scene_writer_system_prompts.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Cuts at each "\n\n" and drops those two bytes. There is at least one part: empty text gives one
// empty part, and text ending in a blank line gives an extra empty one at the end. The parts are
// views into text, so its storage must outlive them.
std::vector<std::string_view> paragraphs(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const auto end = text.find("\n\n", start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // With no further separator, the part just added ran to the end of the text, so this is
        // the loop's one exit.
        if (end == std::string_view::npos) return parts;
        start = end + 2;
    }
}

struct PromptShape {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> openings; // each paragraph's first words, in order
};

// Built on the first call and shared by the tests after that. The first test reads rows 0, 1 and 2
// directly, so a new row belongs at the end.
const std::vector<PromptShape>& shapes()
{
    static const std::vector<PromptShape> all = {
        {"writer", ai::SCENE_WRITER_SYSTEM_PROMPT,
            {"Implement one director-approved Kestrovan shot. Return only complete executable JavaScript.",
                "FILE SCOPE \u2014 HIGHEST PRIORITY:", "JAVASCRIPT ONLY:", "IDENTIFIERS & STRINGS:",
                "Use PixiJS v8.", "ART DIRECTION:", "Compose in stable logical units.",
                "Use only PixiJS and the supplied SDK:", "TYPOGRAPHY:", "TIMING:",
                "sdk is the prebuilt synchronous host API."}},
        {"patch repair", ai::SCENE_PATCH_REPAIR_SYSTEM_PROMPT,
            {"You repair one unsaved Kestrovan PixiJS scene candidate. Return only one localized JSON patch "
             "object, with no Markdown, explanation, complete file, or tool call.",
                "When resolvedTargets is non-empty,", "Only when resolvedTargets is empty,",
                "JAVASCRIPT SYNTAX:", "PATCH TARGETING:", "Repair only this assigned clip.",
                "For OpenType contours,", "For pixi_canvas_transform_cropped,", "For sdk_easing_api,",
                "For scene_code_forbidden_api,", "An object assigned as a Pixi mask must remain active.",
                "For a dynamic-code diagnostic,"}},
        {"full-source repair", ai::SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT,
            {"You repair one unsaved Kestrovan PixiJS scene candidate. Localized patch attempts have failed, "
             "so "
             "this is one of two bounded full-source fallbacks. Return only complete executable JavaScript "
             "with "
             "no Markdown fences, commentary, or explanation.",
                "JAVASCRIPT ONLY: The code must be pure standard JavaScript (.js), NOT TypeScript.",
                "IDENTIFIERS & STRINGS: Identifiers cannot contain backslashes.",
                "Repair only this assigned clip.", "For OpenType contours,",
                "For pixi_canvas_transform_cropped,", "For sdk_easing_api,", "For scene_code_forbidden_api,",
                "An object assigned as a Pixi mask must remain active.", "For a dynamic-code diagnostic,"}},
    };
    return all;
}

TEST(SceneWriterSystemPrompts, EachParagraphOpensAsOutlinedAndNothingTrailsTheText)
{
    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const auto parts = paragraphs(shape.text);
        // Fatal on a mismatch, because the loop below indexes openings with the positions of parts
        // and would read past its end if a prompt had gained a paragraph.
        ASSERT_EQ(parts.size(), shape.openings.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_TRUE(parts[i].starts_with(shape.openings[i])) << i << ": " << parts[i];
            // A paragraph is one unbroken line. Three line feeds in a row also fail here: the
            // split consumes the first two and the third stays at the head of the next part.
            EXPECT_EQ(parts[i].find('\n'), std::string_view::npos) << i;
        }
        EXPECT_FALSE(shape.text.ends_with("\n"));
    }
    // The opening paragraphs are whole: nothing follows their sentences.
    EXPECT_EQ(paragraphs(ai::SCENE_WRITER_SYSTEM_PROMPT)[0], shapes()[0].openings[0]);
    // The loop above compares prefixes, so a sentence added after an opening would pass there.
    // Equality closes that gap for the first paragraph.
    EXPECT_EQ(paragraphs(ai::SCENE_PATCH_REPAIR_SYSTEM_PROMPT)[0], shapes()[1].openings[0]);
    EXPECT_EQ(paragraphs(ai::SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT)[0], shapes()[2].openings[0]);
}

TEST(SceneWriterSystemPrompts, BothRepairPromptsEndWithTheSameSixRuleParagraphs)
{
    // These are the last six openings of both repair rows in the table, from "For OpenType
    // contours," to "For a dynamic-code diagnostic,". A seventh rule has to be added to both rows
    // as well as to this count.
    EXPECT_EQ(paragraphs(ai::SCENE_REPAIR_DIAGNOSTIC_RULES).size(), 6u);
    // The leading blank line makes the rules start a paragraph of their own, and ends_with below
    // shows that nothing follows them in either prompt.
    const std::string block = "\n\n" + std::string(ai::SCENE_REPAIR_DIAGNOSTIC_RULES);
    EXPECT_TRUE(ai::SCENE_PATCH_REPAIR_SYSTEM_PROMPT.ends_with(block));
    EXPECT_TRUE(ai::SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT.ends_with(block));
    // Whole sentences are matched here, where the table holds just the first words of these rules.
    for (std::string_view sentence : {"For pixi_canvas_transform_cropped, pair a nonzero full-scene "
                                      "container pivot with position at the same "
                                      "screen anchor; never compensate with pivot*(scale-1).",
             "An object assigned as a Pixi mask must remain active. Never set that mask object's "
             "visible=false; "
             "remove that assignment and animate its geometry or the masked object's alpha instead.",
             "Do not return the candidate until neither forbidden call form remains."})
        EXPECT_NE(ai::SCENE_REPAIR_DIAGNOSTIC_RULES.find(sentence), std::string_view::npos) << sentence;
}

TEST(SceneWriterSystemPrompts, CarryTheirQuotedSentencesAndIdentifiers)
{
    struct Expectation {
        std::string_view text;
        std::vector<std::string_view> parts;
    };
    // Parts are matched byte for byte after C++ unescaping. The last writer part, for example, has
    // four backslashes in this source and so asks for two before "alpha" in the prompt.
    const std::vector<Expectation> expectations = {
        {ai::SCENE_WRITER_SYSTEM_PROMPT,
            {"Use one state.root and one drawPixiFrame.", "Never write unquoted backslash tokens.",
                "styleProfile is only fallback context where the user, primary skill, brand sources, and "
                "authoritative references are silent; do not impose a house style.",
                "THREE TRACKS:", "OWNERSHIP:", "compositionOwnership", "8-12 frames", "AFTER EFFECTS MOTION:",
                "3-5", "pivot*(scale-1)", "removeChildren(0, 0)", "\"Source Serif 4\"", "\"Inter\"",
                "sdk.composition.outputProfile(rect,state.outputWidth,state.outputHeight)", "layoutStrategy",
                "editorialShell, boundedRegion, fittedText, copyStack, and diagramStage",
                "sdk.ease.outCubic(value)", "sdk.choreo.easeInOutQuad(value)",
                "sdk.motion.ease(\"power2.inOut\", value)", "sdk.ease is an object, not a function",
                "sdk.ease(...)", "PIXI.GraphicsPath",
                "Audio-reactive helpers, Lottie, and Rive are unavailable.", "sdk.math.tex(\"\\\\alpha\")"}},
        {ai::SCENE_PATCH_REPAIR_SYSTEM_PROMPT,
            {"{\"mode\":\"replace_target\",\"targetId\":\"T1\",\"newText\":\"replacement for exactly "
             "currentSource\"}",
                "\"mode\":\"replace_targets\"", "\"targetId\":\"T2\",\"newText\":\"second replacement\"",
                "\"mode\":\"replace_span\",\"oldText\":\"exact unique contiguous source\"",
                "\"mode\":\"replace_spans\"", "\"oldText\":\"second exact unique span\"", "full_replace",
                "Text[3]", "addChild(a,b)", "style: sharedHandle", "pixi_text_physical_size",
                "smallest source change", "state.ready = true"}},
        {ai::SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT, {"smallest coherent change", "\": any\""}},
    };
    // An empty part would match anywhere, so a useful entry has to be text that the prompt could
    // lose.
    for (const auto& expectation : expectations)
        for (auto part : expectation.parts)
            EXPECT_NE(expectation.text.find(part), std::string_view::npos) << part;
    // Wording that must stay out of the full-source prompt, although the similar "\": any\"" above
    // is required in it.
    EXPECT_EQ(ai::SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT.find("\": void\""), std::string_view::npos);
    EXPECT_EQ(
        ai::SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT.find("plain untyped identifier"), std::string_view::npos);
    // The two repair prompts ask for different scopes: the patch prompt says "smallest source
    // change", and the full-source one "smallest coherent change".
    EXPECT_EQ(ai::SCENE_PATCH_REPAIR_SYSTEM_PROMPT.find("smallest coherent change"), std::string_view::npos);
}

TEST(SceneWriterSystemPrompts, AreAsciiButForTheOneEmDashOfTheWriterHeading)
{
    for (const auto& shape : shapes()) {
        std::string rest(shape.text);
        // The dash takes three bytes in UTF-8, hence the 3. Just the first one is removed, so a
        // second dash leaves bytes of 0x80 or more in rest and fails the loop below.
        if (const auto dash = rest.find("\u2014"); dash != std::string::npos) rest.erase(dash, 3);
        for (unsigned char c : rest)
            ASSERT_LT(c, 0x80u) << shape.name;
    }
    // The loop accepts a prompt without a dash, so the writer prompt's dash is required
    // separately.
    EXPECT_NE(ai::SCENE_WRITER_SYSTEM_PROMPT.find("\u2014"), std::string_view::npos);
}

TEST(SceneWriterSystemPrompts, WithoutActiveSkillsTheRoleInstructionsAreTheConstants)
{
    // With an empty skill list the text must come back byte for byte, with no empty skills heading
    // added.
    for (const auto& shape : shapes())
        EXPECT_EQ(ai::role_instructions_with_motion_skills(shape.text, {}, "writer"), shape.text)
            << shape.name;
    // Takes whichever skill is listed first, so the test does not depend on a particular id. It
    // does need the built-in list to be non-empty.
    const auto skill = std::string(ai::builtin_motion_skills().front().id);
    const std::vector<std::string> skills {skill};
    const auto extended
        = ai::role_instructions_with_motion_skills(ai::SCENE_PATCH_REPAIR_SYSTEM_PROMPT, skills, "writer");
    // Skills extend the prompt and do not rewrite it: the constant stays as the prefix, and the
    // heading is found in the longer text.
    EXPECT_TRUE(extended.starts_with(ai::SCENE_PATCH_REPAIR_SYSTEM_PROMPT));
    EXPECT_NE(extended.find("[Trusted Active Motion Skills]"), std::string::npos);
}

} // namespace
