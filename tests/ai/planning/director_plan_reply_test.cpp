/*
 * Checks the way from a model's raw text to an accepted director plan. The text is searched for a
 * JSON object, which is parsed, measured against the batch, completed from the briefs and fallback
 * texts, and then brought into line with the timeline rules; a failure along the way gives one
 * error text. The resolver tests add the choice between a first reply, a recovery reply and the
 * fallback plan. Small builders write the reply JSON, so each case spells out only what matters to
 * it.
 */
#include "ai/planning/director_composition_contract.h"
#include "ai/planning/director_plan_reply.h"
#include "ai/planning/fallback_director_plan.h"
#include "plan_fixtures.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace planning_test;
using Names = std::vector<std::string>;

// Puts the title into the JSON without escaping it, so callers must avoid quotes and backslashes.
// The extra text is one or more finished members without a leading comma.
std::string shot(std::string_view title, uint64_t duration, std::string_view extra = "")
{
    std::string out = R"({"title":")" + std::string(title) + R"(","duration":)" + std::to_string(duration)
        + R"(,"composition":"comp","motion":"move")";
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
}

// The rest is added after the shots in the same way, for members such as seams or shared layers.
std::string reply(const std::vector<std::string>& shots, std::string_view rest = "")
{
    std::string out = R"({"direction":"thesis","continuity":"motif","shots":[)";
    for (size_t i = 0; i < shots.size(); ++i)
        out += (i ? "," : "") + shots[i];
    out += "]";
    if (!rest.empty()) out += "," + std::string(rest);
    return out + "}";
}

// At 30 fps 120 frames lie between the bounds of 90 and 450, so these shots pass through with
// their durations unchanged.
std::vector<std::string> shots_of(size_t count)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(shot("Shot " + std::to_string(i + 1), 120));
    return out;
}

TEST(DirectorPlanFromOutput, RejectsRepliesWithTheirSixErrorTexts)
{
    // Three briefs demand exactly three shots, whereas the open batch takes any number from one to
    // eight.
    const auto three = request("dir", {brief("a"), brief("b"), brief("c")});
    const auto open = request("dir", {});
    const struct {
        const char* name;
        // The two long shots add up to 6000000000 frames. They would fit once bounded to 450 each,
        // so the error shows that the sum is checked on the model's own numbers.
        std::string text;
        ai::StructuredSceneRequest batch;
        // Columns count characters from 1: the object without continuity closes at its 17th. The
        // one-shot reply has 124 characters, so after a blank the second object begins at 126.
        std::string expected;
    } cases[] = {
        {"a fence without a line break", "```json {}```", open,
            "response did not contain one complete JSON object"},
        {"no object at all", "I cannot plan this.", open,
            "response did not contain one complete JSON object"},
        {"the only closing brace before the first opening one", "} and then {", open,
            "response did not contain one complete JSON object"},
        {"an object outside the director schema", R"({"direction":"d"})", open,
            "response did not match the director schema: missing field `continuity` at line 1 column 17"},
        {"two objects in a row", reply(shots_of(1)) + " " + reply(shots_of(1)), open,
            "response did not match the director schema: trailing characters at line 1 column 126"},
        {"durations past 32 bits before any bounding",
            reply({shot("A", 3000000000u), shot("B", 3000000000u)}), open,
            "director shot durations exceeded the supported frame range"},
        {"no shots", reply({}), open, "director batch contained 0 scenes; each batch must contain 1 to 8"},
        {"nine shots", reply(shots_of(9)), open,
            "director batch contained 9 scenes; each batch must contain 1 to 8"},
        {"fewer shots than briefs", reply(shots_of(2)), three,
            "director batch returned 2 scenes instead of the 3 authored scenes supplied"},
        {"a cut seam from the director",
            reply(shots_of(2), R"("seams":[{"after":1,"kind":"cut","duration":0,"purpose":""}])"), open,
            "director plan violated the timeline composition contract"},
        {"a seam after shot 0",
            reply(shots_of(2), R"("seams":[{"after":0,"kind":"wipe","duration":4,"purpose":"p"}])"), open,
            "director plan violated the timeline composition contract"},
    };
    for (const auto& c : cases) {
        const auto plan = ai::director_plan_from_output_result(c.text, c.batch, 30);
        // Leaves the test if a plan came back, so the error is never read from a successful
        // result.
        ASSERT_FALSE(plan.has_value()) << c.name;
        EXPECT_EQ(plan.error(), c.expected) << c.name;
    }
}

