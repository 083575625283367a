/*
 * Pins the JSON message that asks for one main shot: its keys, their order, and how the values
 * follow from the plan, the request and the shot's index. The first test compares the raw text for
 * a one-shot plan. The later ones parse the message for a three-shot plan and compare selected
 * values, which keeps them independent of the long texts around those values. For that,
 * three_shots builds the plan, message turns a plan and an index into a parsed value, and
 * compact_at picks out one key. Seams, shared layers and layout strategies are set on a test's own
 * copy of the plan before message is called.
 */
#include "ai/discovery/agent_prompt_context.h"
#include "ai/scene_source/scene_sdk_surfaces.h"
#include "ai/writer/explainer_style_profile.h"
#include "ai/writer/main_shot_writer_prompt.h"
#include "ai/writer/output_readability_profile.h"
#include "director_plan_samples.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

using ai::CreativeDirectorPlan;
using ai::DirectorLayoutStrategy;
using ai::DirectorScenePlan;
using ai::DirectorSeamPlan;
using ai::DirectorSharedLayerPlan;
using writer_test::layer;
using writer_test::seam;
using writer_test::shot;

// Shots [0, 90), [90, 210), [210, 310).
CreativeDirectorPlan three_shots()
{
    CreativeDirectorPlan plan;
    plan.direction = " Calm explainer ";
    plan.continuity = "One motif";
    // With no overlapping seam, a shot starts at the sum of the durations before it, so Close
    // starts at 90 + 120 = 210. The titles also show up in the other texts of a shot, such as
    // "Open transition" or "Close continuity", which the expectations below spell out.
    plan.scenes = {shot("Open", 90), shot("Middle", 120), shot("Close", 100)};
    return plan;
}

// Text that does not parse is reported with the parser's error, and a default value is returned.
// EXPECT is used because the fatal ASSERT macros only work in functions returning void. The index
// counts from zero, while sceneNumber in the message counts from one.
json::Value message(const ai::StructuredSceneRequest& request, const CreativeDirectorPlan& plan, size_t index,
    uint32_t sequence_start = 0)
{
    const auto text = ai::structured_scene_writer_prompt(
        request, plan, index, 1920, 1080, 30, sequence_start, json::Array {}, json::Array {});
    auto value = json::parse(text);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json::Value();
}

// Looks up a, and then b inside it when b is given. "<missing>" is not valid JSON, so an absent
// key cannot pass for a key that holds null; tests that expect "null" therefore also prove that
// the key was written.
std::string compact_at(const json::Value& value, std::string_view a, std::string_view b = {})
{
    const auto* found = value.find(a);
    if (found && !b.empty()) found = found->find(b);
    return found ? json::to_compact(*found) : "<missing>";
}

