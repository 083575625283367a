/*
 * Tests the validation of a scene document's 3D objects, timeline and simulation steps, together
 * with the smaller functions that read property names, numbers and vectors. Most cases write a
 * document as JSON text, which is parsed, validated and reduced to one string: the exact error
 * message, or an empty string for a pass. Many documents break two rules at once, so the message
 * that comes back also fixes the order of the checks: collecting objects, their count, each
 * object, the sums, the timeline, then simulation steps. The later tests call the helper functions
 * directly with tables of inputs and expected results. No state is shared between tests.
 */
#include "platform/json/reader.h"
#include "project/three_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace project;

namespace {

// Parses JSON text written in a test. A typing mistake in that text shows up as a failure carrying
// the parser's error and the text itself.
json::Value limits_json(std::string_view text)
{
    auto value = json::parse(text);
    // ADD_FAILURE marks the test as failed and carries on. The ASSERT macros return without a
    // value, so they can't be used in a function that returns one.
    if (!value) ADD_FAILURE() << value.error() << " in " << text;
    return value ? std::move(*value) : json::Value(json::Object {});
}

// The outcome of validating a whole document of scene "orbit": "" when it passes.
std::string check_document(const json::Value& document)
{
    // The document needs an "objects" array, even an empty one, which is why the case with no
    // timeline member still writes "objects": [].
    const json::Value* objects = document.find("objects");
    // The object array is passed separately from the document, which is still needed for the
    // camera, lights, timeline and metadata.
    const auto result = validate_three_objects(objects->as_array(), document.as_object(), "orbit");
    // Folding pass and error into one string lets a single comparison check both the outcome and
    // the exact wording.
    return result ? std::string() : result.error();
}

std::string check(std::string_view document_text)
{
    return check_document(limits_json(document_text));
}

// A document whose objects and timeline are given as JSON texts, with one camera and two lights.
std::string document_text(
    std::string_view objects, std::string_view timeline = "[]", std::string_view extra = "")
{
    // Doubled braces come out of fmt as single ones. `extra` lands straight after the timeline
    // value, so it has to begin with a comma, as in `, "metadata": {...}`. The 5 among the lights
    // is not an object, and documents built here still pass, so such an entry raises no error. The
    // ambient light has no id, which a track case below relies on.
    return fmt::format(R"({{"camera": {{"id": "main-cam", "position": {{"x": 0, "y": 0, "z": 6}}}},
        "lights": [{{"id": "sun"}}, {{"type": "ambient"}}, 5],
        "objects": {}, "timeline": {}{}}})",
        objects, timeline, extra);
}

// One mesh that passes the object rules by itself. The id is inserted as written, so it must not
// need JSON escaping.
std::string mesh(std::string_view id, std::string_view extra = "")
{
    // `extra` follows the empty geometry inside the same object, so it begins with a comma. It can
    // also repeat "geometry" to override the empty one.
    return fmt::format(R"({{"id": "{}", "kind": "mesh", "geometry": {{}}{}}})", id, extra);
}

// `count` meshes named o0, o1, … each given `extra` members.
std::string meshes(int count, std::string_view extra = "", std::string_view prefix = "o")
{
    // The list has no surrounding brackets, so a caller can put further objects beside it or place
    // it inside a group's children. Numbering keeps the ids distinct, because a repeated id is
    // itself an error. A count of 0 gives an empty text.
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ",";
        out += mesh(fmt::format("{}{}", prefix, i), extra);
    }
    return out;
}

// One row of a table test: a whole document and the message that validating it must give.
struct LimitCase {
    // Printed when the row fails. The rows share one EXPECT line, so the line number alone would
    // not tell them apart.
    std::string name;
    std::string document;
    std::string expected; // "" passes
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
void run_cases(const std::vector<LimitCase>& cases)
{
    for (const auto& c : cases)
        EXPECT_EQ(check(c.document), c.expected) << c.name;
}

} // namespace

// ---- Objects ------------------------------------------------------------------------------------