TEST(DirectorPlanFromOutput, AcceptsAFencedReplyAndProseAroundTheObject)
{
    const auto open = request("dir", {});
    const std::string object = reply(shots_of(2));
    // A fence needs a line break after its opening but no closing fence, and prose before or after
    // the object is skipped.
    for (const std::string& text : {"```json\n" + object + "\n```",
             "  Here is the plan:\n" + object + "\nEnjoy!", "```\n" + object, object}) {
        const auto plan = ai::director_plan_from_output_result(text, open, 30);
        ASSERT_TRUE(plan.has_value()) << text << "\n" << plan.error();
        EXPECT_EQ(plan->scenes.size(), 2u);
        EXPECT_EQ(plan->direction, "thesis");
    }
}

TEST(DirectorPlanFromOutput, BoundsModelDurationsAndKeepsAuthoredOnes)
{
    const struct {
        const char* name;
        uint32_t fps;
        // Frames as the model gives them. At 30 fps, 30 rises to 90, 600 falls to 450, and 0 means
        // no choice and becomes 6 × 30 = 180.
        std::vector<uint64_t> model;
        // One entry for each brief, or none for an open batch. A given value replaces the model's
        // and is not bounded, so 20 stays below the minimum of 90; an empty entry leaves the
        // model's value to the bounds.
        std::vector<std::optional<uint32_t>> authored;
        // At 0 fps both bounds are 1, so each shot lasts one frame. At 10^9 fps six seconds exceed
        // 32 bits and stop at 4294967295, while three seconds still fit as 3000000000.
        std::vector<uint32_t> expected;
    } cases[] = {
        {"at 30 fps into 90 to 450 with 0 as the 6-second default", 30, {30, 600, 0}, {}, {90, 450, 180}},
        {"an authored duration below the minimum stays", 30, {30, 600}, {20, std::nullopt}, {20, 450}},
        {"at 0 fps every untimed shot lasts one frame", 0, {0, 600, 1}, {}, {1, 1, 1}},
        {"at 10^9 fps an untimed shot takes the saturated default", 1000000000, {0}, {}, {4294967295u}},
        {"at 10^9 fps a short shot rises to three seconds", 1000000000, {5}, {}, {3000000000u}},
        {"at 10^9 fps an authored duration stays", 1000000000, {0}, {7}, {7}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> shots;
        for (size_t i = 0; i < c.model.size(); ++i)
            shots.push_back(shot("S" + std::to_string(i), c.model[i]));
        ai::StructuredSceneRequest batch = request("dir", {});
        for (const auto& frames : c.authored)
            batch.briefs.push_back(brief("b", frames));
        const auto plan = ai::director_plan_from_output_result(reply(shots), batch, c.fps);
        ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
        std::vector<uint32_t> durations;
        for (const auto& scene : plan->scenes)
            durations.push_back(scene.duration_frames);
        EXPECT_EQ(durations, c.expected) << c.name;
    }
}

TEST(ShotDurationBounds, AreThreeAndFifteenSecondsSaturating)
{
    EXPECT_EQ(ai::shot_duration_bounds(30).min, 90u);
    EXPECT_EQ(ai::shot_duration_bounds(30).max, 450u);
    // The lower limit of one frame keeps a shot from becoming empty when the frame rate is 0.
    EXPECT_EQ(ai::shot_duration_bounds(0).min, 1u);
    EXPECT_EQ(ai::shot_duration_bounds(0).max, 1u);
    EXPECT_EQ(ai::shot_duration_bounds(1000000000).min, 3000000000u);
    // Fifteen seconds would be 15000000000 frames, so the upper bound stops at the largest 32-bit
    // value while the lower one is still exact.
    EXPECT_EQ(ai::shot_duration_bounds(1000000000).max, 4294967295u);
}

TEST(DirectorPlanFromOutput, LetsAuthoredTitlesWinAndNamesBlankOnesByBatchPosition)
{
    // Only the first brief has a title, which beats the model's. The second shot keeps the model's
    // title, and the blank third is named after its place in the batch.
    const auto batch
        = request("dir", {brief("one", std::nullopt, "Harbour Dawn"), brief("two"), brief("three")});
    const auto plan = ai::director_plan_from_output_result(
        reply({shot("Model A", 120), shot("Model B", 120), shot("  ", 120)}), batch, 30);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->scenes[0].title, "Harbour Dawn");
    EXPECT_EQ(plan->scenes[1].title, "Model B");
    EXPECT_EQ(plan->scenes[2].title, "Scene 3");

    const auto open = ai::director_plan_from_output_result(
        reply({shot("", 120), shot(std::string(150, 'w'), 120), shot(" ", 120)}), request("dir", {}), 30);
    ASSERT_TRUE(open.has_value()) << open.error();
    // Without briefs the fallback plan has one scene, whose name every blank title takes.
    EXPECT_EQ(open->scenes[0].title, "Scene 1");
    // The limit of 120 characters includes the ellipsis, as it does for layer titles.
    EXPECT_EQ(open->scenes[1].title, std::string(119, 'w') + "…");
    EXPECT_EQ(open->scenes[2].title, "Scene 1");
}