TEST(MainShotWriterPrompt, ASingleShotPlanIsWrittenWholeInKeyOrder)
{
    CreativeDirectorPlan plan;
    plan.direction = "dir";
    plan.continuity = "cont";
    auto only = shot("Solo", 60);
    only.copy = {"Line one"};
    // The message must list these as "layout","charts": the names are lower-cased and put in an
    // order that does not depend on the plan's.
    only.capabilities = {"Charts", "layout"};
    only.layout_strategy = DirectorLayoutStrategy::YogaStatic;
    plan.scenes = {only};
    // Apart from the outer spaces this equals the shot's composition, so sourceRequirements comes
    // out null. The userDirection key still carries the text with its spaces, which shows that
    // trimming serves the comparison only.
    const auto request = writer_test::request("  Solo composition  ");
    // sizeBytes and mentioned are given here but are absent from the expected availableAssets,
    // where an asset keeps only handle, path and mimeType.
    const json::Value assets = json::Array {json::Object {{"handle", "logo"}, {"path", "a/logo.png"},
        {"mimeType", "image/png"}, {"sizeBytes", 5}, {"mentioned", false}}};

    // The start is close to the largest uint32_t, 4294967295, yet the sole shot begins at relative
    // frame 0, so globalStartFrame is exactly 4294967290. The mentioned path has a leading space
    // that must survive.
    const auto text = ai::structured_scene_writer_prompt(
        request, plan, 0, 1920, 1080, 30, 4294967290u, assets, json::Array {" a/logo.png"});

    // The style, viewport and output profiles are serialized from the functions that define them,
    // so a change in their content does not break this test; their place and key names in the
    // context are what it fixes.
    const std::string context = R"({"userDirection":"  Solo composition  ","creativeDirection":"dir",)"
                                R"("sequenceContinuity":"cont","styleProfile":)"
        + json::to_compact(ai::professional_explainer_style_profile()) + R"(,"sceneViewport":)"
        + json::to_compact(ai::scene_viewport_context(1920, 1080)) + R"(,"outputProfile":)"
        + json::to_compact(ai::scene_output_readability_profile(1920, 1080)) + R"(,"fps":30})";
    // The comparison is byte for byte, so a moved key, an added space or a reworded rule fails it.
    // Keys without a value, such as the neighbours of a lone shot, are written as null and not
    // left out.
    const std::string expected = R"({"selectedSdkCapabilities":["layout","charts"],"selectedSdkContract":)"
        + json::quote_json(ai::required_scene_sdk_contract({"layout", "charts"}))
        + R"(,"layoutStrategy":"yoga_static","layoutStrategyContract":"STATIC YOGA: use sdk.layout only for the )"
          R"(planned static stack, row, or header. Yoga exclusively owns enrolled children x/y. If the group )"
          R"(needs motion, animate an outer PIXI.Container wrapper that is not enrolled in Yoga; never animate )"
          R"(an enrolled child's x/y per frame.",)"
          R"("sequencePosition":{"sceneNumber":1,"totalScenes":1,"isFirst":true,"isLast":true},)"
          R"("sharedProductionContext":)"
        + context
        + R"(,"timelinePlacement":{"relativeStartFrame":0,"globalStartFrame":4294967290,"durationFrames":60,)"
          R"("layer":"scene","role":"scene"},)"
          R"("scene":{"title":"Solo","durationFrames":60,"composition":"Solo composition","copy":["Line one"],)"
          R"("focal":"Solo focal","motion":"Solo motion","camera":"Solo camera","continuity":"Solo continuity",)"
          R"("transition":"Solo transition"},)"
          R"("sourceRequirements":null,"neighbors":{"previous":null,"next":null},)"
          R"("compositionOwnership":{"canvasField":{"owner":"main-scene","activeSharedBackgrounds":[],)"
          R"("mainMustPaintFullCanvas":true,"mainMustRemainTransparent":false,"rule":"No shared background )"
          R"(overlaps this scene. The main scene MUST paint one opaque full rect.width by rect.height )"
          R"(logical-canvas field using sharedProductionContext.styleProfile before its focal content."},)"
          R"("incomingBoundary":{"owner":"none","mainOwnsTransitionEffect":false,"rule":"This is the first )"
          R"(scene, so it has no incoming boundary."},)"
          R"("outgoingBoundary":{"owner":"none","mainOwnsTransitionEffect":false,"rule":"This is the final )"
          R"(scene, so it has no outgoing boundary."}},)"
          R"("boundaryContracts":{"incomingSeam":null,"outgoingSeam":null,"activeSharedLayers":[],"rule":"This )"
          R"(file owns only this main scene. Adjacent clips and seams are context only. Hold a complete readable )"
          R"(composition at every boundary; never recreate a neighbor, implement an internal scene sequence, )"
          R"(compete with host seams, or duplicate an active persistent layer."},)"
          R"("availableAssets":[{"handle":"logo","path":"a/logo.png","mimeType":"image/png"}],)"
          R"("mentionedAssetPaths":[" a/logo.png"],"instruction":)"
        + json::quote_json(ai::MAIN_SHOT_WRITER_INSTRUCTION) + "}";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(ai::MAIN_SHOT_WRITER_INSTRUCTION.starts_with("ONE FILE = ONE CLIP."));
}

TEST(MainShotWriterPrompt, TheEndsOfASequenceHaveNoNeighbourAndCutsInside)
{
    // The plan has no seams, and a boundary between two shots without a seam is a hard cut. Only
    // the outer ends of the sequence have the owner "none".
    const auto plan = three_shots();
    const auto request = writer_test::request("d");
    const auto first = message(request, plan, 0);
    EXPECT_EQ(compact_at(first, "sequencePosition"),
        R"({"sceneNumber":1,"totalScenes":3,"isFirst":true,"isLast":false})");
    EXPECT_EQ(compact_at(first, "neighbors"),
        R"({"previous":null,"next":{"title":"Middle","receives":"Middle continuity"}})");
    EXPECT_EQ(compact_at(first, "compositionOwnership", "outgoingBoundary"),
        R"({"owner":"hard-cut","mainOwnsTransitionEffect":false,"rule":"Finish this clean cut by holding the )"
        R"(complete settled composition for the final 8-12 frames; do not collapse to one anchor, fade to dead )"
        R"(air, or recreate the next scene."})");
    const auto middle = message(request, plan, 1);
    // The two sides of a shot take different fields: the previous neighbour gives its transition
    // as the handoff, the next one gives its continuity as what it receives.
    EXPECT_EQ(compact_at(middle, "neighbors"),
        R"({"previous":{"title":"Open","handoff":"Open transition"},"next":{"title":"Close","receives":"Close continuity"}})");
    EXPECT_EQ(compact_at(middle, "compositionOwnership", "incomingBoundary"),
        R"({"owner":"hard-cut","mainOwnsTransitionEffect":false,"rule":"Begin this clean cut with the )"
        R"(director-approved complete readable receiving composition; do not recreate the preceding scene or )"
        R"(begin on an accidental blank/scattered pose."})");
    const auto last = message(request, plan, 2);
    EXPECT_EQ(compact_at(last, "sequencePosition", "isLast"), "true");
    EXPECT_EQ(compact_at(last, "neighbors", "next"), "null");
    EXPECT_EQ(compact_at(last, "compositionOwnership", "outgoingBoundary"),
        R"({"owner":"none","mainOwnsTransitionEffect":false,"rule":"This is the final scene, so it has no outgoing boundary."})");
    EXPECT_EQ(compact_at(last, "timelinePlacement", "relativeStartFrame"), "210");
}

