#include "ai/planning/director_composition_contract.h"
#include "ai/planning/fallback_director_plan.h"
#include "plan_fixtures.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace planning_test;

TEST(DefaultSceneDuration, IsSixSecondsSaturatingAndAtLeastOneFrame)
{
    const struct {
        uint32_t fps;
        uint32_t expected;
    } cases[] = {{30, 180}, {0, 1}, {1, 6}, {1000000000, 4294967295u}, {715827882, 4294967292u},
        {715827883, 4294967295u}};
    for (const auto& c : cases)
        EXPECT_EQ(ai::default_scene_duration(c.fps), c.expected) << c.fps;
}

TEST(FallbackDirectorPlan, PlansOneScenePerBriefWithTheFixedTexts)
{
    const auto storyboard = request("  Harbour story  ",
        {brief("Opening text", std::nullopt, "Opening"), brief("untitled"),
            brief("A heading that is a sentence", 240), brief("long", std::nullopt, std::string(130, 't'))});
    const ai::CreativeDirectorPlan plan = ai::fallback_director_plan(storyboard, 30);
    EXPECT_EQ(plan.direction, "  Harbour story  ");
    EXPECT_EQ(plan.continuity, ai::fallback_plan_continuity);
    ASSERT_EQ(plan.scenes.size(), 4u);
    EXPECT_EQ(plan.scenes[0].title, "Opening");
    EXPECT_EQ(plan.scenes[0].composition, "Opening text");
    EXPECT_EQ(plan.scenes[1].title, "Scene 2");
    EXPECT_EQ(plan.scenes[2].title, "Scene 3");
    EXPECT_EQ(plan.scenes[3].title, std::string(119, 't') + "…");
    EXPECT_EQ(plan.scenes[0].duration_frames, 180u);
    EXPECT_EQ(plan.scenes[2].duration_frames, 240u);
    EXPECT_EQ(plan.scenes[1].focal, ai::fallback_scene_focal);
    EXPECT_TRUE(plan.shared_layers.empty());
    EXPECT_TRUE(plan.seams.empty());
    EXPECT_EQ(ai::fallback_director_plan(storyboard, 0).scenes[2].duration_frames, 240u);
    EXPECT_EQ(ai::fallback_director_plan(storyboard, 0).scenes[1].duration_frames, 1u);
}

TEST(FallbackDirectorPlan, PlansOneSceneFromTheDirectionOfARequestWithoutBriefs)
{
    const ai::CreativeDirectorPlan plan
        = ai::fallback_director_plan(request("Launch teaser for a coffee app", {}), 30);
    ASSERT_EQ(plan.scenes.size(), 1u);
    EXPECT_EQ(plan.scenes[0].title, "Scene 1");
    EXPECT_EQ(plan.scenes[0].composition, "Launch teaser for a coffee app");
    EXPECT_EQ(plan.direction, "Launch teaser for a coffee app");

    const ai::CreativeDirectorPlan blank = ai::fallback_director_plan(request(" \n ", {}), 30);
    EXPECT_EQ(blank.direction, ai::fallback_plan_direction);
    EXPECT_EQ(blank.scenes[0].composition, " \n ");
}

ai::CreativeDirectorPlan batch_plan(std::string direction, std::string continuity, size_t scenes)
{
    ai::CreativeDirectorPlan plan;
    plan.direction = std::move(direction);
    plan.continuity = std::move(continuity);
    for (size_t i = 0; i < scenes; ++i)
        plan.scenes.push_back(scene("Scene " + std::to_string(i + 1), 90));
    plan.seams = {seam(1, "wipe", 4)};
    plan.shared_layers = {layer("Notes", "foreground", 0, 90)};
    return plan;
}

ai::StructuredSceneRequest fallback_storyboard_of(size_t briefs)
{
    ai::StructuredSceneRequest out = request("direction", {});
    for (size_t i = 0; i < briefs; ++i)
        out.briefs.push_back(brief("brief " + std::to_string(i)));
    return out;
}

TEST(MergedDirectorBatchPlan, JoinsBatchesInOrderUnderOneBackgroundWithoutSeams)
{
    const auto merged = ai::merged_director_batch_plan(fallback_storyboard_of(11),
        {batch_plan("  First thesis ", "first motif", 8), batch_plan("second", "other", 3)}, 30);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->direction, "First thesis");
    EXPECT_EQ(merged->continuity, "first motif");
    ASSERT_EQ(merged->scenes.size(), 11u);
    EXPECT_EQ(merged->scenes[8].title, "Scene 1"); // the second batch numbers from 1 again
    EXPECT_TRUE(merged->seams.empty());
    ASSERT_EQ(merged->shared_layers.size(), 1u);
    EXPECT_EQ(merged->shared_layers[0].title, ai::default_background_title);
    EXPECT_EQ(merged->shared_layers[0].duration_frames, 990u);
}

TEST(MergedDirectorBatchPlan, TakesTheFirstNonBlankTextsOrTheFallbacks)
{
    const auto merged = ai::merged_director_batch_plan(
        fallback_storyboard_of(2), {batch_plan(" ", "", 1), batch_plan("second", "\t", 1)}, 30);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->direction, "second");
    EXPECT_EQ(merged->continuity, ai::fallback_plan_continuity);
}

TEST(MergedDirectorBatchPlan, ReturnsASingleBatchPlanExactly)
{
    const ai::CreativeDirectorPlan only = batch_plan("d", "c", 2);
    const auto merged = ai::merged_director_batch_plan(fallback_storyboard_of(2), {only}, 30);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(*merged, only);
    const auto without_briefs = ai::merged_director_batch_plan(fallback_storyboard_of(0), {only}, 30);
    ASSERT_TRUE(without_briefs.has_value());
    EXPECT_EQ(*without_briefs, only);
}

TEST(MergedDirectorBatchPlan, AnswersNothingWhenThePlansCannotBeJoined)
{
    EXPECT_FALSE(ai::merged_director_batch_plan(fallback_storyboard_of(2), {}, 30).has_value());
    EXPECT_FALSE(
        ai::merged_director_batch_plan(fallback_storyboard_of(3), {batch_plan("d", "c", 2)}, 30).has_value());
    EXPECT_FALSE(ai::merged_director_batch_plan(
        fallback_storyboard_of(4), {batch_plan("d", "c", 2), batch_plan("d", "c", 1)}, 30)
                     .has_value());
    auto long_first = batch_plan("d", "c", 1);
    long_first.scenes[0].duration_frames = 4294967295u;
    EXPECT_FALSE(
        ai::merged_director_batch_plan(fallback_storyboard_of(2), {long_first, batch_plan("d", "c", 1)}, 30)
            .has_value());
}

} // namespace
