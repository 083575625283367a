/*
 * Tests the functions that create or change a timeline: the request check, the default main clip,
 * the conversion of a plain scene list, appending, removing a scene's entries and placing a clip
 * of a batch. The tests build their input in memory, call the function and compare the result or
 * the exact error text. Appending changes the manifest it is given, so later steps either build on
 * that state or start from a rebuilt manifest. Several tests end with validate_project_timeline,
 * which ties the edits to the rules for a whole timeline. The functions report one error at a
 * time, so the order of their checks is tested too.
 */
#include "project/timeline.h"
#include "timeline_builders.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace timeline_test;
using model::IncomingTimelineSeamInput;
using model::ProjectManifest;
using model::TimelineClipInput;

namespace {

// Leaves z_order and incoming_seam unset, so a test that needs either adds it to the returned
// request.
TimelineClipInput main_request(std::string id, uint32_t start, uint32_t duration)
{
    return {.clip_id = std::move(id),
        .layer = "scene",
        .role = "scene",
        .start_frame = start,
        .duration_frames = duration};
}

TimelineClipInput persistent_request(std::string id, std::string layer, uint32_t start, uint32_t duration)
{
    return {.clip_id = std::move(id),
        .layer = std::move(layer),
        .role = "persistent",
        .start_frame = start,
        .duration_frames = duration};
}

// Takes the request by value, so the caller's copy stays without a seam. The seam id is derived
// from the clip id, which is why clip m1 yields in-m1 in the expected messages. The seam carries
// no start frame; appending gives it the start of the incoming clip.
TimelineClipInput with_seam(TimelineClipInput request, std::string outgoing, uint32_t duration,
    std::string purpose = "Let the title melt into the map", std::string kind = "dissolve")
{
    request.incoming_seam = IncomingTimelineSeamInput {.seam_id = "in-" + request.clip_id,
        .outgoing_clip_id = std::move(outgoing),
        .kind = std::move(kind),
        .duration_frames = duration,
        .purpose = std::move(purpose)};
    return request;
}

// One main clip "P" covering frames 0 to 299.
ProjectManifest previous_ends_at_300(std::vector<model::TimelineSeam> seams = {})
{
    return manifest_of(timeline_of({main_clip("P", 0, 300)}, std::move(seams)));
}

// Changes the manifest in place when the insertion succeeds. The default scene s2 is in the list
// of manifest_of, so the new clip also passes the validator's missing-scene rule.
std::string append(ProjectManifest& manifest, const TimelineClipInput& request, std::string_view scene = "s2")
{
    return outcome(project::append_timeline_clip(manifest, scene, request));
}

// The count is in units, not bytes: a three-byte character repeated 200 times gives 600 bytes.
std::string repeat(std::string_view unit, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

} // namespace

// A refused case starts from a valid request and breaks one rule, so the expected text identifies
// that rule; the last group breaks two to fix which one is reported. No timeline is passed in, so
// the outgoing id P only has to be well formed and neighbouring clips play no part.
TEST(TimelineClipInputCheck, ReportsTheFirstBrokenRuleOfARequest)
{
    struct Case {
        std::string name;
        TimelineClipInput request;
        std::string expected;
    };
    const auto edit = [](TimelineClipInput request, const std::function<void(TimelineClipInput&)>& change) {
        change(request);
        return request;
    };
    const auto ok_main = main_request("m1", 300, 100);
    const auto ok_seam = with_seam(main_request("m1", 280, 100), "P", 20);
    // Both ends of the length rule share this text. For the 100-frame clip, seams of 1 and 100
    // frames are refused while 99 passes.
    const std::string two_frames = "Incoming timeline seam in-m1 must use at least two frames and remain "
                                   "shorter than its incoming clip.";
    // The limit is 500 bytes before trimming: one space plus 500 letters is 501 and fails, and 200
    // characters of three bytes are 600 and fail too. A purpose made only of whitespace fails as
    // well.
    const std::string concise = "Incoming timeline seam in-m1 requires a concise narrative purpose.";

    const std::vector<Case> cases {
        {"a main clip", ok_main, ""},
        {"a persistent clip", persistent_request("f1", "foreground", 0, 1), ""},
        {"a main clip with its seam", ok_seam, ""},
        {"a clip id with a space", edit(ok_main, [](auto& r) { r.clip_id = "m 1"; }),
            "Timeline clip id \"m 1\" must be a stable path-safe identifier."},
        {"a clip id with a line feed", edit(ok_main, [](auto& r) { r.clip_id = "m\n"; }),
            "Timeline clip id \"m\\n\" must be a stable path-safe identifier."},
        {"a capitalised layer", edit(ok_main, [](auto& r) { r.layer = "Scene"; }),
            "Unsupported timeline layer \"Scene\"."},
        {"the scene layer with the persistent role", edit(ok_main, [](auto& r) { r.role = "persistent"; }),
            "Timeline layer \"scene\" cannot use role \"persistent\"."},
        {"the background layer with the scene role",
            edit(persistent_request("b", "background", 0, 1), [](auto& r) { r.role = "scene"; }),
            "Timeline layer \"background\" cannot use role \"scene\"."},
        {"a zero duration", edit(ok_main, [](auto& r) { r.duration_frames = 0; }),
            "Timeline clip durationFrames must be positive."},
        {"an end past the 32-bit range",
            edit(ok_main,
                [](auto& r) {
                    // The end would be 4294967295 + 1 = 2^32, one more than uint32_t holds. The
                    // next case starts one frame earlier, ends exactly at frame_max and passes.
                    r.start_frame = frame_max;
                    r.duration_frames = 1;
                }),
            "Timeline clip range exceeds the supported frame range."},
        {"the last frame of the range",
            edit(ok_main,
                [](auto& r) {
                    r.start_frame = frame_max - 1;
                    r.duration_frames = 1;
                }),
            ""},
        {"zOrder 2^53 - 1", edit(ok_main, [](auto& r) { r.z_order = safe_max; }), ""},
        {"zOrder -(2^53 - 1)", edit(ok_main, [](auto& r) { r.z_order = -safe_max; }), ""},
        {"zOrder 2^53", edit(ok_main, [](auto& r) { r.z_order = safe_max + 1; }),
            "Timeline clip zOrder must be a JavaScript-safe integer."},
        {"zOrder -2^53", edit(ok_main, [](auto& r) { r.z_order = -safe_max - 1; }),
            "Timeline clip zOrder must be a JavaScript-safe integer."},
        {"a persistent clip with an incoming seam",
            with_seam(persistent_request("f1", "foreground", 0, 100), "P", 20),
            "Only an incoming main-scene clip may declare a host transition."},
        {"an invalid seam id", edit(ok_seam, [](auto& r) { r.incoming_seam->seam_id = "_s"; }),
            "Incoming timeline seam ids must be stable path-safe identifiers."},
        {"an invalid outgoing clip id",
            edit(ok_seam, [](auto& r) { r.incoming_seam->outgoing_clip_id = ""; }),
            "Incoming timeline seam ids must be stable path-safe identifiers."},
        {"a requested cut", edit(ok_seam, [](auto& r) { r.incoming_seam->kind = "cut"; }),
            "Incoming timeline seam in-m1 has unsupported host transition \"cut\"."},
        {"a wipe", edit(ok_seam, [](auto& r) { r.incoming_seam->kind = "wipe"; }), ""},
        {"a seam of one frame", edit(ok_seam, [](auto& r) { r.incoming_seam->duration_frames = 1; }),
            two_frames},
        {"a seam as long as its clip", edit(ok_seam, [](auto& r) { r.incoming_seam->duration_frames = 100; }),
            two_frames},
        {"a seam one frame shorter than its clip",
            edit(ok_seam, [](auto& r) { r.incoming_seam->duration_frames = 99; }), ""},
        {"a purpose of spaces only", edit(ok_seam, [](auto& r) { r.incoming_seam->purpose = " \t\n "; }),
            concise},
        {"a purpose of 500 bytes",
            edit(ok_seam, [](auto& r) { r.incoming_seam->purpose = std::string(500, 'p'); }), ""},
        {"a purpose of 501 bytes",
            edit(ok_seam, [](auto& r) { r.incoming_seam->purpose = std::string(501, 'p'); }), concise},
        {"a purpose of 200 three-byte characters",
            edit(ok_seam, [](auto& r) { r.incoming_seam->purpose = repeat("\xe2\x82\xac", 200); }), concise},
        {"the untrimmed purpose counts against the limit",
            edit(ok_seam, [](auto& r) { r.incoming_seam->purpose = " " + std::string(500, 'p'); }), concise},
        // Ordering between two broken fields.
        {"the clip id before the layer",
            edit(ok_main,
                [](auto& r) {
                    r.clip_id = "";
                    r.layer = "x";
                }),
            "Timeline clip id \"\" must be a stable path-safe identifier."},
        {"the role before the duration",
            edit(ok_main,
                [](auto& r) {
                    r.role = "persistent";
                    r.duration_frames = 0;
                }),
            "Timeline layer \"scene\" cannot use role \"persistent\"."},
        {"the frame range before the zOrder",
            edit(ok_main,
                [](auto& r) {
                    r.start_frame = frame_max;
                    r.z_order = safe_max + 1;
                }),
            "Timeline clip range exceeds the supported frame range."},
        {"the kind before the seam length",
            edit(ok_seam,
                [](auto& r) {
                    // Kinds are compared with case, so Wipe is unknown although wipe passes. The
                    // length of 0 is broken too, but the kind is reported first.
                    r.incoming_seam->kind = "Wipe";
                    r.incoming_seam->duration_frames = 0;
                }),
            "Incoming timeline seam in-m1 has unsupported host transition \"Wipe\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(project::validate_timeline_clip_input(c.request)), c.expected);
    }
}

TEST(DefaultMainClip, FollowsTheClipThatEndsLastOnTheFirstSceneTrack)
{
    const auto scene = scene_ref("s9", 45);
    const auto empty = timeline_of({});
    auto request = project::default_main_timeline_clip(empty.tracks, scene);
    ASSERT_TRUE(request) << request.error();
    // The clip takes the id and length of the scene. Its z_order is an explicit 0, which the
    // comparison tells apart from an absent one.
    EXPECT_EQ(*request,
        (TimelineClipInput {.clip_id = "s9",
            .layer = "scene",
            .role = "scene",
            .start_frame = 0,
            .duration_frames = 45,
            .z_order = 0}));

    // The greatest end wins, not the last stored clip.
    const auto filled = timeline_of({main_clip("A", 0, 300), main_clip("B", 100, 150)});
    // A ends at 300 and B at 100 + 150 = 250, so the next clip starts at 300 although B is stored
    // last.
    request = project::default_main_timeline_clip(filled.tracks, scene);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->start_frame, 300u);

    // Only the first scene track counts.
    auto two_scene_tracks = filled;
    two_scene_tracks.tracks.push_back({.id = "late", .layer = "scene", .clips = {main_clip("Z", 0, 900)}});
    EXPECT_EQ(project::default_main_timeline_clip(two_scene_tracks.tracks, scene)->start_frame, 300u);
}

TEST(DefaultMainClip, FailsWithoutASceneTrackOrWhenAnEndOverflows)
{
    const auto scene = scene_ref("s9", 45);
    auto no_scene = timeline_of({});
    no_scene.tracks.erase(no_scene.tracks.begin() + 1);
    EXPECT_EQ(project::default_main_timeline_clip(no_scene.tracks, scene).error(),
        "Timeline is missing its main scene track.");

    // A alone would give a start of 10, but the end of B does not fit 32 bits, and the whole call
    // fails instead of skipping B.
    const auto overflowing = timeline_of({main_clip("A", 0, 10), main_clip("B", frame_max, 1)});
    EXPECT_EQ(project::default_main_timeline_clip(overflowing.tracks, scene).error(),
        "Timeline clip range exceeds the supported frame range.");
}

// A clip starts where the scene before it ends, so lengths of 90, 60 and 30 give starts of 0, 90
// and 150. There is one seam fewer than scenes, and the seam numbers start at 1.
TEST(LegacyTimeline, PutsTheScenesBackToBackJoinedByNumberedCuts)
{
    const std::vector<model::SceneRef> scenes {scene_ref("s1", 90), scene_ref("s2", 60), scene_ref("s3", 30)};
    const auto timeline = project::legacy_project_timeline(scenes);
    ASSERT_TRUE(timeline) << timeline.error();

    // main_clip shows s1 whatever the id, so the helper sets the scene afterwards. It passes a
    // z_order of 0 because the conversion writes that value instead of leaving it absent.
    auto clip = [](std::string id, uint32_t start, uint32_t duration) {
        auto c = main_clip(id, start, duration, 0);
        c.scene_id = id;
        return c;
    };
    EXPECT_EQ(*timeline,
        timeline_of({clip("s1", 0, 90), clip("s2", 90, 60), clip("s3", 150, 30)},
            {cut("seam-1", "s1", "s2", 90), cut("seam-2", "s2", "s3", 150)}));

    // What it builds is a valid timeline of the same scenes.
    auto manifest = manifest_of(*timeline);
    EXPECT_EQ(outcome(project::validate_project_timeline(manifest)), "");
}

TEST(LegacyTimeline, GivesThreeEmptyTracksForNoScenesAndRefusesFramesPastTheRange)
{
    const auto empty = project::legacy_project_timeline({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, timeline_of({}));

    const std::vector<model::SceneRef> fits {scene_ref("s1", frame_max)};
    EXPECT_TRUE(project::legacy_project_timeline(fits));
    // The second scene would end at frame_max - 10 + 11, one frame past the range. A single scene
    // that ends exactly at frame_max is still accepted above.
    const std::vector<model::SceneRef> too_long {scene_ref("s1", frame_max - 10), scene_ref("s2", 11)};
    EXPECT_EQ(project::legacy_project_timeline(too_long).error(),
        "Legacy scene order exceeds the supported frame range.");
}

// The new start is compared with 300, the end of P: equal gives a cut, later gives a gap, and
// earlier needs a seam that covers the overlap. The manifest is rebuilt before each step because
// append changes it.
TEST(AppendClip, JoinsAMainClipToThePreviousOneByWhereItStarts)
{
    // At the end: a hard cut on the boundary.
    auto manifest = previous_ends_at_300();
    ASSERT_EQ(append(manifest, main_request("N", 300, 50)), "");
    EXPECT_EQ(manifest.timeline->seams, (std::vector {cut("cut-1", "P", "N", 300)}));
    EXPECT_EQ(manifest.timeline->tracks[1].clips.back(),
        (model::TimelineClip {.id = "N",
            .scene_id = "s2",
            .start_frame = 300,
            .duration_frames = 50,
            .layer = "scene",
            .role = "scene"}));

    // Past the end: a gap and no seam.
    manifest = previous_ends_at_300();
    ASSERT_EQ(append(manifest, main_request("N", 320, 50)), "");
    EXPECT_TRUE(manifest.timeline->seams.empty());
    EXPECT_EQ(manifest.timeline->tracks[1].clips.size(), 2u);

    // Before the end without a seam: refused.
    manifest = previous_ends_at_300();
    EXPECT_EQ(append(manifest, main_request("N", 280, 50)),
        "Main clip N overlaps P without a host-owned incoming seam.");

    // Before the end with the exact overlap: the requested seam, its purpose trimmed.
    manifest = previous_ends_at_300();
    // P ends at 300 and N starts at 280, so the overlap is 20 frames, exactly the length the seam
    // asks for.
    ASSERT_EQ(append(manifest, with_seam(main_request("N", 280, 50), "P", 20, "  Melt into the map \n")), "");
    EXPECT_EQ(
        manifest.timeline->seams, (std::vector {dissolve("in-N", "P", "N", 280, 20, "Melt into the map")}));
    // P runs for 300 frames although scene s1 lists 90, so this also shows that the validator
    // accepts a clip longer than its scene.
    EXPECT_EQ(outcome(project::validate_project_timeline(manifest)), "");
}

// The first number tried is the seam count plus one, and it rises until the id is free. The two
// existing seams name clips that are not on the timeline, which does not matter here because
// appending does not check stored seams against the clips.
TEST(AppendClip, NumbersANewCutAfterTheSeamsAlreadyThereSkippingTakenIds)
{
    const auto two_seams = [] {
        return previous_ends_at_300({cut("x", "a", "b", 0), cut("y", "b", "c", 0)});
    };
    auto manifest = two_seams();
    ASSERT_EQ(append(manifest, main_request("N", 300, 10)), "");
    EXPECT_EQ(manifest.timeline->seams.back().id, "cut-3");

    manifest = two_seams();
    manifest.timeline->seams[1].id = "cut-3";
    ASSERT_EQ(append(manifest, main_request("N", 300, 10)), "");
    EXPECT_EQ(manifest.timeline->seams.back().id, "cut-4");

    manifest = two_seams();
    // With cut-4 stored ahead of cut-3, a single pass that raises the number on a match would end
    // on the taken cut-4. Each new number has to be tested against the full list.
    manifest.timeline->seams[0].id = "cut-4";
    manifest.timeline->seams[1].id = "cut-3";
    ASSERT_EQ(append(manifest, main_request("N", 300, 10)), "");
    EXPECT_EQ(manifest.timeline->seams.back().id, "cut-5");
}

// A seam is accepted when its length equals the end of the previous clip minus the new start and
// is below the length of both clips. The requests here pass the request check, so the refusals
// come from comparing them with the manifest.
TEST(AppendClip, RefusesIncomingSeamsThatDoNotOwnTheExactOverlap)
{
    const std::string exact = "Incoming timeline seam in-N must own the exact overlap between P and N and "
                              "remain shorter than both clips.";
    struct Case {
        std::string name;
        ProjectManifest manifest;
        TimelineClipInput request;
        std::string expected;
    };
    // With P ending at 300 and N starting at 280, lengths of 19 and 21 miss the overlap of 20. A P
    // of 20 frames would be covered completely by the seam and is refused, while one of 21 frames
    // keeps a frame outside it and passes.
    const std::vector<Case> cases {
        {"one frame short", previous_ends_at_300(), with_seam(main_request("N", 280, 50), "P", 19), exact},
        {"one frame long", previous_ends_at_300(), with_seam(main_request("N", 280, 50), "P", 21), exact},
        {"starting at the end", previous_ends_at_300(), with_seam(main_request("N", 300, 50), "P", 2), exact},
        {"as long as the previous clip", manifest_of(timeline_of({main_clip("P", 280, 20)})),
            with_seam(main_request("N", 280, 50), "P", 20), exact},
        {"shorter than a previous clip of 21 frames", manifest_of(timeline_of({main_clip("P", 279, 21)})),
            with_seam(main_request("N", 280, 50), "P", 20), ""},
        {"naming another outgoing clip", previous_ends_at_300(),
            with_seam(main_request("N", 280, 50), "Q", 20),
            "Incoming timeline seam in-N must reference previous main clip P."},
        {"on an empty scene track", manifest_of(timeline_of({})),
            with_seam(main_request("N", 280, 50), "P", 20),
            "The first main clip cannot declare an incoming seam."},
        {"a seam id already taken", previous_ends_at_300({cut("in-N", "a", "b", 0)}),
            with_seam(main_request("N", 280, 50), "P", 20), "Timeline seam id in-N already exists."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = c.manifest;
        EXPECT_EQ(append(manifest, c.request), c.expected);
        // The accepted case has changed its manifest, so the comparison applies to refusals only.
        // It would catch a clip inserted before a later check failed.
        if (!c.expected.empty()) {
            EXPECT_EQ(manifest, c.manifest) << "a refused insertion changed the manifest";
        }
    }
}

// Both clips end at 300. The previous clip is b because its id is greater, although a is stored
// last; this choice decides which id a seam must name and which clip a cut leaves.
TEST(AppendClip, TakesTheClipWithTheGreaterIdAsPreviousWhenEndsTie)
{
    auto manifest = manifest_of(timeline_of({main_clip("b", 100, 200), main_clip("a", 0, 300)}));
    EXPECT_EQ(append(manifest, with_seam(main_request("N", 280, 50), "a", 20)),
        "Incoming timeline seam in-N must reference previous main clip b.");
    ASSERT_EQ(append(manifest, main_request("N", 300, 10)), "");
    EXPECT_EQ(manifest.timeline->seams.back().outgoing_clip_id, "b");
}

TEST(AppendClip, AcceptsAFirstMainClipAnywhereWithoutASeam)
{
    auto manifest = manifest_of(timeline_of({}));
    ASSERT_EQ(append(manifest, main_request("N", 1234, 10)), "");
    EXPECT_TRUE(manifest.timeline->seams.empty());
    EXPECT_EQ(manifest.timeline->tracks[1].clips.at(0).start_frame, 1234u);
}

// When several errors are possible, the text depends on the order of the steps. The request check
// precedes the missing timeline, a used clip id precedes an overlap, and the seam rule precedes
// the search for the target track.
TEST(AppendClip, RefusesInTheOrderOfTheInsertionSteps)
{
    struct Case {
        std::string name;
        std::function<ProjectManifest()> manifest;
        TimelineClipInput request;
        std::string expected;
    };
    const std::vector<Case> cases {
        {"the request check comes before the missing timeline", [] { return manifest_of(std::nullopt); },
            main_request("bad id", 0, 1),
            "Timeline clip id \"bad id\" must be a stable path-safe identifier."},
        {"no timeline", [] { return manifest_of(std::nullopt); }, main_request("N", 0, 1),
            "Timeline must be initialized before inserting a clip."},
        {"a clip id used on another track, shown unquoted",
            [] { return manifest_of(timeline_of({}, {}, {}, {persistent_clip("N", "foreground", 0, 5)})); },
            main_request("N", 0, 1), "Timeline clip id N already exists."},
        {"a duplicate id before an overlap", [] { return previous_ends_at_300(); }, main_request("P", 10, 1),
            "Timeline clip id P already exists."},
        {"an overflowing previous clip",
            [] { return manifest_of(timeline_of({main_clip("P", frame_max, 1)})); }, main_request("N", 0, 1),
            "Timeline clip range exceeds the supported frame range."},
        {"a missing persistent track, its layer unquoted",
            [] {
                auto m = manifest_of(timeline_of({}));
                m.timeline->tracks.pop_back();
                return m;
            },
            persistent_request("f", "foreground", 0, 1), "Timeline is missing its foreground track."},
        {"a missing scene track",
            [] {
                auto m = manifest_of(timeline_of({}));
                m.timeline->tracks.erase(m.timeline->tracks.begin() + 1);
                return m;
            },
            main_request("N", 0, 1), "Timeline is missing its scene track."},
        {"an incoming seam without a scene track is a first main clip",
            [] {
                // The manifest matches the case above, but the seam makes it fail earlier: without
                // a scene track there is no previous clip, and the seam is refused before the
                // missing track is reported.
                auto m = manifest_of(timeline_of({}));
                m.timeline->tracks.erase(m.timeline->tracks.begin() + 1);
                return m;
            },
            with_seam(main_request("N", 0, 50), "P", 20),
            "The first main clip cannot declare an incoming seam."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = c.manifest();
        EXPECT_EQ(append(manifest, c.request), c.expected);
    }
}

TEST(AppendClip, KeepsClipsAndSeamsInTheirOrderAndLetsPersistentClipsOverlapFreely)
{
    auto manifest = manifest_of(timeline_of({main_clip("A", 0, 100), main_clip("B", 100, 100)},
        {cut("z-late", "A", "B", 100)},
        {persistent_clip("low", "background", 0, 10, -1), persistent_clip("high", "background", 0, 10, 1)}));

    // A persistent clip without zOrder keeps it absent and sorts as 0; it never makes a seam.
    ASSERT_EQ(append(manifest, persistent_request("mid", "background", 0, 500)), "");
    const auto& background = manifest.timeline->tracks[0].clips;
    ASSERT_EQ(background.size(), 3u);
    // The three clips start at 0, so zOrder decides: -1, then the absent value read as 0, then 1.
    EXPECT_EQ(background[0].id, "low");
    EXPECT_EQ(background[1].id, "mid");
    EXPECT_FALSE(background[1].z_order.has_value());
    EXPECT_EQ(background[2].id, "high");
    EXPECT_EQ(manifest.timeline->seams.size(), 1u);

    // The new cut sorts by start frame, then id.
    ASSERT_EQ(append(manifest, main_request("C", 200, 10)), "");
    auto seam_ids = [&] {
        std::vector<std::string> ids;
        for (const auto& seam : manifest.timeline->seams)
            ids.push_back(seam.id);
        return ids;
    };
    EXPECT_EQ(seam_ids(), (std::vector<std::string> {"z-late", "cut-2"}));
    manifest.timeline->seams[0].start_frame = 200; // same start as cut-2: the id decides
    ASSERT_EQ(append(manifest, persistent_request("fg", "foreground", 0, 1)), "");
    ASSERT_EQ(append(manifest, main_request("D", 210, 10)), "");
    // C ends at 210, where D starts. Appending D sorts the seams again: the two at 200 go by id,
    // and cut-3 follows at 210.
    EXPECT_EQ(seam_ids(), (std::vector<std::string> {"cut-2", "z-late", "cut-3"}));

    // Index 1 is z-late after the sort. A cut must sit where its clips meet, here at 100. The list
    // is then out of start order, which the validator accepts.
    manifest.timeline->seams[1].start_frame = 100; // back to its true place for the final check
    EXPECT_EQ(outcome(project::validate_project_timeline(manifest)), "");
}

TEST(AppendClip, BuildsAValidTimelineFromALegacyOneAndDefaultClips)
{
    auto manifest = manifest_of(std::nullopt);
    // The first two scenes fill frames 0 to 149 and bring one seam, so the default clip for s3
    // starts at 150 and its cut gets number 2.
    manifest.timeline = project::legacy_project_timeline(std::span(manifest.scenes).first(2)).value();

    const auto next = project::default_main_timeline_clip(manifest.timeline->tracks, manifest.scenes[2]);
    ASSERT_TRUE(next);
    ASSERT_EQ(append(manifest, *next, "s3"), "");
    EXPECT_EQ(manifest.timeline->seams.back(), cut("cut-2", "s2", "s3", 150));
    EXPECT_EQ(outcome(project::validate_project_timeline(manifest)), "");

    // The clip s3 ends at 180 and the new one starts at 170, so the dissolve of 10 frames is
    // exact. Two clips now show scene s3, which is allowed as long as their ids differ.
    ASSERT_EQ(append(manifest, with_seam(main_request("s3-again", 170, 40), "s3", 10), "s3"), "");
    EXPECT_EQ(outcome(project::validate_project_timeline(manifest)), "");
}

// A seam goes when either of its clips goes: B is the incoming side of c1 and the outgoing side of
// c2. The remaining clips are not moved, so frames 100 to 199 stay empty.
TEST(RemoveSceneEntries, RemovesTheScenesClipsAndTheirSeamsAndLeavesAGap)
{
    auto clip_of = [](std::string id, std::string scene, uint32_t start, uint32_t duration) {
        auto clip = main_clip(std::move(id), start, duration);
        clip.scene_id = std::move(scene);
        return clip;
    };
    auto manifest = manifest_of(
        timeline_of({clip_of("A", "s1", 0, 100), clip_of("B", "s2", 100, 100), clip_of("C", "s3", 200, 100)},
            {cut("c1", "A", "B", 100), cut("c2", "B", "C", 200)}, {},
            {persistent_clip("over", "foreground", 0, 300)})); // also shows s2

    project::remove_scene_timeline_entries(manifest, "s2");
    EXPECT_EQ(manifest.timeline->tracks[1].clips,
        (std::vector {clip_of("A", "s1", 0, 100), clip_of("C", "s3", 200, 100)}));
    EXPECT_TRUE(manifest.timeline->tracks[2].clips.empty());
    EXPECT_TRUE(manifest.timeline->seams.empty());
    EXPECT_EQ(outcome(project::validate_project_timeline(manifest)), "");
}

TEST(RemoveSceneEntries, ChangesNothingWithoutATimelineOrWithoutClipsOfTheScene)
{
    auto without = manifest_of(std::nullopt);
    project::remove_scene_timeline_entries(without, "s1");
    EXPECT_EQ(without, manifest_of(std::nullopt));

    // The cut names a clip B that does not exist. It has to survive, because seams are removed
    // along with a clip of the scene and not for being unresolved.
    const auto original
        = manifest_of(timeline_of({main_clip("A", 0, 100)}, {cut("dangling", "A", "B", 100)}));
    auto manifest = original;
    project::remove_scene_timeline_entries(manifest, "s3");
    EXPECT_EQ(manifest, original);
}

// place_batch_clip adds the shift so far to the planned start and moves a main clip to the end of
// the last one if it would overlap without a usable seam. The seam is kept only if it names the
// last clip, owns the exact overlap and is shorter than that clip. The total move goes back
// through shift, so the next clip of the batch starts from it.
TEST(BatchClipPlacement, FollowsTheClipsOthersPlacedSinceThePlanAndCarriesTheMoveOn)
{
    // The batch "a" planned "a1" at 0-90 and "a2" at 80-170 joined by a 10-frame dissolve.
    const auto planned_second = with_seam(main_request("a2", 80, 90), "a1", 10);
    struct Case {
        const char* name;
        model::ProjectTimeline timeline;
        TimelineClipInput clip;
        uint32_t shift_before;
        uint32_t start;
        bool keeps_seam;
        // Equals the placed start minus the planned start in every case.
        uint32_t shift_after;
    };
    // With a1 moved to 120 its end is 210, and 80 + 120 = 200 keeps the 10-frame overlap. After
    // b1, which ends at 150, the start becomes 150 and the shift 150 - 80 = 70. When a1 is trimmed
    // to 10 frames the overlap still matches, but the seam would cover the whole clip and is
    // dropped. The persistent clip ignores the 500-frame main clip and moves by the shift alone.
    const std::vector<Case> cases = {
        {"a first clip on the timeline it was planned on", timeline_of({}), main_request("a1", 0, 90), 0, 0,
            false, 0},
        {"a first clip after another window's clip", timeline_of({main_clip("b1", 0, 120)}),
            main_request("a1", 0, 90), 0, 120, false, 120},
        {"a clip across a gap", timeline_of({main_clip("b1", 0, 30)}), main_request("a1", 60, 90), 0, 60,
            false, 0},
        {"a seam to the batch's own clip, undisturbed", timeline_of({main_clip("a1", 0, 90)}), planned_second,
            0, 80, true, 0},
        {"a seam to the batch's own clip, moved with it", timeline_of({main_clip("a1", 120, 90)}),
            planned_second, 120, 200, true, 120},
        {"a seam whose clip another window's clip now follows",
            timeline_of({main_clip("a1", 0, 90), main_clip("b1", 90, 60)}, {cut("cut-1", "a1", "b1", 90)}),
            planned_second, 0, 150, false, 70},
        // The page moved or resized the batch's own just-saved clip before this one was placed: the
        // seam still names it, but no longer owns the overlap, so the clip follows it as after a cut.
        {"a seam whose clip the page moved later", timeline_of({main_clip("a1", 30, 90)}), planned_second, 0,
            120, false, 40},
        {"a seam whose clip the page moved earlier", timeline_of({main_clip("a1", 0, 70)}), planned_second, 0,
            80, false, 0},
        {"a seam whose clip the page lengthened", timeline_of({main_clip("a1", 0, 100)}), planned_second, 0,
            100, false, 20},
        {"a seam whose clip the page trimmed to the seam's length", timeline_of({main_clip("a1", 80, 10)}),
            planned_second, 0, 90, false, 10},
        {"a shared layer", timeline_of({main_clip("b1", 0, 500)}),
            persistent_request("a-bg", "background", 0, 90), 40, 40, false, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // place_batch_clip updates the shift through this variable, so the value in the constant
        // case is copied first.
        uint32_t shift = c.shift_before;
        const TimelineClipInput placed = project::place_batch_clip(c.clip, c.timeline, shift);
        EXPECT_EQ(placed.start_frame, c.start);
        EXPECT_EQ(placed.incoming_seam.has_value(), c.keeps_seam);
        EXPECT_EQ(placed.duration_frames, c.clip.duration_frames);
        EXPECT_EQ(shift, c.shift_after);

        // Wherever it lands, the timeline takes it.
        ProjectManifest manifest = manifest_of(c.timeline);
        // Appends to the same timeline the placement saw; a clip added in between could make the
        // start or the seam wrong again.
        EXPECT_EQ(append(manifest, placed), "");
    }
}
