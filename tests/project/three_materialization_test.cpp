/*
 * Checks the steps that turn a solver's answer into a stored 3D scene document: building the
 * request, normalizing the duration and canvas, turning keyframes into timeline tracks, merging
 * those tracks, assembling the document and stamping it. The early tests take each step alone, and
 * the MaterializedThreeDocument tests run them together through one context. Results are mostly
 * compared as compact JSON text, so the order of members and the difference between 90 and 90.0
 * count as much as the values.
 */
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/three_materialization.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace project;

namespace {

// Default canvas of these tests. Its aspect ratio is optional, and having it set here is why
// normalized canvases gain an "aspectRatio" member.
const ThreeCanvas full_hd {1920, 1080, std::string("16:9")};

json::Object object_of(std::string_view text)
{
    return json::parse(text).value().as_object();
}

// The rate is fixed at 30 frames per second, so the expected frame counts below are seconds times
// 30. Normalizing changes the scene in place, hence the local copy.
std::string normalized(
    std::string_view scene_text, std::optional<double> sent, const ThreeCanvas& canvas = full_hd)
{
    json::Object scene = object_of(scene_text);
    normalize_three_solver_timing(scene, canvas, 30, sent);
    return json::to_compact(json::Value(std::move(scene)));
}

// Metadata is added to the text only if the scene has it, so an expected value such as "31.0" also
// proves that no conversion note was written.
std::string dur_and_metadata(std::string_view scene_text, std::optional<double> sent)
{
    const json::Value scene = json::parse(normalized(scene_text, sent)).value();
    std::string out = json::to_compact(*scene.find("dur"));
    if (const json::Value* metadata = scene.find("metadata")) out += " " + json::to_compact(*metadata);
    return out;
}

std::string tracks_of(std::string_view keyframes_text)
{
    const json::Value keyframes = json::parse(keyframes_text).value();
    return json::to_compact(json::Value(generated_three_timeline_tracks(&keyframes)));
}

} // namespace

// A positive duration of up to 30 that differs from the sent one is taken as seconds: 10.51 * 30 =
// 315.3, stored as 315.0. The boundary lies between 30, which becomes 900 frames, and 31, which
// stays 31. Frame counts are rounded, so 149.5 gives 150.0, and zero or negative ones are raised
// to 1. With 150 sent, a missing or text duration gives 150.0.
TEST(NormalizeThreeSolverTiming, ReadsAChangedShortDurationAsSecondsAndAnythingElseAsFrames)
{
    // Shared by the rows with 5 and 5.0, because rawDur is written as a decimal however the solver
    // spelled the number.
    const std::string note5 = R"({"timingNormalized":{"from":"seconds","fps":30,"rawDur":5.0}})";
    const struct {
        std::string scene;
        // Frame count given to the solver, or nullopt when it is unknown. Comparing with it is
        // what tells a scene of 12 frames from one of 12 seconds.
        std::optional<double> sent;
        std::string expected;
    } cases[] = {
        {R"({"dur":5})", 150, "150.0 " + note5},
        {R"({"dur":5.0})", 150, "150.0 " + note5},
        {R"({"dur":30})", 150, R"(900.0 {"timingNormalized":{"from":"seconds","fps":30,"rawDur":30.0}})"},
        {R"({"dur":10.51})", 150, R"(315.0 {"timingNormalized":{"from":"seconds","fps":30,"rawDur":10.51}})"},
        {R"({"dur":31})", 150, "31.0"},
        {R"({"dur":149.5})", 150, "150.0"},
        {R"({"dur":0})", 150, "1.0"},
        {R"({"dur":-4})", 150, "1.0"},
        {R"({})", 150, "150.0"},
        {R"({"dur":"5"})", 150, "150.0"},
        // The frame count the core sent comes back unchanged: a short scene stays short.
        {R"({"dur":12})", 12, "12.0"},
        {R"({"dur":12.0})", 12, "12.0"},
        {R"({"dur":1})", 1, "1.0"},
        {R"({"dur":30})", 30, "30.0"},
        // Changed by the solver, it is seconds again.
        {R"({"dur":6})", 12, R"(180.0 {"timingNormalized":{"from":"seconds","fps":30,"rawDur":6.0}})"},
        // Without the sent value every short duration is seconds.
        {R"({"dur":12})", std::nullopt,
            R"(360.0 {"timingNormalized":{"from":"seconds","fps":30,"rawDur":12.0}})"},
        // The note joins existing metadata, and is skipped when metadata is not an object.
        {R"({"dur":5,"metadata":{"a":1}})", 150,
            R"(150.0 {"a":1,"timingNormalized":{"from":"seconds","fps":30,"rawDur":5.0}})"},
        {R"({"dur":5,"metadata":"text"})", 150, R"(150.0 "text")"},
    };
    // The scene text is printed on failure because the rows share one assertion, and EXPECT lets
    // the remaining rows run.
    for (const auto& c : cases)
        EXPECT_EQ(dur_and_metadata(c.scene, c.sent), c.expected) << c.scene;
}

