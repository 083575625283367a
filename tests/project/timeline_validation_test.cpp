/*
 * Checks which timelines are accepted and, for the others, which single error is reported. The
 * tables hold a builder and the expected text; run builds each manifest, validates it and compares
 * the outcome. Many refused cases start from base, which is valid, and change little, so the text
 * points at one rule. Cases with two faults fix the order: schemas, then tracks with their clips,
 * then the counts, the individual seams, and at last the rules about neighbouring main clips.
 * Moving a check can therefore fail a test even if the same timelines are still refused.
 */
#include "project/timeline.h"
#include "timeline_builders.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace timeline_test;
using model::ProjectManifest;

namespace {

struct TimelineCase {
    std::string name;
    // Called inside run, so a case gets a fresh manifest and cannot see the edits of another.
    std::function<ProjectManifest()> build;
    std::string expected; // "" when the timeline passes
};

// Main clips A (0, 120) and B (100, 200) joined by the one seam that validates between them, with
// a persistent clip on each outer track overlapping both.
ProjectManifest base()
{
    // A ends at 120 and B starts at 100, so the seam has to cover frames 100 to 119, a length of
    // 20.
    return manifest_of(
        timeline_of({main_clip("A", 0, 120), main_clip("B", 100, 200)}, {dissolve("AB", "A", "B", 100, 20)},
            {persistent_clip("bg", "background", 0, 400)}, {persistent_clip("fg", "foreground", 50, 10)}));
}

ProjectManifest with_main(std::vector<model::TimelineClip> main, std::vector<model::TimelineSeam> seams = {})
{
    return manifest_of(timeline_of(std::move(main), std::move(seams)));
}

// base has a timeline, so the dereference needs no check. Since the starting point is valid, an
// error in the result comes from the edit.
ProjectManifest edited(std::function<void(model::ProjectTimeline&)> edit)
{
    auto manifest = base();
    edit(*manifest.timeline);
    return manifest;
}

// In base, index 0 is A and index 1 is B. The reference points into the timeline being edited, so
// assigning through it changes the manifest under test.
model::TimelineClip& scene_track_clip(model::ProjectTimeline& timeline, size_t index)
{
    return timeline.tracks[1].clips[index];
}

void run(const std::vector<TimelineCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(project::validate_project_timeline(c.build())), c.expected);
    }
}

std::string repeat_text(std::string_view unit, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

} // namespace