TEST(MainShotWriterPrompt, ACutSeamIsListedButLeavesHardCutsWhileADissolveBelongsToTheHost)
{
    auto plan = three_shots();
    // Seams are numbered by the shot they follow, counted from one: seam 1 joins Open and Middle,
    // seam 2 joins Middle and Close. One seam is thus the outgoing seam of one shot and the
    // incoming seam of the next.
    plan.seams = {seam(1, "cut", 0), seam(2, "dissolve", 12)};
    const auto request = writer_test::request("d");
    const auto first = message(request, plan, 0);
    // The first 20 characters are exactly the owner entry with its comma, so this checks who owns
    // the boundary without repeating the rule text. A cut seam changes boundaryContracts but not
    // the owner.
    EXPECT_EQ(compact_at(first, "compositionOwnership", "outgoingBoundary").substr(0, 20),
        R"({"owner":"hard-cut",)");
    EXPECT_EQ(compact_at(first, "boundaryContracts", "outgoingSeam"),
        R"({"afterSceneIndex":1,"kind":"cut","startFrame":0,"durationFrames":0,"purpose":"join"})");
    EXPECT_EQ(compact_at(first, "boundaryContracts", "incomingSeam"), "null");
    const auto middle = message(request, plan, 1);
    EXPECT_EQ(compact_at(middle, "compositionOwnership", "incomingBoundary").substr(0, 20),
        R"({"owner":"hard-cut",)");
    EXPECT_EQ(compact_at(middle, "boundaryContracts", "incomingSeam"),
        R"({"afterSceneIndex":1,"kind":"cut","startFrame":0,"durationFrames":0,"purpose":"join"})");
    EXPECT_EQ(compact_at(middle, "compositionOwnership", "outgoingBoundary"),
        R"({"owner":"host-seam","effect":"dissolve","mainOwnsTransitionEffect":false,"rule":"The host )"
        R"(composites the actual adjacent scenes for this outgoing seam. Hold the complete settled shot through )"
        R"(the final 8-12 frames; do not isolate one anchor, erase content, or generate a competing boundary effect."})");
    // The same dissolve seen from its other side: the owner and effect match those of Middle's
    // outgoing boundary, while the rule speaks of the beginning of the shot. Close would start at
    // 210 and starts at 210 - 12 = 198.
    const auto last = message(request, plan, 2);
    EXPECT_EQ(compact_at(last, "compositionOwnership", "incomingBoundary"),
        R"({"owner":"host-seam","effect":"dissolve","mainOwnsTransitionEffect":false,"rule":"The host )"
        R"(composites the actual adjacent scenes for this incoming seam. Begin with a complete readable )"
        R"(receiving composition; do not recreate the prior scene or generate a competing boundary effect."})");
    // The dissolve pulls the last shot back by its overlap.
    EXPECT_EQ(compact_at(last, "timelinePlacement", "relativeStartFrame"), "198");
}

