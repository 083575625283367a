/*
 * Checks the JSON message that asks a model to write one persistent layer shared by several shots.
 * A small two-shot plan is built, turned into a message for one layer index, and compared either
 * as a whole string or by single fields after parsing. The cases cover key order, timing derived
 * from the seam between the shots, the list of other layers, the guidance chosen for the layer's
 * kind, and a start frame that would overflow.
 */
#include "ai/discovery/agent_prompt_context.h"
#include "ai/writer/main_shot_writer_prompt.h"
#include "ai/writer/shared_layer_writer_prompt.h"
#include "director_plan_samples.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

using ai::CreativeDirectorPlan;
using ai::DirectorScenePlan;
using ai::DirectorSeamPlan;
using ai::DirectorSharedLayerPlan;
using writer_test::layer;

// The shots last 90 and 120 frames, and the seam's duration is the overlap between them. A
// dissolve of 12 starts the second shot at 90 - 12 = 78 and ends the sequence at 198, which the
// default layer fills. A cut of 0 gives 90 and 210.
CreativeDirectorPlan two_shots(std::string seam_kind, uint32_t seam_duration)
{
    CreativeDirectorPlan plan;
    plan.direction = "dir";
    plan.continuity = "cont";
    // The director's surfaces for a shot never reach a layer's message.
    plan.scenes = {writer_test::shot("Open", 90), writer_test::shot("Close", 120)};
    plan.scenes[0].capabilities = {"charts"};
    plan.seams = {writer_test::seam(1, seam_kind, seam_duration)};
    plan.shared_layers = {layer("Field", "background", 0, 198)};
    return plan;
}

// The contract text for an empty capability list. It is pasted into the expected JSON as it
// stands, so it must not hold characters that JSON would escape.
const std::string no_capabilities = "DIRECTOR-SUGGESTED SDK CAPABILITIES: "
                                    "none. Build with PixiJS and use core sdk "
                                    "helpers only when they improve the shot; "
                                    "do not add specialist libraries as "
                                    "decoration.";

TEST(SharedLayerWriterPrompt, ASingleBackgroundLayerIsWrittenWholeInKeyOrder)
{
    // The overlap makes the second shot's start differ from the first one's length, so a message
    // that ignored the seam would fail.
    const auto plan = two_shots("dissolve", 12);
    const auto request = writer_test::request(" user ");
    const auto text = ai::structured_shared_layer_writer_prompt(
        request, plan, 0, 1280, 720, 24, 100, json::Array {}, json::Value());
    // Built by the production function to keep the expectation short. The comparison therefore
    // shows where the context is placed, and the last check of this test pins how it begins.
    const auto context = json::to_compact(ai::shared_production_context(request, plan, 1280, 720, 24));
    // The whole string is compared, so key order counts as well as values. The null asset paths
    // must stay null and not turn into an empty list, and the global start is the base of 100 plus
    // the layer's own 0.
    const std::string expected = R"({"selectedSdkCapabilities":[],"selectedSdkContract":")" + no_capabilities
        + R"(","sharedProductionContext":)" + context
        + R"(,"timelinePlacement":{"relativeStartFrame":0,"globalStartFrame":100,"durationFrames":198,)"
          R"("layer":"background","role":"persistent"},)"
          R"("sharedLayer":{"title":"Field","purpose":"Field purpose","startFrame":0,"durationFrames":198,)"
          R"("layer":"background","role":"persistent","visualBrief":"Field visual","motionBrief":"Field motion",)"
          R"("interactionBrief":"Field interaction"},)"
          R"("mainSequence":[{"index":1,"startFrame":0,"durationFrames":90,"title":"Open"},)"
          R"({"index":2,"startFrame":78,"durationFrames":120,"title":"Close"}],)"
          R"("otherSharedLayers":[],"availableAssets":[],"mentionedAssetPaths":null,)"
          R"("instruction":"ONE FILE = ONE CLIP. Implement only this shared background persistent clip; )"
          R"(mainSequence is read-only timing context. Never implement any main scene or internal scene router. )"
          R"(Build only a semantic-neutral composition-wide field, texture, or restrained brand motif. It may )"
          R"(cover the canvas because it renders below the main track. Do not add titles, maps, networks, charts, )"
          R"(formulas, or focal facts unless sharedLayer.purpose explicitly declares this layer their sole owner; )"
          R"(never duplicate semantic content from a main scene. Return raw JavaScript and match )"
          R"(sharedLayer.durationFrames exactly. Use local progress; sdk.choreo.globalFrame is host-owned and )"
          R"(must never be guessed."})";
    EXPECT_EQ(text, expected);
    // The direction keeps its surrounding spaces, so it reaches the context untrimmed.
    EXPECT_TRUE(context.starts_with(
        R"({"userDirection":" user ","creativeDirection":"dir","sequenceContinuity":"cont","styleProfile":{"id":"professional_explainer")"))
        << context;
}