TEST(NormalizeThreeSolverTiming, SetsTheDocumentMembersInPlaceOrAtTheEnd)
{
    // The solver's "type" is overwritten but keeps its place before "objects", while the missing
    // members are appended in a fixed order.
    EXPECT_EQ(normalized(R"({"dur":5,"type":"x","objects":[]})", 150),
        R"({"dur":150.0,"type":"three_scene","objects":[],"schema":"kestrovan.three-motion.v1",)"
        R"("compositeLayer":"underlay","canvas":{"width":1920,"height":1080,"fps":30,"aspectRatio":"16:9"},)"
        R"("metadata":{"timingNormalized":{"from":"seconds","fps":30,"rawDur":5.0}}})");
    // An existing compositeLayer is respected, whereas an old schema is replaced. A canvas that is
    // not an object is rebuilt from the project's, without aspectRatio since this canvas has none.
    // The duration equals the sent 90, so no metadata appears.
    EXPECT_EQ(normalized(R"({"compositeLayer":"foreground","schema":"old","dur":90,"canvas":5})", 90,
                  ThreeCanvas {640, 480, std::nullopt}),
        R"({"compositeLayer":"foreground","schema":"kestrovan.three-motion.v1","dur":90.0,)"
        R"("canvas":{"width":640,"height":480,"fps":30},"type":"three_scene"})");
}

TEST(NormalizeThreeSolverTiming, KeepsTheSolversCanvasMembersAndItsAspectRatio)
{
    // Size and rate belong to the project, so 60 fps becomes 30 and the missing width and height
    // are added. The solver's 4:3 wins over the project's 16:9, and unknown members such as
    // background survive.
    EXPECT_EQ(normalized(R"({"dur":60,"canvas":{"background":"#000","fps":60,"aspectRatio":"4:3"}})", 60),
        R"({"dur":60.0,"canvas":{"background":"#000","fps":30,"aspectRatio":"4:3","width":1920,"height":1080},)"
        R"("schema":"kestrovan.three-motion.v1","type":"three_scene","compositeLayer":"underlay"})");
}

// Frames 10, 0, 10 come out as 0, 10, 10. Both keyframes at frame 10 are kept in their input
// order, x 1 before x 2, which an unstable sort could swap.
TEST(GeneratedThreeTimelineTracks, GroupsKeyframesByObjectAndPropertyAndSortsThemStably)
{
    EXPECT_EQ(tracks_of(R"([
        {"objectId":"box","frame":10,"transform":{"position":{"x":1}}},
        {"objectId":"box","frame":0,"transform":{"position":{"x":0}}},
        {"objectId":"box","frame":10,"transform":{"position":{"x":2}}}])"),
        R"([{"id":"box-transform-position-three-agent","target":"box","property":"transform.position",)"
        R"("interpolation":"linear","keyframes":[{"frame":0.0,"value":{"x":0}},{"frame":10.0,"value":{"x":1}},)"
        R"({"frame":10.0,"value":{"x":2}}]}])");
}

