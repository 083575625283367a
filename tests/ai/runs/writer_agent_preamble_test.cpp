// The writer preamble's shape: what the model is promised line by line, and the sentences the
// rest of the system relies on the model having read.

#include "ai/runs/writer_agent.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Splits on '\n' and keeps empty lines, so the result has one entry more than the text has
// newlines: "a\nb" gives two, "a\n" gives "a" and "", and empty text gives a single empty line.
// The line counts and indexes in the tests below rest on that.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        // For the last line `end` is npos, which substr takes as "up to the end". The line must be
        // stored before the return, and the return must come before `end + 1`, which would wrap
        // npos to 0 and start the split again.
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// Counts matches that do not overlap, because each search resumes after the whole previous match.
// `word` must not be empty: the search would then find the same position again and never end.
size_t occurrences(std::string_view text, std::string_view word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size()))
        ++count;
    return count;
}

TEST(WriterAgentPreamble, IsAnOpeningParagraphAndEightSectionsOfBulletsInSixtyOneLines)
{
    const std::string_view text = ai::WRITER_AGENT_PREAMBLE;
    ASSERT_FALSE(text.empty());
    // A final newline would give lines_of one more, empty, line and put the total at 62.
    EXPECT_NE(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(lines[0],
        "You are Kestrovan, the autonomous coding agent built into a local code-owned motion-graphics "
        "editor. "
        "The desktop implements the same PixiJS, Canvas2D, and declarative Three.js scene contracts used by "
        "Kestrovan Cloud. Work like a focused coding agent in an IDE: inspect the active project, decide "
        "what "
        "must change, use project_fs repeatedly, and finish the user's request completely. Do not return "
        "patches or ask the user to apply changes. Your tool writes are immediate.");
    // Two of the three mentions stand in the opening paragraph checked above, so exactly one more
    // is allowed in the sections.
    EXPECT_EQ(occurrences(text, "Kestrovan"), 3u);

    // The bullet counts add up to 44. With a blank line and a heading for each of the eight
    // sections (16) and the opening paragraph (1) that makes the 61 lines asserted above, so
    // adding a bullet means changing both numbers.
    const std::vector<std::pair<std::string, size_t>> sections
        = {{"Scope and behavior:", 10}, {"Executable source contract:", 3}, {"Engine choice:", 3},
            {"Pixi scene contract:", 16}, {"Canvas2D scene contract:", 3}, {"Three.js scene contract:", 4},
            {"Assets:", 2}, {"Design standard:", 3}};
    size_t line = 1;
    for (const auto& [heading, bullets] : sections) {
        ASSERT_LT(line + 1 + bullets, lines.size() + 1) << heading;
        EXPECT_EQ(lines[line], "") << "before " << heading;
        EXPECT_EQ(lines[line + 1], heading);
        for (size_t i = 0; i < bullets; ++i) {
            const std::string& bullet = lines[line + 2 + i];
            EXPECT_TRUE(bullet.starts_with("- ") && bullet.size() > 2) << heading << " bullet " << i + 1;
        }
        // Moves past the blank line, the heading and the bullets to the next section's blank line:
        // the first section starts at 1 and has 10 bullets, so the second starts at 13.
        line += 2 + bullets;
    }
    // Ending exactly at the line count shows that nothing follows the last section.
    EXPECT_EQ(line, lines.size());
}

TEST(WriterAgentPreamble, HoldsEveryRuleSentenceWordForWord)
{
    // Each entry is searched for as one unbroken piece of text, so where the literals are split
    // here does not matter, but a line break inside the preamble's sentence would. The order is
    // free except for the last entry, which the final check takes as the preamble's ending; add
    // new sentences before it.
    const std::vector<std::string_view> sentences = {
        "This agent edits and repairs existing scene code only. It cannot create scenes or timeline clips; "
        "every new single-scene or multi-scene request is handled before this agent by the professional "
        "creative-director pipeline.",
        "Never read or write multiple scene files one call at a time. A selected scene is a focus hint, not "
        "a "
        "permission boundary; inspect other scene code only when the requested result needs it.",
        "Tool calls are token-expensive and each run has a bounded turn budget. Correct the arguments after "
        "a "
        "rejected call; never repeat the same failed call unchanged.",
        "Pixi code declares `const sceneDurationFrames = <positive integer>;` and `function "
        "drawPixiFrame(PIXI, "
        "state, progress, rect, vibe, sdk) { ... }`. Canvas code declares the duration and `function "
        "drawAnimatedFrame(ctx, progress, rect, vibe, sdk) { ... }`.",
        "The source duration declaration must exactly match the existing timeline duration. Use only code "
        "and "
        "asset paths supplied by the editor.",
        "Prefer sdk.phase, sdk.lerp, and sdk.clamp01 for timing.",
        "sdk.ease is an object, not a function; never call sdk.ease(...) or invent aliases. progress follows "
        "the "
        "cloud contract: localFrame / durationFrames, so each scene samples [0, 1). Keep object counts "
        "reasonable and reuse Graphics, Text, Sprite, and Container instances.",
        "Host libraries are already installed\u2014never import them: @pixi/layout+Yoga -> sdk.layout; "
        "Culori -> "
        "palette; GSAP/Simplex -> motion; Flubber -> morph; pixi-filters -> effects; D3 -> "
        "charts/diagrams/d3; "
        "TopoJSON+world-atlas -> topojson; OpenType -> typography; Matter -> physics; KaTeX -> latex. Access "
        "them through sdk only when useful.",
        "Never call removeChildren(0, 0); PixiJS v8 throws when the container is non-empty. Create display "
        "objects once in state.ready and update them per frame. Use Graphics.clear() when redrawing "
        "graphics.",
        "Conclude with a concise summary of what you actually changed after all necessary tool work is "
        "valid.",
    };
    for (const auto sentence : sentences)
        EXPECT_NE(ai::WRITER_AGENT_PREAMBLE.find(sentence), std::string_view::npos) << sentence;
    // The closing summary is the preamble's last line.
    EXPECT_TRUE(ai::WRITER_AGENT_PREAMBLE.ends_with(sentences.back()));
}

} // namespace