TEST(ValidateThreeObjects, ReportsEachObjectRuleWithItsExactMessage)
{
    // Two kinds of index appear in these messages. An element that is not an object is numbered
    // within its own array: "c1" is reported as 1, although it would be the fourth object overall.
    // A missing id is numbered in the collected list: the group is 0, its first child 1, and the
    // child without an id 2. Ids and kinds are shown with quotes and line breaks escaped. A
    // particleCount must be a real number, so the text "10" is refused, unlike the numeric texts
    // that timelines accept.
    run_cases({
        {"the default subject passes",
            document_text(R"([{"id": "subject", "kind": "primitive", "geometry": {"kind": "box"}}])"), ""},
        {"every kind passes with its members",
            document_text(R"([{"id": "a", "kind": "primitive", "geometry": {}},
                {"id": "b", "kind": "mesh", "geometry": {"vertexCount": 8}},
                {"id": "c", "kind": "particles", "particleCount": 0},
                {"id": "d", "kind": "gltf", "url": ""},
                {"id": "e", "kind": "ready_player_me_avatar", "avatar": {"url": "https://x/y.glb"}},
                {"id": "f", "kind": "group"}])"),
            ""},
        {"an element that is not an object", document_text(R"([{"id": "a", "kind": "group"}, 3])"),
            "Scene orbit Three object 1 must be an object."},
        {"a child that is not an object counts within its own array",
            document_text(R"([{"id": "x", "kind": "group"}, {"id": "g", "kind": "group",
                "children": [{"id": "c0", "kind": "group"}, "c1"]}])"),
            "Scene orbit Three object 1 must be an object."},
        {"group children that are not an array",
            document_text(R"([{"id": "a", "kind": "group"}, {"id": "g", "kind": "group", "children": {}}])"),
            "Scene orbit Three group object 1 children must be an array."},
        {"null children are present and not an array",
            document_text(R"([{"id": "g", "kind": "group", "children": null}])"),
            "Scene orbit Three group object 0 children must be an array."},
        {"children of an object that is not a group are not collected",
            document_text(R"([{"id": "m", "kind": "mesh", "geometry": {}, "children": {}}])"), ""},
        {"a missing id counts by position in the collected list",
            document_text(R"([{"id": "g", "kind": "group", "children": [{"id": "c", "kind": "group"},
                {"kind": "group"}]}])"),
            "Scene orbit Three object 2 requires a non-empty id."},
        {"an empty id", document_text(R"([{"id": "", "kind": "group"}])"),
            "Scene orbit Three object 0 requires a non-empty id."},
        {"an id that is not a text", document_text(R"([{"id": 7, "kind": "group"}])"),
            "Scene orbit Three object 0 requires a non-empty id."},
        {"an id repeated by a group child",
            document_text(
                R"([{"id": "a\"b", "kind": "group", "children": [{"id": "a\"b", "kind": "group"}]}])"),
            "Scene orbit Three object id \"a\\\"b\" appears more than once."},
        {"a missing kind", document_text(R"([{"id": "a"}])"),
            "Scene orbit Three object \"a\" requires a kind."},
        {"an empty kind", document_text(R"([{"id": "a", "kind": ""}])"),
            "Scene orbit Three object \"a\" requires a kind."},
        {"a primitive without geometry", document_text(R"([{"id": "a", "kind": "primitive"}])"),
            "Scene orbit Three primitive object \"a\" requires geometry."},
        {"a mesh whose geometry is not an object",
            document_text(R"([{"id": "a", "kind": "mesh", "geometry": []}])"),
            "Scene orbit Three mesh object \"a\" requires geometry."},
        {"particles without a count", document_text(R"([{"id": "p", "kind": "particles"}])"),
            "Scene orbit particle object \"p\" requires a non-negative particleCount."},
        {"particles with a negative count",
            document_text(R"([{"id": "p", "kind": "particles", "particleCount": -1}])"),
            "Scene orbit particle object \"p\" requires a non-negative particleCount."},
        {"particles whose count is a text",
            document_text(R"([{"id": "p", "kind": "particles", "particleCount": "10"}])"),
            "Scene orbit particle object \"p\" requires a non-negative particleCount."},
        {"a GLTF object without a url", document_text(R"([{"id": "g", "kind": "gltf", "url": 1}])"),
            "Scene orbit Three GLTF object \"g\" requires a URL."},
        {"an avatar without an avatar object",
            document_text(R"([{"id": "r", "kind": "ready_player_me_avatar"}])"),
            "Scene orbit Ready Player Me object \"r\" requires avatar.url."},
        {"an avatar whose url is not a text",
            document_text(R"([{"id": "r", "kind": "ready_player_me_avatar", "avatar": {"url": null}}])"),
            "Scene orbit Ready Player Me object \"r\" requires avatar.url."},
        {"an unknown kind is quoted", document_text(R"([{"id": "a", "kind": "Light\n"}])"),
            "Scene orbit Three object \"a\" uses unsupported kind \"Light\\n\"."},
        {"kinds are compared byte for byte", document_text(R"([{"id": "a", "kind": "Group"}])"),
            "Scene orbit Three object \"a\" uses unsupported kind \"Group\"."},
    });
}