// Frame -3 is raised to 0 and 2.5 is rounded to 3. A plain "value" counts as a position, so it
// joins the track started by transform.position. Null values add nothing, which leaves object "c"
// without a track. In the track id the property's dot and space become dashes, while "property"
// keeps the original "material.base color".
TEST(GeneratedThreeTimelineTracks, ReadsTransformMaterialAndPlainValues)
{
    EXPECT_EQ(tracks_of(R"([
        {"objectId":"a.b","frame":-3,"transform":{"scale":2,"position":[0,1,0]},"material":{"base color":"red"}},
        {"objectId":"a.b","frame":2.5,"value":[1,1,1],"transform":{"rotation":null}},
        {"objectId":"c","frame":1,"value":null}])"),
        R"([{"id":"a.b-transform-position-three-agent","target":"a.b","property":"transform.position",)"
        R"("interpolation":"linear","keyframes":[{"frame":0.0,"value":[0,1,0]},{"frame":3.0,"value":[1,1,1]}]},)"
        R"({"id":"a.b-transform-scale-three-agent","target":"a.b","property":"transform.scale",)"
        R"("interpolation":"linear","keyframes":[{"frame":0.0,"value":2}]},)"
        R"({"id":"a.b-material-base-color-three-agent","target":"a.b","property":"material.base color",)"
        R"("interpolation":"linear","keyframes":[{"frame":0.0,"value":"red"}]}])");
}

// Unusable entries are dropped without an error, and a frame given as the text "1" is not
// converted to a number.
TEST(GeneratedThreeTimelineTracks, SkipsKeyframesWithoutATextIdOrANumericFrame)
{
    EXPECT_EQ(tracks_of(R"([1, null, {"frame":1,"value":1}, {"objectId":5,"frame":1,"value":1},
        {"objectId":"a","frame":"1","value":1}, {"objectId":"a","value":1}])"),
        "[]");
    // A null pointer stands for absent keyframes and gives an empty list, as does a value that is
    // not an array.
    EXPECT_EQ(json::to_compact(json::Value(generated_three_timeline_tracks(nullptr))), "[]");
    const json::Value not_a_list = json::Object {{"objectId", "a"}};
    EXPECT_TRUE(generated_three_timeline_tracks(&not_a_list).empty());
}

TEST(MergeGeneratedThreeTracks, ReplacesTracksWithTheSameIdSoRepeatsDoNotPileUp)
{
    const json::Value keyframes = json::parse(R"([{"objectId":"box","frame":0,"value":[0,0,0]}])").value();
    json::Object scene = object_of(R"({"timeline":[{"id":"user-track"}]})");
    // Track ids are built from the object and property alone, so each round produces the same id
    // and replaces the earlier track. After three rounds the timeline still holds two entries.
    for (int round = 0; round < 3; ++round)
        ASSERT_TRUE(merge_generated_three_tracks(scene, generated_three_timeline_tracks(&keyframes)));
    EXPECT_EQ(json::to_compact(*scene.find("timeline")),
        R"([{"id":"user-track"},{"id":"box-transform-position-three-agent","target":"box",)"
        R"("property":"transform.position","interpolation":"linear","keyframes":[{"frame":0.0,"value":[0,0,0]}]}])");

    // Replacement is of the whole track: the old keyframe at frame 0 disappears instead of being
    // combined with the new one at frame 5.
    const json::Value moved = json::parse(R"([{"objectId":"box","frame":5,"value":[1,0,0]}])").value();
    ASSERT_TRUE(merge_generated_three_tracks(scene, generated_three_timeline_tracks(&moved)));
    // Fetched after the merge because it refers into the scene's own array, which another merge
    // may change.
    const json::Array& timeline = scene.find("timeline")->as_array();
    ASSERT_EQ(timeline.size(), 2u);
    EXPECT_EQ(json::to_compact(*timeline[1].find("keyframes")), R"([{"frame":5.0,"value":[1,0,0]}])");
}