TEST(MainShotWriterPrompt, OnlyLayersOverlappingTheShotsHalfOpenWindowAreActive)
{
    auto plan = three_shots();
    // Both layers only touch Middle's window [90, 210): the first covers [0, 90) and ends where
    // Middle starts, the second covers [210, 310) and starts where Middle ends. With half-open
    // ranges neither shares a frame with it.
    plan.shared_layers
        = {layer("Early field", "background", 0, 90), layer("Late notes", "foreground", 210, 100)};
    const auto request = writer_test::request("d");
    auto middle = message(request, plan, 1);
    EXPECT_EQ(compact_at(middle, "boundaryContracts", "activeSharedLayers"), "[]");
    EXPECT_EQ(
        compact_at(middle, "compositionOwnership", "canvasField").substr(0, 22), R"({"owner":"main-scene",)");

    // All four layers overlap Middle; "Field two" does so for frames 200 to 209 only. The ones
    // that take over the canvas are those whose layer is exactly "background", so "Case" is left
    // out of activeSharedBackgrounds and "Notes" is a foreground.
    plan.shared_layers = {layer("Notes", "foreground", 0, 310), layer("Field", "background", 0, 310),
        layer("Case", "Background", 90, 120), layer("Field two", "background", 200, 110)};
    middle = message(request, plan, 1);
    EXPECT_EQ(compact_at(middle, "compositionOwnership", "canvasField"),
        R"({"owner":"shared-background","activeSharedBackgrounds":[)"
        R"({"title":"Field","role":"persistent","startFrame":0,"durationFrames":310},)"
        R"({"title":"Field two","role":"persistent","startFrame":200,"durationFrames":110}],)"
        R"("mainMustPaintFullCanvas":false,"mainMustRemainTransparent":true,"rule":"An active shared background )"
        R"(owns the canvas field. The main scene MUST stay transparent across the logical canvas and MUST NOT )"
        R"(draw a full-canvas field, gradient, paper texture, or recurring motif."})");
    // Active layers keep the plan's order, so "Case" is at position 2. The size is asserted first
    // because a shorter array would make that index invalid. The layer name keeps its capital
    // letter in the message.
    const auto* active = middle.find("boundaryContracts")->find("activeSharedLayers");
    ASSERT_EQ(active->as_array().size(), 4u);
    EXPECT_EQ(json::to_compact(active->as_array()[2]),
        R"({"title":"Case","purpose":"Case purpose","startFrame":90,"durationFrames":120,"layer":"Background",)"
        R"("role":"persistent","visualBrief":"Case visual",)"
        R"("motionBrief":"Case motion","interactionBrief":"Case interaction"})");

    // A capital-B layer alone is active but leaves the field to the shot.
    plan.shared_layers = {layer("Case", "Background", 90, 120)};
    middle = message(request, plan, 1);
    EXPECT_EQ(
        compact_at(middle, "compositionOwnership", "canvasField").substr(0, 22), R"({"owner":"main-scene",)");
}

TEST(MainShotWriterPrompt, SourceRequirementsAreTheBriefUnlessItRestatesTheComposition)
{
    const auto plan = three_shots();
    // There are two briefs for three shots. The first equals Open's composition once the tab,
    // spaces and newline around it are trimmed, so it adds nothing and becomes null. The second
    // differs from Middle's composition and is passed on untrimmed. The direction does restate
    // Middle's composition, but a shot with a brief of its own is not compared with it.
    const auto request
        = writer_test::request(" Middle composition ", {"\t Open composition \n", "  A new take  "});
    EXPECT_EQ(compact_at(message(request, plan, 0), "sourceRequirements"), "null");
    EXPECT_EQ(compact_at(message(request, plan, 1), "sourceRequirements"), R"("  A new take  ")");
    // Past the briefs the direction stands in for the shot's words.
    EXPECT_EQ(compact_at(message(request, plan, 2), "sourceRequirements"), R"(" Middle composition ")");
    auto two = plan;
    // Now the direction restates the third shot's composition, so the fallback is dropped by the
    // same rule as a brief.
    two.scenes[2].composition = "Middle composition";
    EXPECT_EQ(compact_at(message(request, two, 2), "sourceRequirements"), "null");
}

TEST(MainShotWriterPrompt, EachLayoutStrategyCarriesItsContractAndTheGlobalStartSaturates)
{
    auto plan = three_shots();
    const auto request = writer_test::request("d");
    // Pairs each strategy with the opening of its contract, enough to tell the contracts apart
    // without copying their text. The name itself is compared with what
    // director_layout_strategy_name returns.
    const std::vector<std::pair<DirectorLayoutStrategy, std::string>> strategies = {
        {DirectorLayoutStrategy::Measured, "MEASURED MOTION: "},
        {DirectorLayoutStrategy::YogaStatic, "STATIC YOGA: "},
        {DirectorLayoutStrategy::Freeform, "FREEFORM HERO: "},
    };
    for (const auto& [strategy, opening] : strategies) {
        plan.scenes[1].layout_strategy = strategy;
        // Middle starts 90 frames in, and 4294967290 + 90 = 4294967380 does not fit in uint32_t.
        // The sum must stop at 4294967295; wrapped arithmetic would give 84 and place the shot
        // near the beginning.
        const auto value = message(request, plan, 1, 4294967290u);
        EXPECT_EQ(value.find("layoutStrategy")->as_string(),
            std::string(ai::director_layout_strategy_name(strategy)));
        EXPECT_TRUE(value.find("layoutStrategyContract")->as_string().starts_with(opening)) << opening;
        EXPECT_EQ(compact_at(value, "timelinePlacement", "globalStartFrame"), "4294967295");
        EXPECT_EQ(compact_at(value, "selectedSdkCapabilities"), "[]");
        // A shot without capabilities still gets a contract, the one returned for an empty list,
        // so the key is present in that case too.
        EXPECT_EQ(value.find("selectedSdkContract")->as_string(), ai::required_scene_sdk_contract({}));
    }
}

} // namespace
