/*
 * Checks how a director's plan becomes clips on a project timeline: clip ids, the frame where a
 * sequence starts, its length, the clip inputs of scenes and shared layers, and what a save call
 * carries. Small helpers build projects, tracks and clips, so that a test spells out little more
 * than the numbers it depends on. Frames are unsigned 32-bit values, and several tests push them
 * to the top of that range, where some functions stop at the maximum, one answers 0 and others
 * refuse. The later tests cover partly failed runs, in which surviving clips are retimed and a
 * background layer is cut to match them.
 */
#include "ai/plan_run/timeline_placement.h"
#include "ai/records/mentioned_asset_path_list.h"
#include "ai/scene_source/scene_source.h"
#include "plan_builders.h"
#include "platform/json/reader.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

// Largest frame number a uint32_t holds; one more frame would wrap, so the tests use it to reach
// the overflow handling.
const uint32_t frame_max = std::numeric_limits<uint32_t>::max();

using plan_test::scene;
using plan_test::seam;

// The start counts from the beginning of the sequence, not of the timeline: a layer starting at 20
// in a sequence placed at 100 gives a clip at 120.
ai::DirectorSharedLayerPlan layer(std::string title, std::string layer_text, uint32_t start, uint32_t frames)
{
    ai::DirectorSharedLayerPlan plan;
    plan.title = std::move(title);
    plan.layer = std::move(layer_text);
    plan.role = "persistent";
    plan.start_frame = start;
    plan.duration_frames = frames;
    return plan;
}

model::SceneRef scene_ref(std::string id, std::string name, uint32_t frames)
{
    model::SceneRef ref;
    ref.id = std::move(id);
    ref.name = std::move(name);
    ref.duration_frames = frames;
    return ref;
}

model::TimelineClip clip(std::string scene_id, uint32_t start, uint32_t frames)
{
    model::TimelineClip out;
    out.scene_id = std::move(scene_id);
    out.start_frame = start;
    out.duration_frames = frames;
    return out;
}

model::TimelineTrack track(std::string layer_text, std::vector<model::TimelineClip> clips)
{
    // The id has to be built before layer_text is moved from. Braced initialisers are evaluated
    // left to right, so the order of the members keeps the id complete.
    return {"track-" + layer_text, std::move(layer_text), std::move(clips)};
}

// Passing nullopt leaves the manifest's timeline unset, while an empty vector gives a timeline
// without tracks. Code that looks for the timeline end treats the two differently.
model::LoadedProject project(
    std::vector<model::SceneRef> scenes, std::optional<std::vector<model::TimelineTrack>> tracks)
{
    model::LoadedProject out;
    out.manifest.scenes = std::move(scenes);
    if (tracks) {
        out.manifest.timeline.emplace();
        out.manifest.timeline->tracks = std::move(*tracks);
    }
    return out;
}

// The id is fixed to "c", and z_order and incoming_seam keep their defaults, so a test that
// depends on one of these has to set it afterwards.
model::TimelineClipInput clip_input(std::string layer_text, std::string role, uint32_t start, uint32_t frames)
{
    model::TimelineClipInput out;
    out.clip_id = "c";
    out.layer = std::move(layer_text);
    out.role = std::move(role);
    out.start_frame = start;
    out.duration_frames = frames;
    return out;
}