TEST(MergeGeneratedThreeTracks, LeavesTheTimelineAloneWithoutTracksAndRefusesANonArray)
{
    json::Object scene = object_of(R"({"a":1})");
    // Merging nothing succeeds and must not leave an empty timeline behind.
    ASSERT_TRUE(merge_generated_three_tracks(scene, {}));
    EXPECT_FALSE(scene.contains("timeline"));

    const json::Value keyframes = json::parse(R"([{"objectId":"box","frame":0,"value":1}])").value();
    ASSERT_TRUE(merge_generated_three_tracks(scene, generated_three_timeline_tracks(&keyframes)));
    EXPECT_EQ(scene.find("timeline")->as_array().size(), 1u);

    // An existing timeline of the wrong type is reported as an error rather than overwritten with
    // the new tracks.
    json::Object broken = object_of(R"({"timeline":{}})");
    EXPECT_EQ(merge_generated_three_tracks(broken, generated_three_timeline_tracks(&keyframes)).error(),
        "The materialized Three timeline must be an array.");
}

namespace {

// The id "orbit" reappears as sceneId and in codePath, and the code text is what codeHash is
// computed from. A null previous means there is no earlier document.
ThreeMaterializationContext context_with(const json::Value* previous)
{
    return {"orbit", "async () => ({})\n", previous, full_hd, 30};
}

} // namespace

TEST(ThreeMaterializeRequest, CopiesTheDocumentWithItsStartFrameAndTheProjectCanvas)
{
    const json::Value previous = json::parse(R"({"dur":90,"st":1,"objects":[]})").value();
    // The start frame 120 replaces the old st of 1 in place, while dur stays 90 and is not
    // rewritten as 90.0. The request's canvas leaves out the aspect ratio even though the context
    // has one.
    const auto request = three_materialize_request(context_with(&previous), 120);
    EXPECT_EQ(request.code, "async () => ({})\n");
    EXPECT_EQ(json::to_compact(request.scene), R"({"dur":90,"st":120,"objects":[]})");
    EXPECT_EQ(json::to_compact(request.canvas), R"({"width":1920,"height":1080,"fps":30})");
}

TEST(MaterializedThreeDocument, BuildsTheStoredDocumentFromTheWorkersResult)
{
    const json::Value previous = json::parse(R"({"dur":90,"sceneCode":{"assets":["a.png"]}})").value();
    // The worker's own sceneCode is an object, so it is used and the previous assets are not mixed
    // in. Its version "old" is kept, but entryFunction is overwritten. Warnings are stored as a
    // count, and logs are dropped.
    const json::Value result = json::parse(R"({"version":"three-layout-code-v1","mode":"layout",
        "scene":{"st":120,"dur":90,"objects":[{"id":"box"}],"sceneCode":{"code":"x","version":"old","entryFunction":"f"}},
        "keyframes":[{"objectId":"box","frame":5,"value":[1,2,3]}],"diagnostics":{"errors":[]},"warnings":["w"],
        "logs":["not stored"]})")
                                   .value();
    // Normalizing appends canvas last, before st is removed, which is why canvas ends up first.
    // Timeline and metadata are added after that and so stay at the end.
    auto document = materialized_three_document(result, context_with(&previous));
    ASSERT_TRUE(document) << document.error();
    // Removing "st" and the descriptor's "code" moves the last member into the freed place.
    EXPECT_EQ(json::to_compact(*document),
        R"({"canvas":{"width":1920,"height":1080,"fps":30,"aspectRatio":"16:9"},"dur":90.0,"objects":[{"id":"box"}],)"
        R"("sceneCode":{"engine":"threejs","version":"old","entryFunction":"buildThreeScene","sceneId":"orbit",)"
        R"("codePath":"code/orbit.js","codeHash":")"
            + three_materializer::code_hash("async () => ({})\n")
            + R"("},"schema":"kestrovan.three-motion.v1","type":"three_scene","compositeLayer":"underlay",)"
              R"("timeline":[{"id":"box-transform-position-three-agent","target":"box","property":"transform.position",)"
              R"("interpolation":"linear","keyframes":[{"frame":5.0,"value":[1,2,3]}]}],)"
              R"("metadata":{"engine":"three-scene-v1","threeAgent":{"version":"three-layout-code-v1","mode":"layout",)"
              R"("diagnostics":{"errors":[]},"warningCount":1,"keyframeCount":1}}})");
}