TEST(DirectorPlanFromOutput, CompletesBlankTextsFromTheBriefAndTheFallback)
{
    const auto batch = request("dir", {brief("the brief text"), brief("second brief")});
    // Composition and focal are both blank, so the composition comes from the brief and the focal
    // from a fixed sentence. Camera, continuity and transition are left out, which counts the same
    // as blank.
    const std::string blank_shot
        = R"({"title":"A","duration":120,"composition":" ","motion":"","focal":"","copy":["1","2","3","4","5","6","7"]})";
    // Here the composition is filled in and the focal left out, so the focal repeats the
    // composition instead of using the fixed sentence.
    const std::string focal_from_composition
        = R"({"title":"B","duration":120,"composition":"wide","motion":"m"})";
    const auto plan = ai::director_plan_from_output_result(
        R"({"direction":" ","continuity":"","shots":[)" + blank_shot + "," + focal_from_composition + "]}",
        batch, 30);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // A blank direction falls back to the request's own, a blank continuity to the fallback plan's
    // text.
    EXPECT_EQ(plan->direction, "dir");
    EXPECT_EQ(plan->continuity, ai::fallback_plan_continuity);
    const ai::DirectorScenePlan& first = plan->scenes[0];
    EXPECT_EQ(first.composition, "the brief text");
    EXPECT_EQ(first.focal, "One dominant visual metaphor with all other elements subordinate.");
    EXPECT_EQ(first.motion, ai::fallback_scene_motion);
    EXPECT_EQ(first.camera, ai::fallback_scene_camera);
    EXPECT_EQ(first.continuity, ai::fallback_scene_continuity);
    EXPECT_EQ(first.transition, ai::fallback_scene_transition);
    // Of the seven copy lines the first five stay, in order.
    EXPECT_EQ(first.copy, (Names {"1", "2", "3", "4", "5"}));
    EXPECT_EQ(plan->scenes[1].focal, "wide");
    EXPECT_EQ(plan->scenes[1].motion, "m");
}

TEST(DirectorPlanFromOutput, SelectsSurfacesByTheLayoutStrategy)
{
    const auto plan = ai::director_plan_from_output_result(
        reply({shot("A", 120, R"("layout":"yoga_static","capabilities":["charts","palette"])"),
            shot("B", 120, R"("capabilities":["layout"," PALETTE ","motion"])")}),
        request("dir", {}), 30);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // The layout strategy brings in the layout surface although the shot did not list it, and
    // charts is dropped.
    EXPECT_EQ(plan->scenes[0].capabilities, (Names {"layout", "palette"}));
    // Without a strategy, layout is dropped even when the shot asks for it. The palette name is
    // matched after trimming and lower-casing.
    EXPECT_EQ(plan->scenes[1].capabilities, (Names {"palette"}));
}