// Length is counted in bytes, and a letter outside ASCII is refused. The case with an embedded
// zero byte passes an explicit length of 3; without it the string would end after the first letter
// and be the valid id a.
TEST(TimelineId, AcceptsOneTo128PathSafeBytesStartingWithALetterOrDigit)
{
    const std::vector<std::pair<std::string, bool>> cases {
        {"a", true},
        {"7", true},
        {"Scene-1.part_2", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {"", false},
        {"-a", false},
        {".a", false},
        {"_a", false},
        {"a b", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [id, valid] : cases)
        EXPECT_EQ(project::valid_timeline_id(id), valid) << id;
}

TEST(TimelineLayer, AcceptsExactlyTheThreeLowerCaseLayers)
{
    EXPECT_TRUE(project::valid_timeline_layer("background"));
    EXPECT_TRUE(project::valid_timeline_layer("scene"));
    EXPECT_TRUE(project::valid_timeline_layer("foreground"));
    EXPECT_FALSE(project::valid_timeline_layer("Scene"));
    EXPECT_FALSE(project::valid_timeline_layer("scene "));
    EXPECT_FALSE(project::valid_timeline_layer(""));
}

// Several cases sit exactly on a limit, such as an end at frame_max, a zOrder of plus or minus
// 2^53 - 1, and purposes of 500 bytes, whether 500 letters or 250 characters of two bytes. The
// refused values just past these limits are in the tests below.
TEST(TimelineValidation, AcceptsTheTimelinesThatFollowEveryRule)
{
    run({
        {"no timeline in a version-1 project",
            [] {
                // A timeline requires the newer project schema, but a manifest without one does
                // not.
                auto m = manifest_of(std::nullopt);
                m.schema = "kestrovan.project.v1";
                return m;
            },
            ""},
        {"three empty tracks", [] { return with_main({}); }, ""},
        {"persistent clips only",
            [] {
                // An empty scene track is allowed, and clips on different layers may share frames,
                // here 5 to 9.
                return manifest_of(timeline_of({}, {}, {persistent_clip("b1", "background", 0, 10)},
                    {persistent_clip("f1", "foreground", 5, 10)}));
            },
            ""},
        {"overlapping main clips with their dissolve and free persistent clips", base, ""},
        {"tracks stored foreground, background, scene",
            [] { return edited([](auto& t) {
                     // The right side copies the tracks into a new list before the assignment
                     // replaces the old one. A track is recognised by its layer, so its position
                     // does not matter.
                     t.tracks = {t.tracks[2], t.tracks[0], t.tracks[1]};
                 }); }, ""},
        {"a clip id of 128 bytes", [] { return with_main({main_clip(std::string(128, 'c'), 0, 10)}); }, ""},
        {"the last frame of the range", [] { return with_main({main_clip("A", frame_max - 1, 1)}); }, ""},
        {"both JavaScript-safe zOrder bounds",
            [] {
                return manifest_of(timeline_of({main_clip("A", 0, 10, safe_max)}, {},
                    {persistent_clip("low", "background", 0, 5, -safe_max)}));
            },
            ""},
        {"touching clips joined by a cut without purpose",
            [] {
                // Both clips meet at frame 100, which is also the start of the seam. A cut may
                // leave its purpose absent.
                return with_main(
                    {main_clip("A", 0, 100), main_clip("B", 100, 50)}, {cut("c", "A", "B", 100)});
            },
            ""},
        {"touching clips without a seam",
            [] {
                return with_main({main_clip("A", 0, 100), main_clip("B", 100, 50)});
            },
            ""},
        {"a gap without a seam",
            [] {
                return with_main({main_clip("A", 0, 100), main_clip("B", 130, 50)});
            },
            ""},
        {"a purpose of exactly 500 ASCII bytes",
            [] { return edited([](auto& t) { t.seams[0].purpose = std::string(500, 'p'); }); }, ""},
        {"a purpose of 250 two-byte characters",
            [] { return edited([](auto& t) { t.seams[0].purpose = repeat_text("\xc3\xa9", 250); }); }, ""},
        {"a wipe behaves as a dissolve", [] { return edited([](auto& t) { t.seams[0].kind = "wipe"; }); },
            ""},
        {"a cut with a real purpose",
            [] {
                auto seam = cut("c", "A", "B", 100);
                seam.purpose = "Hard turn";
                return with_main({main_clip("A", 0, 100), main_clip("B", 100, 50)}, {seam});
            },
            ""},
        {"two dissolves leaving room inside the middle clip",
            [] {
                // B covers frames 20 to 49. Its windows take 20 to 29 and 40 to 49, so 10 + 10
                // frames leave ten free in the middle.
                return with_main({main_clip("A", 0, 30), main_clip("B", 20, 30), main_clip("C", 40, 30)},
                    {dissolve("AB", "A", "B", 20, 10), dissolve("BC", "B", "C", 40, 10)});
            },
            ""},
        {"two dissolves filling the middle clip exactly",
            [] {
                // B lasts 80 frames and its windows take 40 + 40. Equality passes, so the sum has
                // to exceed the length of the clip before the windows count as overlapping.
                return with_main({main_clip("A", 0, 100), main_clip("B", 60, 80), main_clip("C", 100, 100)},
                    {dissolve("AB", "A", "B", 60, 40), dissolve("BC", "B", "C", 100, 40)});
            },
            ""},
        {"seams stored out of order",
            [] {
                // The validator does not require sorted seams, although append_timeline_clip sorts
                // them.
                return with_main({main_clip("A", 0, 100), main_clip("B", 100, 50), main_clip("C", 150, 10)},
                    {cut("c2", "B", "C", 150), cut("c1", "A", "B", 100)});
            },
            ""},
    });
}

// The project schema is compared first, then the timeline schema, then the tracks. An unknown
// schema is quoted with escapes: a quote, backslash, line feed or tab gets a backslash, while the
// control byte and the combining accent appear as hexadecimal code points.
TEST(TimelineValidation, RefusesWrongSchemasBeforeLookingAtTracks)
{
    run({
        {"a timeline in a version-1 project",
            [] {
                auto m = base();
                m.schema = "kestrovan.project.v1";
                return m;
            },
            "Timeline kestrovan.timeline.v1 is only supported by kestrovan.project.v2 projects."},
        {"the project schema is tested before the timeline schema",
            [] {
                auto m = edited([](auto& t) { t.schema = "nope"; });
                m.schema = "kestrovan.project.v1";
                return m;
            },
            "Timeline kestrovan.timeline.v1 is only supported by kestrovan.project.v2 projects."},
        {"another format's tag as timeline schema",
            [] { return edited([](auto& t) { t.schema = "kestrovan.project.v2"; }); },
            "Unsupported timeline schema \"kestrovan.project.v2\"; expected kestrovan.timeline.v1."},
        {"the timeline schema is shown in quoted form",
            [] { return edited([](auto& t) { t.schema = "v\"1\\\n\t\x01\xcc\x81"; }); },
            "Unsupported timeline schema \"v\\\"1\\\\\\n\\t\\u{1}\\u{301}\"; expected "
            "kestrovan.timeline.v1."},
        {"the timeline schema is tested before the track count",
            [] {
                return edited([](auto& t) {
                    t.schema = "";
                    t.tracks.pop_back();
                });
            },
            "Unsupported timeline schema \"\"; expected kestrovan.timeline.v1."},
    });
}

// The count is tested first. With exactly three tracks, each of a known layer not used before,
// every layer is present once, so a missing layer shows up as a wrong count, an unknown layer or a
// repeated one.
TEST(TimelineValidation, RefusesTracksThatAreNotOneOfEachLayer)
{
    const std::string count = "Timeline must contain exactly one background, scene, and foreground track.";
    run({
        {"two tracks", [] { return edited([](auto& t) { t.tracks.pop_back(); }); }, count},
        {"four tracks",
            [] { return edited([](auto& t) { t.tracks.push_back({.id = "extra", .layer = "scene"}); }); },
            count},
        {"an empty track id", [] { return edited([](auto& t) { t.tracks[1].id = ""; }); },
            "Timeline track id \"\" is invalid or duplicated."},
        {"a duplicated track id", [] { return edited([](auto& t) { t.tracks[2].id = "scene"; }); },
            "Timeline track id \"scene\" is invalid or duplicated."},
        {"two scene layers", [] { return edited([](auto& t) { t.tracks[2].layer = "scene"; }); },
            "Timeline layer \"scene\" is invalid or duplicated."},
        {"a capitalised layer", [] { return edited([](auto& t) { t.tracks[2].layer = "Foreground"; }); },
            "Timeline layer \"Foreground\" is invalid or duplicated."},
        {"the id of a track is tested before its layer",
            [] {
                return edited([](auto& t) {
                    t.tracks[0].id = "a b";
                    t.tracks[0].layer = "x";
                });
            },
            "Timeline track id \"a b\" is invalid or duplicated."},
        {"a bad clip on an earlier track comes before a bad later track",
            [] {
                // The clips of a track are checked before the next track is looked at, so the zero
                // duration on track 0 is found before the second scene layer on track 2.
                return edited([](auto& t) {
                    t.tracks[0].clips[0].duration_frames = 0;
                    t.tracks[2].layer = "scene";
                });
            },
            "Timeline clip bg has an invalid frame range."},
    });
}

// The cases with two faults fix id before scene, scene before layer, layer before role and frame
// range before zOrder. A clip id has to be unique across all tracks, not just its own. A tab in an
// id is escaped in the message, while a composed accented letter is shown as it is.
TEST(TimelineValidation, RefusesClipsInTheOrderOfTheClipRules)
{
    run({
        {"a clip id of 129 bytes", [] { return with_main({main_clip(std::string(129, 'c'), 0, 10)}); },
            "Timeline clip id \"" + std::string(129, 'c') + "\" is invalid or duplicated."},
        {"a clip id starting with a dash", [] { return with_main({main_clip("-a", 0, 10)}); },
            "Timeline clip id \"-a\" is invalid or duplicated."},
        {"a clip id with a slash", [] { return with_main({main_clip("a/b", 0, 10)}); },
            "Timeline clip id \"a/b\" is invalid or duplicated."},
        {"a clip id with an accented letter stands unescaped",
            [] { return with_main({main_clip("caf\xc3\xa9", 0, 10)}); },
            "Timeline clip id \"caf\xc3\xa9\" is invalid or duplicated."},
        {"a clip id with a tab is escaped", [] { return with_main({main_clip("a\tb", 0, 10)}); },
            "Timeline clip id \"a\\tb\" is invalid or duplicated."},
        {"the same clip id on two tracks",
            [] { return edited([](auto& t) { t.tracks[2].clips[0].id = "A"; }); },
            "Timeline clip id \"A\" is invalid or duplicated."},
        {"a clip of a scene not in the project",
            [] { return edited([](auto& t) { scene_track_clip(t, 1).scene_id = "gone scene"; }); },
            "Timeline clip B references missing scene gone scene."},
        {"any clip in a project without scenes",
            [] {
                // Clips are visited from track 0 on, so the background clip bg, which shows s2, is
                // the first to miss its scene.
                auto m = base();
                m.scenes.clear();
                return m;
            },
            "Timeline clip bg references missing scene s2."},
        {"a scene clip on the background track",
            [] { return edited([](auto& t) { t.tracks[0].clips[0].layer = "scene"; }); },
            "Timeline clip bg layer must match its track."},
        {"a persistent role on the scene track",
            [] { return edited([](auto& t) { scene_track_clip(t, 0).role = "persistent"; }); },
            "Timeline clip A has an invalid \"scene\"/\"persistent\" layer-role pair."},
        {"a scene role on the foreground track",
            [] { return edited([](auto& t) { t.tracks[2].clips[0].role = "scene"; }); },
            "Timeline clip fg has an invalid \"foreground\"/\"scene\" layer-role pair."},
        {"a zero duration", [] { return with_main({main_clip("A", 0, 0)}); },
            "Timeline clip A has an invalid frame range."},
        {"an end past the 32-bit range", [] { return with_main({main_clip("A", frame_max, 1)}); },
            "Timeline clip A has an invalid frame range."},
        {"a zOrder of 2^53", [] { return with_main({main_clip("A", 0, 10, safe_max + 1)}); },
            "Timeline clip A zOrder must be a JavaScript-safe integer."},
        {"a zOrder of -2^53", [] { return with_main({main_clip("A", 0, 10, -safe_max - 1)}); },
            "Timeline clip A zOrder must be a JavaScript-safe integer."},
        {"an invalid id is reported before a missing scene",
            [] {
                auto clip = main_clip("a b", 0, 10);
                clip.scene_id = "gone";
                return with_main({clip});
            },
            "Timeline clip id \"a b\" is invalid or duplicated."},
        {"a missing scene is reported before a layer mismatch",
            [] {
                return edited([](auto& t) {
                    t.tracks[0].clips[0].scene_id = "gone";
                    t.tracks[0].clips[0].layer = "scene";
                });
            },
            "Timeline clip bg references missing scene gone."},
        {"a layer mismatch is reported before a bad role",
            [] {
                return edited([](auto& t) {
                    t.tracks[0].clips[0].layer = "foreground";
                    t.tracks[0].clips[0].role = "scene";
                });
            },
            "Timeline clip bg layer must match its track."},
        {"a bad frame range is reported before a bad zOrder",
            [] { return with_main({main_clip("A", 0, 0, safe_max + 1)}); },
            "Timeline clip A has an invalid frame range."},
        {"clips of one track are tested in stored order",
            [] {
                // Z is stored first and is reported first, although A has the lower id and a fault
                // of its own.
                return with_main({main_clip("Z", 0, 0), main_clip("A", 0, 10, safe_max + 1)});
            },
            "Timeline clip Z has an invalid frame range."},
    });
}

// The two limits sit at different points. The clip count is tested after the individual clips, so
// a bad clip hides it; the seam count is tested before the individual seams, so it hides a bad
// seam.
TEST(TimelineValidation, CountsClipsOnlyAfterEveryClipPassedAndSeamsBeforeTestingThem)
{
    // Persistent clips may share frames, so the same range can repeat without seams and only the
    // count is at stake. Ids run from b0, which makes b1024 the last of 1,025 clips.
    const auto many_clips = [](size_t count) {
        std::vector<model::TimelineClip> background;
        for (size_t i = 0; i < count; ++i)
            background.push_back(persistent_clip("b" + std::to_string(i), "background", 0, 10));
        return manifest_of(timeline_of({}, {}, std::move(background)));
    };
    EXPECT_EQ(outcome(project::validate_project_timeline(many_clips(1024))), "");
    EXPECT_EQ(outcome(project::validate_project_timeline(many_clips(1025))),
        "A timeline cannot contain more than 1,024 clips.");

    auto oversized_with_bad_last = many_clips(1025);
    oversized_with_bad_last.timeline->tracks[0].clips.back().duration_frames = 0;
    EXPECT_EQ(outcome(project::validate_project_timeline(oversized_with_bad_last)),
        "Timeline clip b1024 has an invalid frame range.");

    // Clips spread over all three tracks count together.
    auto spread = many_clips(1000);
    // 1,000 background and 25 foreground clips make 1,025, one too many, with neither track over
    // the limit alone.
    for (int i = 0; i < 25; ++i)
        spread.timeline->tracks[2].clips.push_back(
            persistent_clip("f" + std::to_string(i), "foreground", 0, 1));
    EXPECT_EQ(outcome(project::validate_project_timeline(spread)),
        "A timeline cannot contain more than 1,024 clips.");

    // Every one of these seams is broken; the limit is still what is reported.
    auto seams = with_main({});
    seams.timeline->seams.assign(513, cut("", "x", "y", 0));
    EXPECT_EQ(
        outcome(project::validate_project_timeline(seams)), "A timeline cannot contain more than 512 seams.");
    // At 512 seams the limit is met, and the empty id of the first seam surfaces.
    seams.timeline->seams.pop_back();
    EXPECT_EQ(outcome(project::validate_project_timeline(seams)),
        "Timeline seam id \"\" is invalid or duplicated.");
}

// Some cases break a second rule as well and so fix the order. The repeated seam also repeats its
// pair, so the id comes before the pair. The seam from A to A also misses the overlap, so the pair
// comes before the position. The window that starts at frame_max also lies outside both clips, so
// the range comes before the handles.
TEST(TimelineValidation, RefusesSeamsInTheOrderOfTheSeamRules)
{
    // One text covers a non-cut seam that is too short and one whose purpose is absent, blank or
    // too long. The limit counts bytes: 251 characters of two bytes are 502 and fail.
    const std::string non_cut
        = "Non-cut seam AB requires at least two frames and a narrative purpose of at most 500 characters.";
    // A and B meet at 100, so a cut there is well placed and only the property changed by the case
    // can fail.
    const auto touching = [](model::TimelineSeam seam) {
        return with_main({main_clip("A", 0, 100), main_clip("B", 100, 50)}, {std::move(seam)});
    };
    run({
        {"an invalid seam id", [] { return edited([](auto& t) { t.seams[0].id = "a b"; }); },
            "Timeline seam id \"a b\" is invalid or duplicated."},
        {"a duplicated seam id", [] { return edited([](auto& t) { t.seams.push_back(t.seams[0]); }); },
            "Timeline seam id \"AB\" is invalid or duplicated."},
        {"a cut of one frame",
            [&] {
                auto seam = cut("c", "A", "B", 100);
                seam.duration_frames = 1;
                return touching(seam);
            },
            "Hard-cut seam c must have zero duration."},
        {"a dissolve of one frame", [] { return edited([](auto& t) { t.seams[0].duration_frames = 1; }); },
            non_cut},
        {"a dissolve without purpose", [] { return edited([](auto& t) { t.seams[0].purpose.reset(); }); },
            non_cut},
        {"a dissolve whose purpose is three spaces",
            [] { return edited([](auto& t) { t.seams[0].purpose = "   "; }); }, non_cut},
        {"a dissolve whose purpose is 501 bytes",
            [] { return edited([](auto& t) { t.seams[0].purpose = std::string(501, 'p'); }); }, non_cut},
        {"a dissolve whose purpose is 251 two-byte characters",
            [] { return edited([](auto& t) { t.seams[0].purpose = repeat_text("\xc3\xa9", 251); }); },
            non_cut},
        {"a dissolve spelt with a capital letter",
            [] { return edited([](auto& t) { t.seams[0].kind = "Dissolve"; }); },
            "Timeline seam AB has unsupported kind \"Dissolve\"."},
        {"a cut whose purpose is three spaces",
            [&] {
                // A blank purpose is not treated as an absent one, which a cut may have.
                auto seam = cut("c", "A", "B", 100);
                seam.purpose = "   ";
                return touching(seam);
            },
            "Timeline seam c has an invalid narrative purpose."},
        {"a cut whose purpose is empty",
            [&] {
                auto seam = cut("c", "A", "B", 100);
                seam.purpose = "";
                return touching(seam);
            },
            "Timeline seam c has an invalid narrative purpose."},
        {"a cut whose purpose is 501 bytes",
            [&] {
                auto seam = cut("c", "A", "B", 100);
                seam.purpose = std::string(501, 'p');
                return touching(seam);
            },
            "Timeline seam c has an invalid narrative purpose."},
        {"a missing outgoing clip is named before a missing incoming clip",
            [] {
                return edited([](auto& t) {
                    t.seams[0].outgoing_clip_id = "gone";
                    t.seams[0].incoming_clip_id = "lost";
                });
            },
            "Timeline seam AB references missing outgoing clip gone."},
        {"a missing incoming clip",
            [] { return edited([](auto& t) { t.seams[0].incoming_clip_id = "lost"; }); },
            "Timeline seam AB references missing incoming clip lost."},
        {"clips are looked up on every track, then must be main clips",
            [] { return edited([](auto& t) { t.seams[0].incoming_clip_id = "fg"; }); },
            "Timeline seam AB must connect main scene clips."},
        {"a seam from a clip to itself",
            [] { return edited([](auto& t) { t.seams[0].incoming_clip_id = "A"; }); },
            "Timeline seam AB connects an invalid or duplicate pair."},
        {"a second seam with the same pair",
            [] {
                return edited([](auto& t) {
                    auto again = t.seams[0];
                    // The copy needs its own id, because otherwise the duplicated id would be
                    // reported before the pair.
                    again.id = "AB2";
                    t.seams.push_back(again);
                });
            },
            "Timeline seam AB2 connects an invalid or duplicate pair."},
        {"a window that ends past the 32-bit range",
            [] {
                return edited([](auto& t) {
                    t.seams[0].start_frame = frame_max;
                    // Two frames is the shortest non-cut length, so the length rule passes and the
                    // end, frame_max + 2, is what overflows.
                    t.seams[0].duration_frames = 2;
                });
            },
            "Timeline seam AB exceeds the supported frame range."},
        {"a cut between overlapping clips",
            [] {
                // The cut is at the start of B, but A ends at 120; both boundaries have to equal
                // the start of the seam. In the next case it meets the end of A, but B starts only
                // at 130.
                return with_main(
                    {main_clip("A", 0, 120), main_clip("B", 100, 200)}, {cut("c", "A", "B", 100)});
            },
            "Hard-cut seam c must equal the outgoing end and incoming start."},
        {"a cut across a gap",
            [] {
                return with_main(
                    {main_clip("A", 0, 100), main_clip("B", 130, 50)}, {cut("c", "A", "B", 100)});
            },
            "Hard-cut seam c must equal the outgoing end and incoming start."},
        {"a dissolve shorter than the overlap",
            [] { return edited([](auto& t) { t.seams[0].duration_frames = 10; }); },
            "Timeline seam AB must own the complete main-scene overlap: incoming start must equal seam start "
            "and "
            "outgoing end must equal seam end."},
        {"a dissolve starting before the incoming clip fails on handles first",
            [] {
                // The window from 90 to 119 ends with A but begins ten frames before B does. The
                // incoming start also differs from the seam start, yet the handle rule comes
                // first.
                return edited([](auto& t) {
                    t.seams[0].start_frame = 90;
                    t.seams[0].duration_frames = 30;
                });
            },
            "Timeline seam AB does not have enough handles in both main clips."},
        {"a dissolve running past the outgoing clip",
            [] { return edited([](auto& t) { t.seams[0].duration_frames = 21; }); },
            "Timeline seam AB does not have enough handles in both main clips."},
        {"the reverse dissolve has handles but does not own the overlap",
            [] {
                // The window from 100 to 119 lies inside both clips, so the handle rule passes.
                // The incoming clip is now A, which starts at 0 rather than 100, so the ownership
                // rule refuses the seam.
                return edited([](auto& t) {
                    t.seams[0].outgoing_clip_id = "B";
                    t.seams[0].incoming_clip_id = "A";
                });
            },
            "Timeline seam AB must own the complete main-scene overlap: incoming start must equal seam start "
            "and "
            "outgoing end must equal seam end."},
        {"seams are tested in stored order",
            [] {
                return edited([](auto& t) {
                    // The insertion moves AB to index 1, where its unknown kind is a fault as
                    // well, but the new seam at index 0 is tested first.
                    t.seams.insert(t.seams.begin(), cut("first", "A", "gone", 0));
                    t.seams[1].kind = "fade";
                });
            },
            "Timeline seam first references missing incoming clip gone."},
    });
}

// Inside one main clip, the incoming and outgoing windows together may be at most as long as the
// clip. Otherwise some of its frames would belong to two transitions at once.
TEST(TimelineValidation, RefusesTransitionWindowsThatOverlapInsideOneMainClip)
{
    run({
        {"windows of 10 and 15 frames inside a clip of 20",
            [] {
                // B covers frames 20 to 39. The window from A takes 20 to 29 and the one to C
                // takes 25 to 39, so 10 + 15 = 25 frames do not fit in 20.
                return with_main({main_clip("A", 0, 30), main_clip("B", 20, 20), main_clip("C", 25, 30)},
                    {dissolve("AB", "A", "B", 20, 10), dissolve("BC", "B", "C", 25, 15)});
            },
            "Adjacent transition windows overlap inside main clip B."},
        // Only the first non-cut seam on each side counts: with B→C first, B's windows are 10 + 15;
        // with B→D first they are 10 + 10, and the later C/D overlap is what fails.
        {"the first outgoing seam in stored order is counted",
            [] {
                // C and D overlap here too, in frames 30 to 54, but the window rule runs before
                // the rule about neighbours.
                return with_main({main_clip("A", 0, 30), main_clip("B", 20, 20), main_clip("C", 25, 30),
                                     main_clip("D", 30, 30)},
                    {dissolve("AB", "A", "B", 20, 10), dissolve("BC", "B", "C", 25, 15),
                        dissolve("BD", "B", "D", 30, 10)});
            },
            "Adjacent transition windows overlap inside main clip B."},
        {"a later outgoing seam is not counted",
            [] {
                // With BD stored before BC, the sum is 10 + 10 = 20 and just fits B. The check
                // then moves on to neighbours in start order and stops at C and D. A and C also
                // share frames 25 to 29, but B sorts between them and they are not the pair
                // reported.
                return with_main({main_clip("A", 0, 30), main_clip("B", 20, 20), main_clip("C", 25, 30),
                                     main_clip("D", 30, 30)},
                    {dissolve("AB", "A", "B", 20, 10), dissolve("BD", "B", "D", 30, 10),
                        dissolve("BC", "B", "C", 25, 15)});
            },
            "Overlapping main clips C and D require a non-cut seam."},
    });
}

// Main clips are ordered by start, then zOrder, then id, and neighbours in that order are
// compared. An overlap message names the two clips in the same order, which is how the cases with
// equal starts make the sorting visible.
TEST(TimelineValidation, RequiresNonCutSeamsForOverlapsAndSeamsOnlyBetweenNeighbours)
{
    run({
        {"overlapping main clips without a seam",
            [] {
                return with_main({main_clip("A", 0, 120), main_clip("B", 100, 200)});
            },
            "Overlapping main clips A and B require a non-cut seam."},
        {"a cut skipping a main clip",
            [] {
                // The cut itself is well placed, since A ends at 100 and C starts there. B starts
                // at 60 and sorts between them, so A and C are not neighbours. The two dissolves
                // cover the overlaps with B, which leaves the cut as the only fault.
                return with_main({main_clip("A", 0, 100), main_clip("B", 60, 80), main_clip("C", 100, 100)},
                    {dissolve("AB", "A", "B", 60, 40), dissolve("BC", "B", "C", 100, 40),
                        cut("AC", "A", "C", 100)});
            },
            "Timeline seams may only connect adjacent main scene clips."},
        {"overlap is reported before a seam between non-neighbours",
            [] {
                return with_main({main_clip("A", 0, 100), main_clip("B", 60, 80), main_clip("C", 100, 100)},
                    {dissolve("BC", "B", "C", 100, 40), cut("AC", "A", "C", 100)});
            },
            "Overlapping main clips A and B require a non-cut seam."},
        // Equal starts order by zOrder (absent as 0), then by id bytes with a prefix first.
        {"a negative zOrder sorts before an absent one",
            [] {
                // zz comes first with -1 against the 0 assumed for aa, although its id is greater
                // and it is stored last.
                return with_main({main_clip("aa", 0, 10), main_clip("zz", 0, 10, -1)});
            },
            "Overlapping main clips zz and aa require a non-cut seam."},
        {"an absent zOrder sorts before a positive one",
            [] {
                return with_main({main_clip("aa", 0, 10, 1), main_clip("zz", 0, 10)});
            },
            "Overlapping main clips zz and aa require a non-cut seam."},
        {"equal zOrder falls back to the id bytes",
            [] {
                // Uppercase B is byte 66 and lowercase a is byte 97, so B comes first, unlike in
                // alphabetical order.
                return with_main({main_clip("a", 0, 10), main_clip("B", 0, 10)});
            },
            "Overlapping main clips B and a require a non-cut seam."},
        {"a prefix sorts before the longer id",
            [] {
                // An explicit 0 and an absent zOrder are equal, which leaves the ids to decide.
                return with_main({main_clip("ab", 0, 10, 0), main_clip("abc", 0, 10)});
            },
            "Overlapping main clips ab and abc require a non-cut seam."},
    });
}