// Each document here has two faults, and the message shows which check ran first. In the last row
// 300,000 vertices are over the limit, yet the missing kind of "x" is reported, because the sums
// are judged only after the objects have passed their own rules.
TEST(ValidateThreeObjects, CollectingComesFirstThenObjectsInCollectedOrder)
{
    run_cases({
        {"a bad element late in the array beats a bad kind early",
            document_text(R"([{"id": "a", "kind": "laser"}, 1])"),
            "Scene orbit Three object 1 must be an object."},
        {"the id comes before the kind", document_text(R"([{"kind": "laser"}])"),
            "Scene orbit Three object 0 requires a non-empty id."},
        {"a group's child is checked before the group's next sibling",
            document_text(R"([{"id": "g", "kind": "group", "children": [{"id": "c", "kind": "laser"}]},
                {"id": "s", "kind": "laser"}])"),
            "Scene orbit Three object \"c\" uses unsupported kind \"laser\"."},
        {"an object fault beats an exceeded sum",
            document_text(
                R"([{"id": "m", "kind": "mesh", "geometry": {"vertexCount": 300000}}, {"id": "x"}])"),
            "Scene orbit Three object \"x\" requires a kind."},
    });
}

// The limit is inclusive and counts a group as well as its children, so nesting objects does not
// get more of them through.
TEST(ValidateThreeObjects, FiveHundredObjectsCountingGroupChildrenPassAndFiveHundredOneFail)
{
    // One group holding 499 meshes is 500 objects.
    const auto group_of = [](int children, std::string_view sibling) {
        // `sibling` goes after the closing brace of the group and needs its own leading comma. An
        // empty text leaves the group alone in the array.
        return fmt::format(
            R"([{{"id": "g", "kind": "group", "children": [{}]}}{}])", meshes(children), sibling);
    };
    EXPECT_EQ(check(document_text(group_of(499, ""))), "");
    // One group, 499 children and one sibling make 501.
    EXPECT_EQ(check(document_text(group_of(499, R"(, {"id": "extra", "kind": "group"})"))),
        "Scene orbit has 501 Three objects; cloud limit is 500.");
    // The count comes before any object is looked at.
    EXPECT_EQ(
        check(document_text(group_of(500, ""))), "Scene orbit has 501 Three objects; cloud limit is 500.");
    // The last object is {}, with neither id nor kind. Getting the count message instead of
    // "requires a non-empty id" shows that the count is judged first.
    EXPECT_EQ(check(document_text(fmt::format("[{}, {{}}]", meshes(500)))),
        "Scene orbit has 501 Three objects; cloud limit is 500.");
}

// For each sum, one document sits exactly on the limit and passes, and another goes just over it
// and fails.
TEST(ValidateThreeObjects, VertexParticleAndPhysicsSumsFailJustAboveTheirLimitsInThatOrder)
{
    // Two meshes of 100,000 and 50,000 from the GLTF object make exactly 250,000. A GLTF object
    // gives its count under "mesh", while a mesh gives it under "geometry".
    const std::string vertices_at_limit = fmt::format(R"([{}, {{"id": "gl", "kind": "gltf", "url": "a.glb",
        "mesh": {{"vertexCount": 50000}}}}])",
        meshes(2, R"(, "geometry": {"vertexCount": 100000})"));
    // A later "geometry" member replaces the empty one, so each mesh counts 100,000.
    EXPECT_EQ(check(document_text(vertices_at_limit)), "");
    // The half vertex brings the sum to 250,000.5. It must fail, so fractions have to stay in the
    // sum; cutting counts down to whole numbers would let this document pass.
    const std::string vertices_over = fmt::format(R"([{}, {{"id": "gl", "kind": "gltf", "url": "a.glb",
        "mesh": {{"vertexCount": 50000.5}}}}])",
        meshes(2, R"(, "geometry": {"vertexCount": 100000})"));
    EXPECT_EQ(check(document_text(vertices_over)), "Scene orbit exceeds the cloud 250,000-vertex limit.");

    EXPECT_EQ(check(document_text(R"([{"id": "p", "kind": "particles", "particleCount": 150000}])")), "");
    // Neither object is over the limit alone, but 100,000 and 50,001 add up to 150,001, so the
    // limit applies to the scene's total.
    EXPECT_EQ(check(document_text(R"([{"id": "p", "kind": "particles", "particleCount": 100000},
        {"id": "q", "kind": "particles", "particleCount": 50001}])")),
        "Scene orbit exceeds the cloud 150,000-particle limit.");

    // Any "physics" member counts, null included.
    EXPECT_EQ(check(document_text(fmt::format("[{}]", meshes(200, R"(, "physics": null)")))), "");
    // 200 bodies with {} and one with false make 201. The false counts too, because what matters
    // is that the member is there, not its value.
    EXPECT_EQ(check(document_text(fmt::format(
                  "[{},{}]", meshes(200, R"(, "physics": {})"), mesh("last", R"(, "physics": false)")))),
        "Scene orbit exceeds the cloud 200-physics-body limit.");

    // Vertex counts that are negative, texts or not finite add nothing.
    EXPECT_EQ(check(document_text(R"([{"id": "a", "kind": "mesh", "geometry": {"vertexCount": -300000}},
        {"id": "b", "kind": "mesh", "geometry": {"vertexCount": "300000"}},
        {"id": "c", "kind": "gltf", "url": "c.glb", "mesh": {"vertexCount": "300000"}},
        {"id": "d", "kind": "gltf", "url": "d.glb", "mesh": 300000}])")),
        "");

    // All three exceeded: the vertices are named; then particles before physics.
    const std::string everything
        = fmt::format(R"([{}, {{"id": "p", "kind": "particles", "particleCount": 150001,
        "geometry": {{}}}}, {{"id": "v", "kind": "mesh", "geometry": {{"vertexCount": 250001}}}}])",
            meshes(201, R"(, "physics": 1)"));
    // This document has 250,001 vertices, 150,001 particles and 201 physics bodies, so each sum is
    // just over its limit and only the order decides the message.
    EXPECT_EQ(check(document_text(everything)), "Scene orbit exceeds the cloud 250,000-vertex limit.");
    // Without the mesh "v" the vertex sum is 0, which leaves particles and physics as the two
    // limits exceeded.
    const std::string particles_and_physics
        = fmt::format(R"([{}, {{"id": "p", "kind": "particles", "particleCount": 150001}}])",
            meshes(201, R"(, "physics": 1)"));
    EXPECT_EQ(
        check(document_text(particles_and_physics)), "Scene orbit exceeds the cloud 150,000-particle limit.");
}

