/*
 * Pins the text of the two scene-editing system prompts: their lengths, openings, paragraph counts
 * and the patch examples inside them. A small splitter cuts a prompt into paragraphs and then a
 * paragraph into lines, so the examples can be parsed as JSON. Any change to a prompt's length has
 * to be repeated in the numbers here.
 */
#include "ai/editing/scene_editor_system_prompts.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Yields one piece more than there are separators, so a trailing separator leaves an empty last
// piece. The separator must not be empty, or start would never advance.
std::vector<std::string> split(std::string_view text, std::string_view separator)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string_view::npos;
         start = at + separator.size())
        out.emplace_back(text.substr(start, at - start));
    out.emplace_back(text.substr(start));
    return out;
}

TEST(SceneEditorSystemPrompts, HaveTheirLengthsOpeningsAndParagraphs)
{
    // size() counts bytes, so a character outside ASCII would add more than one.
    EXPECT_EQ(ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT.size(), 1797u);
    EXPECT_EQ(ai::SCENE_CANVAS_EDIT_SYSTEM_PROMPT.size(), 1742u);
    EXPECT_TRUE(
        ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT.starts_with("You are Kestrovan's precision motion-graphics code "
                                                        "editor. Modify one existing PixiJS scene to fulfill "
                                                        "the user's edit request.\n\n"));
    EXPECT_TRUE(ai::SCENE_CANVAS_EDIT_SYSTEM_PROMPT.starts_with(
        "You are Kestrovan's precision canvas visual edit engine."));
    EXPECT_EQ(split(ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT, "\n\n").size(), 7u);
    EXPECT_EQ(split(ai::SCENE_CANVAS_EDIT_SYSTEM_PROMPT, "\n\n").size(), 6u);
    EXPECT_FALSE(ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT.ends_with("\n"));
    EXPECT_NE(ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT.find(
                  "Every oldText must be copied exactly from currentSource and match uniquely once."),
        std::string_view::npos);
}

TEST(SceneEditorSystemPrompts, TheirPatchExamplesAreCompactJsonOfTheTwoShapes)
{
    for (const std::string_view prompt :
        {ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT, ai::SCENE_CANVAS_EDIT_SYSTEM_PROMPT}) {
        // The second paragraph holds the format: an introduction, the single-edit example, a
        // joining line and the multiple-edit example.
        const std::vector<std::string> lines = split(split(prompt, "\n\n")[1], "\n");
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1],
            R"({"mode":"replace_span","oldText":"exact unique contiguous source to replace","newText":"replacement source"})");
        EXPECT_EQ(lines[2], "or for multiple edits:");
        auto spans = json::parse(lines[3]);
        ASSERT_TRUE(spans) << lines[3];
        // Writing the parsed value back must give the same bytes, which proves that the example
        // has no spare whitespace.
        EXPECT_EQ(json::to_compact(*spans), lines[3]);
        EXPECT_EQ(spans->find("mode")->as_string(), "replace_spans");
        // The code editor prompt shows two replacements, the canvas prompt one.
        EXPECT_EQ(spans->find("replacements")->as_array().size(),
            prompt == ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT ? 2u : 1u);
    }
}

} // namespace
