/*
 * Runs random storyboards through batching and plan selection with a reply that is never a plan,
 * so each batch must end in a fallback plan or in the overflow error. Every plan that comes back
 * is checked against the timeline rules, which are written out again here, and is normalised once
 * more to show that nothing changes. Counters of both outcomes make sure the random input does not
 * miss one of them.
 */
#include "ai/planning/bounded_text.h"
#include "ai/planning/director_batches.h"
#include "ai/planning/director_composition_contract.h"
#include "ai/planning/director_plan_reply.h"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace {

constexpr uint32_t frame_max = std::numeric_limits<uint32_t>::max();

// The contract's invariants checked from the outside, so a normaliser that answers true for a plan
// that breaks them is caught.
void expect_contract_holds(const ai::CreativeDirectorPlan& plan, const std::string& where)
{
    // Leaves the helper at once on an empty plan, as the size minus 1 below would wrap round to a
    // huge limit.
    ASSERT_FALSE(plan.scenes.empty()) << where;
    EXPECT_LE(plan.seams.size(), plan.scenes.size() - 1) << where;
    // Summed in 64 bits so that a total past the 32-bit limit is seen instead of wrapping.
    uint64_t total = 0;
    std::set<std::string> keys;
    for (const auto& scene : plan.scenes) {
        total += scene.duration_frames;
        // The result of this insert is ignored because scenes may share a title. The layers
        // inserted later must each bring a new key.
        keys.insert(ai::normalized_scene_name(scene.title));
        EXPECT_FALSE(scene.title.empty()) << where;
    }
    EXPECT_LE(total, frame_max) << where;
    EXPECT_LE(plan.shared_layers.size(), 4u) << where;
    size_t backgrounds = 0;
    for (const auto& layer : plan.shared_layers) {
        EXPECT_TRUE(keys.insert(ai::normalized_scene_name(layer.title)).second)
            << where << ": " << layer.title;
        EXPECT_EQ(layer.role, "persistent") << where;
        EXPECT_TRUE(layer.layer == "background" || layer.layer == "foreground") << where;
        EXPECT_NE(layer.duration_frames, 0u) << where;
        // The total ignores seam overlaps, so this is the outer limit for a layer and not the
        // exact span.
        EXPECT_LE(uint64_t(layer.start_frame) + layer.duration_frames, total) << where;
        if (layer.layer == "background") {
            ++backgrounds;
            EXPECT_EQ(layer.start_frame, 0u) << where;
        }
    }
    if (plan.scenes.size() >= 2) {
        EXPECT_EQ(backgrounds, 1u) << where;
    }
    ai::CreativeDirectorPlan again = plan;
    EXPECT_TRUE(ai::normalize_director_composition_contract(again)) << where;
    EXPECT_EQ(again, plan) << where << ": normalising twice changes the plan";
}

std::string random_title(std::mt19937_64& random)
{
    // Several titles share the default background's name apart from case, dashes and number, which
    // forces the search for a free one. Blank and non-ASCII titles test the naming as well.
    static const std::string titles[] = {"Editorial Continuity Field", "editorial continuity field 2",
        "EDITORIAL — CONTINUITY — FIELD 3", "Opening", "Harbour Dawn", "", "   ", "Scene 1", "İstanbul"};
    std::uniform_int_distribution<size_t> pick(0, std::size(titles) - 1);
    return titles[pick(random)];
}

std::optional<uint32_t> random_duration(std::mt19937_64& random)
{
    // Two draws in six leave the brief untimed, one gives up to 600 frames, one the largest value,
    // and two anything in the 32-bit range, so overflows are frequent but not certain.
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
    case 0:
    case 1:
        return std::nullopt;
    case 2:
        return std::uniform_int_distribution<uint32_t>(1, 600)(random);
    case 3:
        return frame_max;
    default:
        return std::uniform_int_distribution<uint32_t>(1, frame_max)(random);
    }
}

TEST(DirectorPlanChoiceProperty, EveryBatchOfAGeneratedStoryboardGetsANormalisedPlanOrTheOverflowError)
{
    // The fixed seed gives the engine the same sequence on each run, so a failing round can be
    // repeated.
    std::mt19937_64 random(20261214);
    size_t planned = 0;
    size_t overflowed = 0;
    for (int round = 0; round < 400; ++round) {
        ai::StructuredSceneRequest storyboard;
        storyboard.direction = round % 7 == 0 ? "" : "A harbour at dawn";
        const size_t briefs = std::uniform_int_distribution<size_t>(1, 64)(random);
        for (size_t i = 0; i < briefs; ++i) {
            ai::StructuredSceneBrief brief;
            brief.title = random_title(random);
            brief.explicit_title = std::uniform_int_distribution<int>(0, 2)(random) != 0;
            brief.brief = "brief " + std::to_string(i);
            brief.duration_frames = random_duration(random);
            storyboard.briefs.push_back(std::move(brief));
        }
        const uint32_t fps = std::uniform_int_distribution<uint32_t>(1, 120)(random);
        for (const auto& batch : ai::director_request_batches(storyboard)) {
            const std::string where = "round " + std::to_string(round) + " fps " + std::to_string(fps);
            // The text holds no JSON object and there is no recovery reply, so the fallback is the
            // only source left.
            const auto choice = ai::resolve_director_plan_attempts("not a plan", std::nullopt, batch, fps);
            if (!choice) {
                EXPECT_EQ(choice.error(), ai::authored_durations_overflow_error) << where;
                // An overflow ends only its own batch; the remaining batches of the storyboard are
                // still tried.
                ++overflowed;
                continue;
            }
            ++planned;
            EXPECT_EQ(choice->source, ai::DirectorPlanSource::Fallback) << where;
            EXPECT_EQ(choice->plan.scenes.size(), batch.briefs.size()) << where;
            expect_contract_holds(choice->plan, where);
        }
    }
    // The generator reaches both outcomes.
    EXPECT_GT(planned, 100u);
    EXPECT_GT(overflowed, 10u);
}

} // namespace