// ---- Timeline -----------------------------------------------------------------------------------

namespace {

// One box "box", the camera "main-cam", the light "sun"; `tracks` is the timeline array's inside.
std::string with_tracks(std::string_view tracks)
{
    // A track here can reach its target as "camera", "main-cam", "sun" or "box". `tracks` is put
    // between the brackets unchanged, so a case can pass several tracks, or an element that is no
    // track at all.
    return document_text(
        R"([{"id": "box", "kind": "primitive", "geometry": {}}])", fmt::format("[{}]", tracks));
}

// `target`, `property` and `value` are JSON texts, so a string has to bring its own quotes. That
// is what lets a case give null or 3 as the target. `id` is the whole member with its trailing
// comma, or empty for a track without an id.
std::string track(std::string_view target, std::string_view property, std::string_view value,
    std::string_view id = R"("id": "spin", )")
{
    // The single keyframe has a valid frame, so an error from such a track comes from its target,
    // property or value.
    return fmt::format(R"({{{}"target": {}, "property": {}, "keyframes": [{{"frame": 0, "value": {}}}]}})",
        id, target, property, value);
}

} // namespace

// Messages name a track by its id exactly as written, or by track_ and its position when the id is
// missing or blank. The target is checked first, then the property, then the keyframes.
TEST(ValidateThreeObjects, ReportsEachTrackRuleWithItsLabelAndExactMessage)
{
    // Property names appear in two forms. An unsupported one is shown as stored, spaces included,
    // while a value error shows the canonical name, so " camera.lookAt " is reported as "target".
    // A keyframe needs only one usable position: frame -1 with time 0.5 passes, and so does frame
    // "x" with time "1.5e1", which reads as 15.
    run_cases({
        {"no timeline member", R"({"objects": []})", ""},
        {"a timeline that is not an array", document_text(R"([])", "{}"),
            "Scene orbit Three timeline must be an array of canonical tracks."},
        {"a track that is not an object", with_tracks(R"({"id": "a", "target": "camera", "property": "fov",
            "keyframes": [{"frame": 0, "value": 1}]}, [])"),
            "Scene orbit Three timeline track 1 must be an object."},
        {"a blank id gives the positional label",
            with_tracks(track("\"\"", "\"fov\"", "1", R"("id": "  ", )")),
            "Scene orbit track_0: target is required."},
        {"a missing id gives the positional label", with_tracks(track("\"nowhere\"", "\"fov\"", "1", "")),
            "Scene orbit track_0: target \"nowhere\" does not match camera, lights, or scene objects."},
        {"the label keeps the id as written",
            with_tracks(track("null", "\"fov\"", "1", R"("id": " a b ", )")),
            "Scene orbit  a b : target is required."},
        {"a blank target", with_tracks(track("\" \\t\"", "\"fov\"", "1")),
            "Scene orbit spin: target is required."},
        {"a target that is not a text", with_tracks(track("3", "\"fov\"", "1")),
            "Scene orbit spin: target is required."},
        {"a target matching nothing is quoted", with_tracks(track("\"Box\"", "\"rotation\"", "1")),
            "Scene orbit spin: target \"Box\" does not match camera, lights, or scene objects."},
        {"a light entry without an id is no target", with_tracks(track("\"ambient\"", "\"intensity\"", "1")),
            "Scene orbit spin: target \"ambient\" does not match camera, lights, or scene objects."},
        {"an unsupported property is shown as stored", with_tracks(track("\"box\"", "\" fov \"", "1")),
            "Scene orbit spin: unsupported property \" fov \" for target \"box\"."},
        {"a property that is not a text counts as empty", with_tracks(track("\"sun\"", "5", "1")),
            "Scene orbit spin: unsupported property \"\" for target \"sun\"."},
        {"keyframes missing", with_tracks(R"({"id": "spin", "target": "camera", "property": "fov"})"),
            "Scene orbit spin: keyframes must be a non-empty canonical array."},
        {"keyframes empty",
            with_tracks(R"({"id": "spin", "target": "camera", "property": "fov", "keyframes": []})"),
            "Scene orbit spin: keyframes must be a non-empty canonical array."},
        {"a keyframe that is not an object",
            with_tracks(R"({"id": "spin", "target": "camera", "property": "fov",
                "keyframes": [{"frame": 0, "value": 1}, 2]})"),
            "Scene orbit spin.keyframes[1] must be an object."},
        {"a keyframe without frame or time",
            with_tracks(
                R"({"id": "spin", "target": "camera", "property": "fov", "keyframes": [{"value": 1}]})"),
            "Scene orbit spin.keyframes[0] requires a non-negative frame or time."},
        {"a negative frame falls back to a usable time",
            with_tracks(R"({"id": "spin", "target": "camera", "property": "fov",
                "keyframes": [{"frame": -1, "time": 0.5, "value": 1}]})"),
            ""},
        {"a frame that is a text not a number, and no time",
            with_tracks(R"({"id": "spin", "target": "camera", "property": "fov",
                "keyframes": [{"frame": "first", "value": 1}]})"),
            "Scene orbit spin.keyframes[0] requires a non-negative frame or time."},
        {"numeric texts count as frames and times",
            with_tracks(R"({"id": "spin", "target": "camera", "property": "fov",
                "keyframes": [{"frame": " 12 ", "value": 1}, {"frame": "x", "time": "1.5e1", "value": "2"}]})"),
            ""},
        {"a negative frame and a negative time",
            with_tracks(R"({"id": "spin", "target": "camera", "property": "fov",
                "keyframes": [{"frame": -1, "time": "-0.5", "value": 1}]})"),
            "Scene orbit spin.keyframes[0] requires a non-negative frame or time."},
        {"a missing value names the canonical property",
            with_tracks(R"({"id": "spin", "target": "camera", "property": " camera.lookAt ",
                "keyframes": [{"frame": 0}]})"),
            "Scene orbit spin.keyframes[0] value is incompatible with property \"target\"."},
        {"camera.lookAt takes a vector",
            with_tracks(track("\"camera\"", "\"camera.lookAt\"", R"({"x": 1, "y": "2", "z": 0})")), ""},
        {"camera.lookAt refuses a number", with_tracks(track("\"camera\"", "\"camera.lookAt\"", "1")),
            "Scene orbit spin.keyframes[0] value is incompatible with property \"target\"."},
        {"the camera's own id is the camera", with_tracks(track("\"main-cam\"", "\"zoom\"", "2")), ""},
        {"an object colour refuses a number", with_tracks(track("\"box\"", "\"color\"", "255")),
            "Scene orbit spin.keyframes[0] value is incompatible with property \"material.color\"."},
        {"a light property gains its prefix",
            with_tracks(track("\"sun\"", "\"transform.position.y\"", "true")),
            "Scene orbit spin.keyframes[0] value is incompatible with property \"light.position.y\"."},
        {"the first faulty keyframe of the first faulty track wins",
            with_tracks(R"({"id": "one", "target": "camera", "property": "fov",
                "keyframes": [{"frame": 0, "value": 1}, {"frame": 1, "value": "wide"}]},
                {"id": "two", "target": "", "property": "fov", "keyframes": []})"),
            "Scene orbit one.keyframes[1] value is incompatible with property \"fov\"."},
        {"a track's target comes before its property and keyframes",
            with_tracks(R"({"id": "t", "target": "ghost", "property": "nonsense", "keyframes": 3})"),
            "Scene orbit t: target \"ghost\" does not match camera, lights, or scene objects."},
    });
}