// The position is zero-based but the id counts from one, so position 2 ends in "-3". Letters,
// digits, dots, underscores and dashes of the run id survive.
TEST(SafeTimelineClipId, SlugsTheRunIdAndCountsFromOne)
{
    struct Case {
        std::string run_id;
        std::string kind;
        size_t position;
        std::string id;
    };
    // Each replaced character gives one dash, however many bytes it has: "a b/cé" becomes
    // "a-b-c-", and the separator before "seam" adds the second dash. The slug stops at 72
    // characters: 72 x lose the "tail", and 71 x followed by "éé" keep one dash for the first é
    // and drop the second.
    const std::vector<Case> cases = {
        {"run-1.a_b", "main", 0, "desktop-run-1.a_b-main-1"},
        {"a b/cé", "seam", 1, "desktop-a-b-c--seam-2"},
        {"", "persistent", 0, "desktop--persistent-1"},
        {std::string(72, 'x') + "tail", "main", 2, "desktop-" + std::string(72, 'x') + "-main-3"},
        {std::string(71, 'x') + "éé", "main", 0, "desktop-" + std::string(71, 'x') + "--main-1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ai::safe_timeline_clip_id(c.run_id, c.kind, c.position), c.id) << c.run_id;
}

// "Intro: The Map" matches a scene of the second project but "Opening" does not, and a single new
// scene is enough to append the sequence at the end instead of placing it over the existing one.
TEST(StructuredSequenceStartFrame, NewScenesStartAtTheTimelineEnd)
{
    ai::CreativeDirectorPlan plan;
    plan.scenes = {scene("Opening", 30), scene("Intro: The Map", 30)};
    // Without a timeline: the scenes' durations added up.
    const auto no_timeline = project({scene_ref("a", "x", 100), scene_ref("b", "y", 50)}, std::nullopt);
    EXPECT_EQ(ai::structured_sequence_start_frame(no_timeline, plan), 150u);
    // With one: the latest clip end of any track, background and foreground included.
    const auto with_timeline = project({scene_ref("a", "intro the map", 100)},
        std::vector {track("scene", {clip("a", 0, 100)}), track("background", {clip("bg", 0, 400)}),
            track("foreground", {clip("fg", 390, 20)})});
    // The clips end at 100, 400 and 390 + 20 = 410. The foreground clip wins although it is the
    // shortest, because ends are compared and not lengths or starts.
    EXPECT_EQ(ai::structured_sequence_start_frame(with_timeline, plan), 410u);
    EXPECT_EQ(ai::project_timeline_end(project({}, std::vector<model::TimelineTrack> {})), 0u);
    // The sum of the durations stops at the maximum instead of wrapping round to a small frame.
    EXPECT_EQ(ai::project_timeline_end(
                  project({scene_ref("a", "x", frame_max), scene_ref("b", "y", 5)}, std::nullopt)),
        frame_max);
}

// Both planned titles match existing scenes once case, spaces and punctuation are ignored, so the
// sequence is placed where "Intro: The Map", stored under id "b", already is.
TEST(StructuredSequenceStartFrame, AllExistingScenesStartWhereTheFirstPlannedSceneIs)
{
    ai::CreativeDirectorPlan plan;
    plan.scenes = {scene("Intro: The Map", 30), scene("Outro", 30)};
    const std::vector<model::SceneRef> scenes
        = {scene_ref("a", "Before", 40), scene_ref("b", "intro the map", 30), scene_ref("c", "OUTRO", 30)};
    // The earliest clip of the scene on the first scene track.
    const auto with_clips = project(scenes,
        std::vector {track("background", {clip("b", 5, 10)}),
            track("scene", {clip("b", 300, 30), clip("b", 200, 30)}), track("scene", {clip("b", 1, 30)})});
    // Of the clips of "b", the one at 5 lies on a background track and the one at 1 on the second
    // scene track, so neither counts. On the first scene track 200 beats 300, although it is
    // listed later.
    EXPECT_EQ(ai::structured_sequence_start_frame(with_clips, plan), 200u);
    // No clip of it there: the durations of the scenes listed before it.
    const auto without_clips = project(scenes, std::vector {track("scene", {clip("a", 0, 40)})});
    // Only "a" is listed before "b", so its 40 frames give the start.
    EXPECT_EQ(ai::structured_sequence_start_frame(without_clips, plan), 40u);
    // An unknown title gives nullopt rather than 0, which would be a valid start frame.
    EXPECT_EQ(ai::existing_main_scene_start_frame(without_clips, "Missing"), std::nullopt);
}

// The span is the end of the last scene measured from the sequence start: 100 + 100 - 10 for the
// dissolve + 100 = 290. The cut takes nothing away.
TEST(PlannedSequenceSpan, IsTheOverlapAwareEndOfTheLastScene)
{
    ai::CreativeDirectorPlan plan;
    EXPECT_EQ(ai::planned_sequence_span(plan), 0u);
    plan.scenes = {scene("A", 100), scene("B", 100), scene("C", 100)};
    plan.seams = {seam(1, "dissolve", 10), seam(2, "cut", 0)};
    EXPECT_EQ(ai::planned_sequence_span(plan), 290u);
    plan.scenes = {scene("A", frame_max), scene("B", 1)};
    plan.seams = {};
    // B would start at the maximum and end one frame past it. The answer is then 0, the same as
    // for an empty plan, and not a clamped value as in project_timeline_end.
    EXPECT_EQ(ai::planned_sequence_span(plan), 0u);
}

// A seam's number is that of the scene before it, counted from one, which equals the zero-based
// position of the scene after it. Seam 1 therefore belongs to position 1 and seam 2 to position 2.
TEST(MainSceneClipInput, TakesItsIncomingSeamFromTheFirstOverlappingSeamBeforeIt)
{
    ai::CreativeDirectorPlan plan;
    plan.scenes = {scene("A", 90), scene("B", 60), scene("C", 30)};
    plan.seams = {seam(1, "cut", 0), seam(2, "dissolve", 12)};

    const auto first = ai::main_scene_clip_input("r 1", plan, 0, 500);
    EXPECT_EQ(
        first, (model::TimelineClipInput {"desktop-r-1-main-1", "scene", "scene", 500, 90, 0, std::nullopt}));
    // The seam before B is a cut. Cuts have no overlap to describe, so the clip carries no
    // incoming seam.
    EXPECT_FALSE(ai::main_scene_clip_input("r 1", plan, 1, 590).incoming_seam);
    // The caller works out the start, here 500 + 90 + 60 - 12 = 638, and it is taken as given; the
    // overlap is not subtracted a second time.
    const auto third = ai::main_scene_clip_input("r 1", plan, 2, 638);
    EXPECT_EQ(third.clip_id, "desktop-r-1-main-3");
    EXPECT_EQ(third.start_frame, 638u);
    EXPECT_EQ(third.duration_frames, 30u);
    // The seam input names its own id, the id of the outgoing clip, then kind, overlap and
    // purpose. Both ids come from the same run id and numbering, so they match the clip made for
    // the scene before.
    EXPECT_EQ(third.incoming_seam,
        (model::IncomingTimelineSeamInput {
            "desktop-r-1-seam-2", "desktop-r-1-main-2", "dissolve", 12, "handoff 2"}));
}

// Backgrounds get z order 0, while the foreground at position 1 gets 101, above the scene clips,
// which have 0. The position also numbers the clip id.
TEST(SharedLayerClipInput, OrdersBackgroundsBelowAndOtherLayersAboveTheScenes)
{
    const auto background = ai::shared_layer_clip_input("r", layer("Field", "background", 0, 300), 0, 100);
    ASSERT_TRUE(background);
    EXPECT_EQ(*background,
        (model::TimelineClipInput {
            "desktop-r-persistent-1", "background", "persistent", 100, 300, 0, std::nullopt}));
    const auto foreground = ai::shared_layer_clip_input("r", layer("Notes", "foreground", 20, 50), 1, 100);
    ASSERT_TRUE(foreground);
    EXPECT_EQ(foreground->z_order, 101);
    EXPECT_EQ(foreground->start_frame, 120u);
    // Only the start has to fit: frame_max - 2 + 2 is exactly the maximum and is accepted,
    // although the layer lasts 5 frames from there.
    EXPECT_EQ(
        ai::shared_layer_clip_input("r", layer("Late", "background", 2, 5), 2, frame_max - 2)->start_frame,
        frame_max);

    // One frame further the sum no longer fits, and the call returns an error instead of clamping
    // the start.
    const auto past = ai::shared_layer_clip_input("r", layer("Late", "background", 3, 5), 0, frame_max - 2);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "The planned shared-layer range exceeds the supported frame range.");
}

// The first three titles are main scenes and the other two are shared layers. A sequence is
// partial when some but not all of its main scenes are new; layers that do not exist yet are then
// skipped, since they span the whole sequence. When no main scene is new, missing layers are
// written.
TEST(SelectWriterItems, SkipsExistingScenesAndTheLayersOfAPartialSequence)
{
    const std::vector<std::string> titles = {"Intro", "Middle", "End", "Field", "Notes"};
    struct Case {
        const char* name;
        ai::ExistingSceneNames existing;
        size_t new_mains;
        bool partial;
        std::vector<size_t> layer_skips, to_write, existing_items;
    };
    // In the third row "field" already exists, so item 3 is listed as existing and only item 4
    // counts as a skipped layer. The existing names are in normalised form, lower-cased and
    // without spaces.
    const std::vector<Case> cases = {
        {"nothing exists", {}, 3, false, {}, {0, 1, 2, 3, 4}, {}},
        {"one main scene exists", {"middle"}, 2, true, {3, 4}, {0, 2}, {1}},
        {"one main scene and one layer exist", {"intro", "field"}, 2, true, {4}, {1, 2}, {0, 3}},
        {"every main scene exists", {"intro", "middle", "end"}, 0, false, {}, {3, 4}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto selection = ai::select_writer_items(titles, 3, c.new_mains, c.existing);
        EXPECT_EQ(selection.partial_sequence, c.partial);
        EXPECT_EQ(selection.partial_sequence_layer_skips, c.layer_skips);
        EXPECT_EQ(selection.to_write, c.to_write);
        EXPECT_EQ(selection.existing, c.existing_items);
    }
}

TEST(RetimeGeneratedMainClipsAsCuts, LaysTheFilledSlotsBackToBackAndMovesTheirIdentities)
{
    // Each result starts out with a dissolve, so the test can see whether the retiming removes it.
    auto result = [](uint32_t start, uint32_t frames) {
        ai::GeneratedSceneSource out;
        out.clip = clip_input("scene", "scene", start, frames);
        out.clip.incoming_seam = model::IncomingTimelineSeamInput {"s", "o", "dissolve", 5, "p"};
        out.duration_frames = frames;
        return out;
    };
    std::vector<std::optional<ai::GeneratedSceneSource>> slots = {result(7, 60), std::nullopt, result(9, 30),
        result(1000, 10)}; // the last slot is a shared layer and stays
    std::vector<ai::SceneProgressIdentity> identities;
    for (uint64_t i = 0; i < 4; ++i)
        identities.push_back(ai::scene_progress_identity("r", i, "S", 55, "scene", "scene"));

    // Only the first three slots are main scenes. The cursor starts at 100, moves on by 60 for
    // slot 0, and passes the empty slot 1 without leaving a gap, so slot 2 lands at 160.
    // Identities are matched by index, and that of an empty slot keeps its old start.
    ai::retime_generated_main_clips_as_cuts(slots, 3, 100, identities);

    EXPECT_EQ(slots[0]->clip.start_frame, 100u);
    EXPECT_EQ(slots[2]->clip.start_frame, 160u);
    EXPECT_FALSE(slots[0]->clip.incoming_seam);
    EXPECT_FALSE(slots[2]->clip.incoming_seam);
    EXPECT_FALSE(slots[1]);
    EXPECT_EQ(slots[3]->clip.start_frame, 1000u);
    EXPECT_TRUE(slots[3]->clip.incoming_seam);
    EXPECT_EQ(identities[0].start_frame, 100u);
    EXPECT_EQ(identities[1].start_frame, 55u);
    EXPECT_EQ(identities[2].start_frame, 160u);
    EXPECT_EQ(identities[3].start_frame, 55u);

    // More main scenes than slots, fewer identities than slots, and a saturating cursor.
    std::vector<std::optional<ai::GeneratedSceneSource>> two = {result(0, frame_max), result(0, 10)};
    std::vector<ai::SceneProgressIdentity> one = {identities[0]};
    // The count of 5 is limited to the two slots, and the second slot has no identity to update.
    // The first clip takes the cursor from 10 past the top of the range, so the second starts at
    // the maximum.
    ai::retime_generated_main_clips_as_cuts(two, 5, 10, one);
    EXPECT_EQ(two[1]->clip.start_frame, frame_max);
    EXPECT_EQ(one[0].start_frame, 10u);
}

// The surviving mains end at 160 + 30 = 190, so a layer starting at 100 keeps 90 frames. Clip,
// result and the constant in the source must all agree on that length.
TEST(CropPersistentBackground, CutsTheLayerToTheSurvivingMainsAndRestampsItsSource)
{
    ai::GeneratedSceneSource background;
    background.clip = clip_input("background", "persistent", 100, 300);
    background.title = "Field";
    background.source = ai::source_from_model_output("function drawPixiFrame() {}", 300);
    background.duration_frames = 300;
    const std::vector<model::TimelineClipInput> mains
        = {clip_input("scene", "scene", 100, 60), clip_input("scene", "scene", 160, 30)};

    const auto cropped
        = ai::crop_validated_persistent_background_to_successful_mains(background, 100, 300, mains);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->clip.start_frame, 100u);
    EXPECT_EQ(cropped->clip.duration_frames, 90u);
    EXPECT_EQ(cropped->duration_frames, 90u);
    EXPECT_EQ(cropped->source, "const sceneDurationFrames = 90;\nfunction drawPixiFrame() {}");
    EXPECT_EQ(cropped->title, "Field");
    EXPECT_EQ(background.duration_frames, 300u); // the input stays as it was
}

// Any single failed condition gives an empty result, so each row starts from a usable layer and
// breaks one thing.
TEST(CropPersistentBackground, AnswersNothingWhenTheLayerCannotBeKept)
{
    struct Case {
        const char* name;
        model::TimelineClipInput layer;
        uint32_t start, span;
        std::vector<model::TimelineClipInput> mains;
    };
    const auto bg = clip_input("background", "persistent", 100, 300);
    const std::vector<model::TimelineClipInput> mains = {clip_input("scene", "scene", 100, 60)};
    // The role is compared exactly, capital letters included. The planned window is start plus
    // span: a layer ending at 400 does not fit one ending at 399, and the window itself must end
    // within 32 bits. In the last row no main counts: one is on another layer, one is empty, one
    // starts before 100 and one ends at 410, past 400.
    const std::vector<Case> cases = {
        {"a foreground layer", clip_input("foreground", "persistent", 100, 300), 100, 300, mains},
        {"a role other than persistent", clip_input("background", "Persistent", 100, 300), 100, 300, mains},
        {"an empty layer", clip_input("background", "persistent", 100, 0), 100, 300, mains},
        {"a layer before the sequence start", clip_input("background", "persistent", 99, 300), 100, 300,
            mains},
        {"a layer past the planned window", bg, 100, 299, mains},
        {"a window past 32 bits", clip_input("background", "persistent", frame_max - 5, 5), frame_max - 5, 6,
            mains},
        {"no main clip survives", bg, 100, 300, {}},
        {"only clips that do not count", bg, 100, 300,
            {clip_input("foreground", "scene", 100, 60), clip_input("scene", "scene", 120, 0),
                clip_input("scene", "scene", 50, 60), clip_input("scene", "scene", 380, 30)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ai::GeneratedSceneSource layer;
        layer.clip = c.layer;
        layer.duration_frames = c.layer.duration_frames;
        EXPECT_FALSE(
            ai::crop_validated_persistent_background_to_successful_mains(layer, c.start, c.span, c.mains));
    }
}

// The texts are compared in full, so any change of wording has to be made here as well. The
// diagnostic carries no line number because it is not about a place in the source.
TEST(SharedLayerMissingMainScene, NamesTheLayerAndTellsHowToRecover)
{
    EXPECT_EQ(ai::shared_layer_missing_main_scene_message("Field"),
        "Field was validated but not saved because one or more required main scenes failed.");
    const auto diagnostic = ai::shared_layer_missing_main_scene_diagnostic();
    EXPECT_EQ(diagnostic.code, "desktop_shared_layer_missing_main_scene");
    EXPECT_EQ(diagnostic.message,
        "A validated shared layer cannot be committed without its complete main-scene sequence.");
    EXPECT_EQ(diagnostic.hint,
        "Retry the failed main scene; the director will regenerate the dependent shared layer with the same "
        "boundary "
        "context.");
    EXPECT_EQ(diagnostic.api_family, "pixi");
    EXPECT_FALSE(diagnostic.line);
}

// Entries that are not strings or are blank are left out and the others trimmed, in their original
// order. A value that is not an array gives an empty list rather than an error.
TEST(SceneSaveArgs, CarryTheClipTheSourceAndTheTrimmedMentionedAssets)
{
    auto mentioned = json::parse(R"(["  assets/logo.png ", "", 3, "   ", "clips/a.mp4", null])");
    ASSERT_TRUE(mentioned);
    const auto assets = ai::mentioned_asset_path_list(*mentioned);
    EXPECT_EQ(assets, (std::vector<std::string> {"assets/logo.png", "clips/a.mp4"}));
    EXPECT_TRUE(ai::mentioned_asset_path_list(json::Value("assets/logo.png")).empty());

    ai::GeneratedSceneSource result;
    result.clip = clip_input("scene", "scene", 10, 48);
    result.title = "Opening";
    result.source = "const sceneDurationFrames = 48;\n";
    result.duration_frames = 48;
    // The engine is not part of the result; scene_save_args supplies "pixi" itself.
    const auto args = ai::scene_save_args(result, assets);
    EXPECT_EQ(args.title, "Opening");
    EXPECT_EQ(args.source, result.source);
    EXPECT_EQ(args.engine, "pixi");
    EXPECT_EQ(args.asset_paths, assets);
    EXPECT_EQ(args.timeline_clip, result.clip);
    EXPECT_EQ(args.duration, 48u);
}

} // namespace