TEST(DirectorPlanFromOutput, SizesSharedLayersFromTheCompletedDurations)
{
    // The model's durations (30 and 600) become 90 and 450, so its layers must span 540 frames.
    const auto plan = ai::director_plan_from_output_result(
        reply({shot("A", 30), shot("B", 600)},
            R"("sharedLayers":[{"title":"Tide","purpose":"p","layer":"background","composition":"v","motion":"m"},)"
            R"({"title":"Notes","purpose":"p","layer":"foreground","composition":"v","motion":"m"}],)"
            R"("seams":[{"after":1,"kind":"dissolve","duration":30,"purpose":"blend"}])"),
        request("dir", {}), 30);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->shared_layers.size(), 2u);
    EXPECT_EQ(plan->shared_layers[0].title, "Tide");
    // The dissolve's 30 frames come off the 540, so both layers last 510. The reply gives no layer
    // times, so these are worked out entirely from the finished plan.
    EXPECT_EQ(plan->shared_layers[0].duration_frames, 510u);
    EXPECT_EQ(plan->shared_layers[1].title, "Notes");
    EXPECT_EQ(plan->shared_layers[1].duration_frames, 510u);
    // The first shot's bounded 90 frames minus the overlap of 30; the model's own 30 would have
    // left nothing.
    EXPECT_EQ(plan->seams[0].start_frame, 60u);
}

TEST(ResolveDirectorPlanAttempts, ChoosesTheFirstAcceptedReplyElseTheFallback)
{
    const auto batch = request("dir", {brief("a"), brief("b")});
    // Two shots for two briefs, so the same text is accepted whether it arrives first or as the
    // recovery.
    const std::string good = reply(shots_of(2));

    const auto first = ai::resolve_director_plan_attempts(good, std::nullopt, batch, 30);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->source, ai::DirectorPlanSource::FirstReply);

    const auto recovered = ai::resolve_director_plan_attempts("no json", good, batch, 30);
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(recovered->source, ai::DirectorPlanSource::Recovery);

    // The empty object is valid JSON but lacks the required fields, so a recovery reply that
    // parses can still be turned down.
    const auto fallback = ai::resolve_director_plan_attempts("no json", std::string_view("{}"), batch, 30);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->source, ai::DirectorPlanSource::Fallback);
    // The resolver returns a normalised plan, with the background layer added, so the expected one
    // has to take the same step before they can be equal.
    ai::CreativeDirectorPlan expected = ai::fallback_director_plan(batch, 30);
    ASSERT_TRUE(ai::normalize_director_composition_contract(expected));
    EXPECT_EQ(fallback->plan, expected);
}

TEST(ResolveDirectorPlanAttempts, FallsBackForBriefsTitledLikeTheDefaultBackground)
{
    // The first brief takes the default background's title, which would clash with the layer added
    // to the fallback plan and make it fail if the layer were not renumbered.
    const auto batch = request("dir", {brief("a", std::nullopt, "Editorial Continuity Field"), brief("b")});
    const auto choice = ai::resolve_director_plan_attempts("", std::nullopt, batch, 30);
    ASSERT_TRUE(choice.has_value()) << choice.error();
    EXPECT_EQ(choice->source, ai::DirectorPlanSource::Fallback);
    EXPECT_EQ(choice->plan.shared_layers.back().title, "Editorial Continuity Field 2");
}

TEST(ResolveDirectorPlanAttempts, EndsTheRunWhenAuthoredDurationsPassThirtyTwoBits)
{
    // The sum is 4294967296, one more than 32 bits hold. Authored durations are not shortened, so
    // the fallback cannot help and the caller gets an error instead of a plan.
    const auto batch = request("dir", {brief("a", 4294967295u), brief("b", 1)});
    const auto choice = ai::resolve_director_plan_attempts("", std::nullopt, batch, 30);
    ASSERT_FALSE(choice.has_value());
    EXPECT_EQ(choice.error(), "The authored scene durations exceed the supported frame range.");

    // The first brief already uses the whole range, so even a single frame for the untimed one
    // goes past it.
    const auto untimed = request("dir", {brief("a", 4294967295u), brief("b")});
    EXPECT_FALSE(ai::resolve_director_plan_attempts("", std::nullopt, untimed, 30).has_value());
}

} // namespace