TEST(MaterializedThreeDocument, FallsBackToThePreviousCodeDescriptorAndDefaultNotes)
{
    const json::Value previous = json::parse(R"({"dur":90,"sceneCode":{"assets":[]}})").value();
    // A sceneCode that is text cannot serve as a descriptor, so the previous document's is taken,
    // shown by its empty assets list. Without keyframes no timeline is created.
    const json::Value result = json::parse(R"({"scene":{"dur":90,"sceneCode":"text"}})").value();
    const json::Value document = materialized_three_document(result, context_with(&previous)).value();
    EXPECT_EQ(json::to_compact(*document.find("sceneCode")->find("assets")), "[]");
    EXPECT_EQ(json::to_compact(*document.find("metadata")->find("threeAgent")),
        R"({"version":"three-layout-code-v1","mode":"layout","diagnostics":{},"warningCount":0,"keyframeCount":0})");
    EXPECT_FALSE(document.find("timeline"));
}

TEST(MaterializedThreeDocument, RefusesResultsItCannotStore)
{
    const json::Value keyframes = json::parse(R"([{"objectId":"b","frame":0,"value":1}])").value();
    // Used as the previous document for a scene without sceneCode: the fallback finds text there
    // too, so no usable descriptor is left and the result is refused.
    const json::Value text_code = json::parse(R"({"dur":90,"sceneCode":"text"})").value();
    const struct {
        std::string result;
        const json::Value* previous;
        std::string error;
    } cases[] = {
        {R"({})", nullptr, "Three materializer returned no declarative scene."},
        {R"({"scene":[1]})", nullptr, "Three materializer returned no declarative scene."},
        {R"({"scene":{"timeline":{}},"keyframes":)" + json::to_compact(keyframes) + "}", nullptr,
            "The materialized Three timeline must be an array."},
        {R"({"scene":{}})", &text_code, "The materialized Three sceneCode must be an object."},
        {R"({"scene":{"metadata":[]}})", nullptr, "The materialized Three metadata must be an object."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            materialized_three_document(json::parse(c.result).value(), context_with(c.previous)).error(),
            c.error)
            << c.result;
}

TEST(ThreeStamp, VouchesForTheExactCodeAndDocumentOnly)
{
    const std::string code = "async () => ({})\n";
    const json::Value document = json::parse(R"({"dur":90.0,"objects":[]})").value();
    const json::Value stamp = three_materialization_stamp(code, document);
    EXPECT_EQ(json::to_compact(stamp),
        R"({"version":"desktop-three-materializer-v1","codeHash":")" + three_materializer::code_hash(code)
            + R"(","sceneHash":")" + three_materializer::value_hash(document) + R"("})");
    EXPECT_TRUE(three_stamp_is_current(&stamp, code, &document));
    EXPECT_FALSE(three_stamp_is_current(&stamp, code + "\n", &document));
    // Numerically equal to the stamped document, but 90 and 90.0 hash differently. Rewriting a
    // stored number in another form is therefore enough to make the stamp stale.
    const json::Value edited = json::parse(R"({"dur":90,"objects":[]})").value();
    EXPECT_FALSE(three_stamp_is_current(&stamp, code, &edited));
    // An absent document or stamp simply means not current.
    EXPECT_FALSE(three_stamp_is_current(&stamp, code, nullptr));
    EXPECT_FALSE(three_stamp_is_current(nullptr, code, &document));
    // Both hashes still match in this copy, so the version alone makes it stale.
    json::Value other_version = stamp;
    other_version.as_object().set("version", "desktop-three-materializer-v0");
    EXPECT_FALSE(three_stamp_is_current(&other_version, code, &document));
}