// The limit of 1,000 tracks is inclusive, and it is judged before the tracks themselves.
TEST(ValidateThreeObjects, AThousandTracksPassAndAThousandAndOneFailBeforeAnyTrackIsRead)
{
    std::string tracks;
    for (int i = 0; i < 1000; ++i) {
        if (i > 0) tracks += ",";
        // The tracks are identical and have no id. That they pass shows that several tracks may
        // drive the same property of the same target.
        tracks += track("\"box\"", "\"opacity\"", "0.5", "");
    }
    EXPECT_EQ(check(with_tracks(tracks)), "");
    // The added element is the number 1, which would otherwise be reported as a track that must be
    // an object. Only the count is reported, so the check must stay ahead of the loop over the
    // tracks.
    EXPECT_EQ(check(with_tracks(tracks + ", 1")), "Scene orbit exceeds the cloud 1,000-track limit.");
}

TEST(ValidateThreeObjects, ATrackOfAHundredThousandKeyframesPassesAndOneMoreFailsBeforeAnyKeyframeIsRead)
{
    // `count` keyframes of the camera's field of view, the last one `last`.
    const auto keyframes = [](size_t count, std::string_view last) {
        // Writes `count` - 1 valid keyframes, each followed by a comma, and then `last`, so
        // `count` must be at least 1.
        std::string list;
        // Comparing i + 1 with `count` avoids `count` - 1, which would wrap to a huge number for
        // an unsigned 0. The frame numbers start again at 0 after 17,999, so the passing case also
        // shows that frames need be neither rising nor unique.
        for (size_t i = 0; i + 1 < count; ++i)
            list += fmt::format(R"({{"frame": {}, "value": 40}},)", i % 18'000);
        return with_tracks(fmt::format(
            R"({{"id": "zoom", "target": "camera", "property": "fov", "keyframes": [{}{}]}})", list, last));
    };
    const std::string good = R"({"frame": 0, "value": 50})";
    const std::string faulty = R"({"frame": 0, "value": "wide"})";
    // Index 99999 is the last of 100,000 keyframes, so the second row proves that a list at the
    // limit is read to its end. With one more keyframe the same faulty value goes unreported and
    // the count is named instead. The sizes come from the constant but the messages are written
    // out, so changing the limit means changing these texts as well.
    run_cases({
        {"at the limit", keyframes(max_three_keyframes_per_track, good), ""},
        {"a faulty keyframe at the limit", keyframes(max_three_keyframes_per_track, faulty),
            "Scene orbit zoom.keyframes[99999] value is incompatible with property \"fov\"."},
        {"one more, the last of them faulty", keyframes(max_three_keyframes_per_track + 1, faulty),
            "Scene orbit track zoom exceeds the 100,000-keyframe limit."},
    });
}

// Settles the order between whole stages of the validation, again with two faults in each
// document.
TEST(ValidateThreeObjects, SumsComeBeforeTheTimelineAndTheTimelineBeforeSimulationSteps)
{
    // The timeline is the number 7, which is an error in itself, but the 250,001 vertices are
    // reported first.
    EXPECT_EQ(
        check(document_text(R"([{"id": "m", "kind": "mesh", "geometry": {"vertexCount": 250001}}])", "7")),
        "Scene orbit exceeds the cloud 250,000-vertex limit.");
    // Here 5,000 steps are over the limit of 3,600, yet the timeline that is not an array is
    // reported.
    EXPECT_EQ(check(document_text(R"([])", "7", R"(, "metadata": {"simulationSteps": 5000})")),
        "Scene orbit Three timeline must be an array of canonical tracks.");
}

// The limit is inclusive and the number is not rounded down, so 3600 passes and 3600.5 fails.
TEST(ValidateThreeObjects, SimulationStepsComeFromTheFirstUsableMemberAndFailAboveThirtySixHundred)
{
    // The members are tried in a fixed order, not in the order of the document: "physicsSteps":
    // 4000 is written first, but "simulationSteps": 10 decides and the document passes. Metadata
    // that is not an object is ignored rather than reported.
    run_cases({
        {"3,600 steps", document_text("[]", "[]", R"(, "metadata": {"simulationSteps": 3600})"), ""},
        {"3,601 steps", document_text("[]", "[]", R"(, "metadata": {"simulationSteps": 3601})"),
            "Scene orbit exceeds the cloud 3,600-simulation-step limit."},
        {"a fraction above the limit", document_text("[]", "[]", R"(, "metadata": {"physicsSteps": 3600.5})"),
            "Scene orbit exceeds the cloud 3,600-simulation-step limit."},
        {"a text or a negative number is passed over",
            document_text("[]", "[]",
                R"(, "metadata": {"simulationSteps": "9000", "maxSimulationSteps": -1, "physicsSteps": 4000})"),
            "Scene orbit exceeds the cloud 3,600-simulation-step limit."},
        {"the first usable member decides",
            document_text("[]", "[]", R"(, "metadata": {"physicsSteps": 4000, "simulationSteps": 10})"), ""},
        {"metadata that is not an object", document_text("[]", "[]", R"(, "metadata": [4000])"), ""},
    });
}

// ---- Properties and values ----------------------------------------------------------------------

TEST(CanonicalThreeProperty, NormalisesEachAcceptedFormByTarget)
{
    // `canonical` holds the normalised name, or nullopt where the target has no such property.
    struct PropertyCase {
        ThreeTarget target;
        std::string property;
        std::optional<std::string> canonical;
    };
    // Outer spaces are trimmed and known prefixes dropped before the name is looked up. For the
    // camera, " transform.position.x\t" becomes "position.x"; for an object, "object.mesh.opacity"
    // loses both prefixes and gains "material.". The same prefix is not dropped twice, so
    // "camera.camera.fov" is refused. Names are case-sensitive, so "Fov" is refused too. The
    // target decides the result: "intensity" becomes "light.intensity" for a light and is refused
    // for an object.
    const std::vector<PropertyCase> cases = {
        {ThreeTarget::Camera, "fov", "fov"},
        {ThreeTarget::Camera, "camera.fov", "fov"},
        {ThreeTarget::Camera, " transform.position.x\t", "position.x"},
        {ThreeTarget::Camera, "camera.transform.rotation", "rotation"},
        {ThreeTarget::Camera, "lookAt", "target"},
        {ThreeTarget::Camera, "camera.look_at", "target"},
        {ThreeTarget::Camera, "cameraTarget", "target"},
        {ThreeTarget::Camera, "target.z", "target.z"},
        {ThreeTarget::Camera, "scale", std::nullopt},
        {ThreeTarget::Camera, "transform.lookAt", "target"},
        {ThreeTarget::Camera, "camera.camera.fov", std::nullopt},
        {ThreeTarget::Camera, "Fov", std::nullopt},
        {ThreeTarget::Camera, "", std::nullopt},
        {ThreeTarget::Object, "color", "material.color"},
        {ThreeTarget::Object, "mesh.pointSize", "material.pointSize"},
        {ThreeTarget::Object, "object.mesh.opacity", "material.opacity"},
        {ThreeTarget::Object, "material.wireframe", "material.wireframe"},
        {ThreeTarget::Object, "transform.color", std::nullopt},
        {ThreeTarget::Object, "material.position", std::nullopt},
        {ThreeTarget::Object, "position", "transform.position"},
        {ThreeTarget::Object, "transform.scale.y", "transform.scale.y"},
        {ThreeTarget::Object, "object.rotation.z", "transform.rotation.z"},
        {ThreeTarget::Object, "visible", "visible"},
        {ThreeTarget::Object, "transform.visible", "visible"},
        {ThreeTarget::Object, "transform.transform.position", std::nullopt},
        {ThreeTarget::Object, "camera.position", "transform.position"},
        {ThreeTarget::Object, "fov", std::nullopt},
        {ThreeTarget::Object, "intensity", std::nullopt},
        {ThreeTarget::Light, "intensity", "light.intensity"},
        {ThreeTarget::Light, "light.color", "light.color"},
        {ThreeTarget::Light, "transform.position", "light.position"},
        {ThreeTarget::Light, "transform.light.position.z", "light.position.z"},
        {ThreeTarget::Light, "penumbra", "light.penumbra"},
        {ThreeTarget::Light, "light.rotation", std::nullopt},
        {ThreeTarget::Light, "color.r", std::nullopt},
        {ThreeTarget::Light, "visible", std::nullopt},
    };
    // The target is printed as its number beside the property, because a name such as "fov" is
    // listed for more than one target.
    for (const auto& c : cases)
        EXPECT_EQ(canonical_three_property(c.target, c.property), c.canonical)
            << c.property << " for target " << static_cast<int>(c.target);
}

// The properties are given in canonical form, as canonical_three_property returns them: "target"
// rather than "lookAt".
TEST(ThreeValueCompatible, AcceptsOnlyTheValueShapeOfEachCanonicalProperty)
{
    struct ValueCase {
        std::string property;
        // A JSON text, so a string value carries its own escaped quotes.
        std::string value;
        bool accepted;
    };
    // Single numbers may also be numeric texts, and vectors need x, y and z, each a number or
    // numeric text. Scale takes either shape, so "2" and a full vector both pass. Visible and
    // wireframe take real booleans only, not "true" or 0. A colour is a non-blank text or an
    // object whose "fallback" is one; a plain number such as 16711680 is refused.
    const std::vector<ValueCase> cases = {
        {"fov", "45", true},
        {"fov", "\" 45.5 \"", true},
        {"fov", "\"wide\"", false},
        {"fov", "{\"x\": 1, \"y\": 1, \"z\": 1}", false},
        {"position.x", "-3", true},
        {"light.position.y", "\"1e2\"", true},
        {"material.pointSize", "2", true},
        {"light.intensity", "true", false},
        {"target", "{\"x\": 0, \"y\": \"1\", \"z\": 2.5}", true},
        {"target", "{\"x\": 0, \"y\": 1}", false},
        {"target", "{\"x\": 0, \"y\": 1, \"z\": \"up\"}", false},
        {"transform.rotation", "[0, 1, 2]", false},
        {"light.position", "{\"x\": 1, \"y\": 2, \"z\": 3}", true},
        {"transform.scale", "2", true},
        {"transform.scale", "\"2\"", true},
        {"transform.scale", "{\"x\": \"1\", \"y\": 2, \"z\": \" 3 \"}", true},
        {"transform.scale", "\"big\"", false},
        {"visible", "true", true},
        {"visible", "\"true\"", false},
        {"material.wireframe", "false", true},
        {"material.wireframe", "0", false},
        {"material.color", "\"#ff0000\"", true},
        {"material.color", "{\"fallback\": \"#ff0000\", \"token\": \"brand\"}", true},
        {"material.color", "\"\"", false},
        {"material.color", "\" \"", false},
        {"material.color", "16711680", false},
        {"material.emissive", "{\"fallback\": \"\"}", false},
        {"light.color", "{\"fallback\": 1}", false},
        {"light.color", "\"white\"", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(three_value_compatible(c.property, limits_json(c.value)), c.accepted)
            << c.property << " " << c.value;
}

// Timeline numbers may be stored as JSON numbers or as decimal texts. These rows mark out which
// texts count.
TEST(TimelineNumber, ReadsFiniteNumbersAndTrimmedDecimalTexts)
{
    struct NumberCase {
        std::string json;
        std::optional<double> value;
    };
    // Too small and too large are treated differently: "1e-400" reads as 0, while "1e400" is
    // refused because the result would not be finite. Hexadecimal, inner spaces, decimal commas
    // and doubled signs are refused, and so are words such as "inf". The integer
    // 18446744073709551615 has no exact double, but the C++ literal rounds the same way, so the
    // exact comparison still holds. Backslashes are doubled so that the JSON parser, not C++,
    // turns \t and \n into characters.
    const std::vector<NumberCase> cases = {
        {"0", 0.0},
        {"-2", -2.0},
        {"1.5", 1.5},
        {"18446744073709551615", 18446744073709551615.0},
        {"\"2\"", 2.0},
        {"\" \\t-1.25\\n\"", -1.25},
        {"\"+3\"", 3.0},
        {"\".5\"", 0.5},
        {"\"5.\"", 5.0},
        {"\"1e3\"", 1000.0},
        {"\"1E-2\"", 0.01},
        {"\"1e-400\"", 0.0},
        {"\"1e400\"", std::nullopt},
        {"\"-1e400\"", std::nullopt},
        {"\"inf\"", std::nullopt},
        {"\"NaN\"", std::nullopt},
        {"\"0x10\"", std::nullopt},
        {"\"1 2\"", std::nullopt},
        {"\"1,5\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\" \"", std::nullopt},
        {"\".\"", std::nullopt},
        {"\"1e\"", std::nullopt},
        {"\"+-1\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        const json::Value value = limits_json(c.json);
        EXPECT_EQ(timeline_number(value), c.value) << c.json;
        // Both functions must agree on every row. The check is whether a number is there, not
        // whether it is non-zero, so 0 gives true.
        EXPECT_EQ(finite_timeline_number(value), c.value.has_value()) << c.json;
    }
}

// A vector is an object with x, y and z in any order, and each may be a numeric text. Further
// members such as "w" are ignored.
TEST(TimelineVector, NeedsXYAndZAsTimelineNumbers)
{
    EXPECT_TRUE(timeline_vector(limits_json(R"({"z": 3, "y": "2", "x": 1, "w": "extra"})")));
    // A null z is present but is no number, so the whole vector is refused.
    EXPECT_FALSE(timeline_vector(limits_json(R"({"x": 1, "y": 2, "z": null})")));
    // Three numbers in an array are not a vector, even though the values themselves would do.
    EXPECT_FALSE(timeline_vector(limits_json(R"([1, 2, 3])")));
    EXPECT_FALSE(timeline_vector(limits_json(R"("1,2,3")")));
}

// This order fixes the positions named in error messages and decides which of several faulty
// objects is reported first.
TEST(CollectThreeObjects, AppendsGroupChildrenRightAfterTheirGroupDepthFirst)
{
    // "c", "d" and "e" have no kind, and collecting still succeeds, because kinds are checked
    // later. The child of "f" is left out because only a group's children are followed.
    const json::Value objects = limits_json(R"([{"id": "a", "kind": "group", "children": [
        {"id": "b", "kind": "group", "children": [{"id": "c"}]}, {"id": "d"}]}, {"id": "e"},
        {"id": "f", "kind": "mesh", "children": [{"id": "not-collected"}]}])");
    // The list holds pointers, not copies, so the parsed `objects` is kept in a variable that
    // outlives it.
    ThreeObjectList collected;
    // ASSERT stops the test here, because after a failure the list could be incomplete and
    // comparing ids would only add noise.
    ASSERT_TRUE(collect_three_objects(objects.as_array(), collected, "orbit"));
    std::vector<std::string> ids;
    for (const json::Value* object : collected)
        ids.push_back(object->find("id")->as_string());
    // The parentheses around the vector are needed: without them the preprocessor would split the
    // braces at their commas into extra macro arguments.
    EXPECT_EQ(ids, (std::vector<std::string> {"a", "b", "c", "d", "e", "f"}));
}
