// The director's system prompt: the fixed opening, the shape the reply reader accepts, and the
// rules the plan depends on.

#include "ai/planning/compact_creative_director_plan.h"
#include "ai/planning/director_system_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ai::DIRECTOR_SYSTEM_PROMPT;

std::vector<std::string> paragraphs()
{
    std::vector<std::string> out;
    std::string_view rest = DIRECTOR_SYSTEM_PROMPT;
    for (size_t at = rest.find("\n\n"); at != std::string_view::npos; at = rest.find("\n\n")) {
        out.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + 2);
    }
    out.emplace_back(rest);
    return out;
}

TEST(DirectorSystemPrompt, HasFiveParagraphsOpeningWithTheFixedRoleParagraph)
{
    const auto parts = paragraphs();
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0],
        "You are Kestrovan's senior motion-design director. Plan the complete sequence before code is "
        "written. "
        "Return one compact JSON object only; never write code or call tools.");
    EXPECT_TRUE(parts[2].starts_with("Protect creative range."));
    EXPECT_TRUE(
        parts[3].starts_with("The host derives start frames, copy budgets, regions, visual complexity, "
                             "readability floors, persistent-layer timing, and ordinary hard cuts."));
    EXPECT_TRUE(parts[4].starts_with("When requestedShots are supplied"));
    EXPECT_FALSE(std::string_view(DIRECTOR_SYSTEM_PROMPT).ends_with("\n"));
}

TEST(DirectorSystemPrompt, ItsTemplateIsAReplyTheStrictReaderAccepts)
{
    const std::string shape = paragraphs()[1];
    const std::string lead = "Use exactly this shape: ";
    ASSERT_TRUE(shape.starts_with(lead));
    auto plan = ai::read_compact_director_plan(shape.substr(lead.size()));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->shots.size(), 1u);
    EXPECT_EQ(plan->shots[0].duration, 180u);
    EXPECT_EQ(plan->shots[0].layout, ai::DirectorLayoutStrategy::Measured);
    EXPECT_TRUE(plan->shared_layers.empty());
    EXPECT_TRUE(plan->seams.empty());
}

TEST(DirectorSystemPrompt, NamesTheLayoutChoicesAndTheFinalHoldWithItsDashes)
{
    for (const char* quoted : {"\"layout\"", "\"measured\"", "\"yoga_static\"", "\"freeform\"",
             "\"sharedLayers\"", "\"seams\"", "8\u201312 frames", "\u2014"})
        EXPECT_NE(std::string_view(DIRECTOR_SYSTEM_PROMPT).find(quoted), std::string_view::npos) << quoted;
}

} // namespace