TEST(SharedLayerWriterPrompt, EachLayerListsTheOthersInPlanOrderAndOnlyForegroundGetsItsGuidance)
{
    auto plan = two_shots("cut", 0);
    // The third layer differs from the second in the capital letter of its kind, which tests how
    // exactly the kind is matched.
    plan.shared_layers = {layer("Field", "background", 0, 210), layer("Notes", "foreground", 30, 60),
        layer("Marks", "Foreground", 90, 10)};
    const auto request = writer_test::request("d");
    // One row per layer: the titles it must list, without its own, and its guidance. "Foreground"
    // falls back to the background guidance, since only the exact lowercase word selects the other
    // text.
    const std::vector<std::pair<std::vector<std::string>, std::string_view>> expected = {
        {{"Notes", "Marks"}, ai::SHARED_BACKGROUND_LAYER_GUIDANCE},
        {{"Field", "Marks"}, ai::SHARED_FOREGROUND_LAYER_GUIDANCE},
        {{"Field", "Notes"}, ai::SHARED_BACKGROUND_LAYER_GUIDANCE},
    };
    for (size_t i = 0; i < plan.shared_layers.size(); ++i) {
        SCOPED_TRACE(i);
        const auto value = json::parse(ai::structured_shared_layer_writer_prompt(
            request, plan, i, 1920, 1080, 30, 0, json::Array {}, json::Array {}));
        ASSERT_TRUE(value) << value.error();
        std::vector<std::string> others;
        for (const auto& other : value->find("otherSharedLayers")->as_array()) {
            others.push_back(other.find("title")->as_string());
            // Six fields, against the nine that sharedLayer has in the first test: other layers
            // are given in a shorter form.
            EXPECT_EQ(other.as_object().size(), 6u);
        }
        EXPECT_EQ(others, expected[i].first);
        const auto instruction = value->find("instruction")->as_string();
        // The kind is inserted as the plan spells it, so the third layer's sentence says
        // "Foreground" even though its guidance is the background one.
        const std::string layer_text = plan.shared_layers[i].layer;
        EXPECT_NE(
            instruction.find("only this shared " + layer_text + " persistent clip;"), std::string::npos);
        // Matching the neighbouring sentences too shows that the guidance stands alone between
        // them, with no second guidance text beside it.
        EXPECT_NE(instruction.find(
                      "internal scene router. " + std::string(expected[i].second) + " Return raw JavaScript"),
            std::string::npos)
            << instruction;
        EXPECT_EQ(json::to_compact(*value->find("selectedSdkCapabilities")), "[]");
    }
    // With a cut the second shot starts where the first ends.
    const auto value = json::parse(ai::structured_shared_layer_writer_prompt(
        request, plan, 0, 1920, 1080, 30, 0, json::Array {}, json::Array {}));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(json::to_compact(value->find("mainSequence")->as_array()[1]),
        R"({"index":2,"startFrame":90,"durationFrames":120,"title":"Close"})");
    // Most checks here read the constants themselves and would follow an edit to them. The
    // foreground text is not spelled out in these tests, so its byte length is what reveals a
    // change.
    EXPECT_EQ(ai::SHARED_FOREGROUND_LAYER_GUIDANCE.size(), 195u);
    EXPECT_EQ(ai::SHARED_BACKGROUND_LAYER_GUIDANCE.size(), 350u);
}

TEST(SharedLayerWriterPrompt, TheGlobalStartSaturatesWhileTheRelativeStartStaysTheLayers)
{
    auto plan = two_shots("cut", 0);
    plan.shared_layers = {layer("Field", "background", 50, 160)};
    const auto request = writer_test::request("d");
    // 4294967290 + 50 exceeds the 32-bit maximum by 45 and would wrap to 44. The global start must
    // stop at 4294967295, while the relative start remains 50.
    const auto value = json::parse(ai::structured_shared_layer_writer_prompt(
        request, plan, 0, 1920, 1080, 30, 4294967290u, json::Array {}, json::Array {}));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(json::to_compact(*value->find("timelinePlacement")),
        R"({"relativeStartFrame":50,"globalStartFrame":4294967295,"durationFrames":160,"layer":"background","role":"persistent"})");
}

} // namespace
