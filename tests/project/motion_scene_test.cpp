/*
 * Checks how a scene's motion document is built, brought into line with its timeline entry, and
 * validated, by comparing whole JSON values, member order and exact error texts. The fixtures
 * describe one scene, "intro", of 90 frames at 30 FPS on a 1920x1080 canvas, and the tests depend
 * on those values agreeing with each other. Validation tests first let the synchroniser produce a
 * good document, then break it in one or two places and compare the message. Where two faults are
 * planted at once, the expected message fixes which check runs first. The synchronising tests
 * start from absent, partial or malformed documents and also pin down what remains after a
 * failure.
 */
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/motion_scene.h"

#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace project;

namespace {

// A parse error is recorded as a non-fatal failure and a default value is returned, because the
// ASSERT macros cannot be used in a function that returns something. The calling test goes on, so
// its own comparison may fail as well; the message with the quoted text shows the real cause.
json::Value parse_json(std::string_view text)
{
    auto value = json::parse(text);
    if (!value) ADD_FAILURE() << value.error() << " in " << text;
    return value ? std::move(*value) : json::Value();
}

// Keys come out in stored order, without sorting. The tests rely on this, because removing a
// member by swapping moves the last one into the gap, and a sorted list would hide that.
std::vector<std::string> member_keys(const json::Value& object)
{
    std::vector<std::string> out;
    for (const auto& member : object.as_object())
        out.push_back(member.key);
    return out;
}

// Passing nullopt gives an entry that names no engine, which is a different case from naming
// "pixi": the engine is then taken from the document. The 90 frames here are the number that the
// duration messages and the "dur" values below repeat.
model::SceneRef motion_scene_ref(std::optional<std::string> engine = "pixi", uint32_t duration_frames = 90)
{
    return {.id = "intro",
        .name = "Intro",
        .scene_path = "scenes/intro.json",
        .code_path = "code/intro.js",
        .duration_frames = duration_frames,
        .engine = std::move(engine)};
}

// A missing aspect ratio is a case of its own, since the synchroniser writes it to the document's
// canvas as null instead of leaving the member out.
model::CanvasSpec canvas_of(std::optional<std::string> aspect_ratio = "16:9")
{
    return {.width = 1920, .height = 1080, .background = "#000000", .aspect_ratio = std::move(aspect_ratio)};
}

// Shared by the synchronising and the validating calls, so a fresh document agrees with its
// project. The expected FPS message and the canvas literals spell out 30 and must change along
// with it.
constexpr uint32_t fps = 30;

// The id and name equal those of motion_scene_ref(), and the one path is matched by one handle.
// Both facts matter: a differing id fails validation, and lists of different lengths make
// synchronising fail. A test that wants an empty asset list therefore has to clear both.
model::SceneMetadata metadata(std::optional<json::Value> motion_scene = std::nullopt)
{
    return {.schema = "kestrovan.scene.v2",
        .id = "intro",
        .name = "Intro",
        .vibe = "calm",
        .asset_paths = {"assets/logo.png"},
        .asset_handles = {"@asset:logo.png"},
        .created_at = "2026-01-01T00:00:00.000Z",
        .updated_at = "2026-01-01T00:00:00.000Z",
        .motion_scene = std::move(motion_scene),
        .extra = {}};
}

// A document that passes every check for the scene `ref`: its synchronised default one.
json::Value synced_document(const model::SceneRef& ref)
{
    // Starting without a document makes the synchroniser build the default one for the engine of
    // the entry, so the result also carries the canvas that the plain default lacks.
    model::SceneMetadata meta = metadata();
    const auto synced = synchronize_motion_scene(meta, ref, canvas_of(), fps);
    if (!synced) ADD_FAILURE() << synced.error();
    // After a failed synchronisation there may be no document to move out. Returning a default
    // value lets the test report its failure instead of reading an empty optional.
    if (!meta.motion_scene) return json::Value();
    return std::move(*meta.motion_scene);
}

// Turns success into an empty text, so a table can state both outcomes in one string column and a
// mismatch prints the actual message. It works as long as real errors carry a message, since an
// error with an empty one would look like success.
std::string write_outcome(const Result<void>& result)
{
    return result ? std::string() : result.error();
}

// The file is opened in binary mode because the golden tests compare bytes, and text mode would
// translate line endings on some platforms. A file that cannot be opened is reported by name and
// yields an empty text, so the comparison that follows fails too.
std::string read_fixture(const std::string& name)
{
    std::ifstream file(std::string(KESTROVAN_TEST_FIXTURES) + "/motion/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

} // namespace

// ---- The default document -----------------------------------------------------------------------

TEST(DefaultMotionScene, APixiSceneGetsTheCommonMembersIntentNoNodesAndItsCodeDescriptor)
{
    // The arguments are the scene id, name, duration in frames, engine, code path, then the asset
    // paths and their handles. The expected text shows where they end up: the name serves as both
    // content and intent subject, and the path and its handle are joined in a single asset
    // reference.
    const auto document = default_motion_scene(
        "intro", "Intro", 90, "pixi", "code/intro.js", {"assets/logo.png"}, {"@asset:logo.png"});
    ASSERT_TRUE(document) << document.error();
    // Parsing keeps number kinds and member order, and equality compares both.
    EXPECT_EQ(*document, parse_json(R"({
        "schema": "kestrovan.pixi-motion.v1", "type": "pixi_scene", "content": "Intro", "st": 0, "dur": 90,
        "layer": "scene",
        "intent": {"subject": "Intro", "format": "custom", "style": "clean", "density": "balanced",
            "energy": "medium"},
        "nodes": [],
        "sceneCode": {"version": "pixi-scene-code-v1", "sceneId": "intro", "codePath": "code/intro.js",
            "engine": "pixi", "entryFunction": "drawPixiFrame",
            "assetRefs": [{"id": "assets/logo.png", "name": "logo.png", "path": "assets/logo.png",
                "ref": "@asset:logo.png", "url": "@asset:logo.png"}],
            "source": "user"}})"));
}

// Engine names are compared exactly, with case. Only "pixi" gets the Pixi descriptor version and
// only "threejs" the Three schema, while "Pixi", "ThreeJS" and an unknown "webgl" fall back to the
// Pixi schema, the general version and drawPixiFrame. The engine text itself is stored as given,
// not normalised.
TEST(DefaultMotionScene, TheDescriptorVersionAndEntryFunctionFollowTheEngineByteForByte)
{
    struct Case {
        std::string engine;
        std::string schema;
        std::string version;
        std::string entry;
    };
    // The last three rows cover the fallback. "ThreeJS" shows that a difference in case alone is
    // enough to lose the Three schema and its entry function.
    const std::vector<Case> cases = {
        {"pixi", "kestrovan.pixi-motion.v1", "pixi-scene-code-v1", "drawPixiFrame"},
        {"canvas2d", "kestrovan.pixi-motion.v1", "scene-code-v1", "drawAnimatedFrame"},
        {"threejs", "kestrovan.three-motion.v1", "scene-code-v1", "buildThreeScene"},
        {"webgl", "kestrovan.pixi-motion.v1", "scene-code-v1", "drawPixiFrame"},
        {"Pixi", "kestrovan.pixi-motion.v1", "scene-code-v1", "drawPixiFrame"},
        {"ThreeJS", "kestrovan.pixi-motion.v1", "scene-code-v1", "drawPixiFrame"},
    };
    for (const auto& c : cases) {
        // Two empty lists have equal lengths, so they are accepted and give an empty assetRefs
        // array, not a missing member.
        const auto document = default_motion_scene("s", "S", 30, c.engine, "code/s.js", {}, {});
        ASSERT_TRUE(document) << c.engine;
        EXPECT_EQ(document->find("schema")->as_string(), c.schema) << c.engine;
        const json::Value& code = *document->find("sceneCode");
        EXPECT_EQ(code.find("version")->as_string(), c.version) << c.engine;
        EXPECT_EQ(code.find("engine")->as_string(), c.engine) << c.engine;
        EXPECT_EQ(code.find("entryFunction")->as_string(), c.entry) << c.engine;
        EXPECT_EQ(*code.find("assetRefs"), json::Value(json::Array {})) << c.engine;
    }
}

// The turn adds one full circle to the starting angle: 0.35 + 2π = 6.633185307179586 for y, with x
// and z unchanged. Frames count from 0, so a scene of 90 frames ends on frame 89.
TEST(DefaultMotionScene, AThreeSceneKeepsIntegersAsIntegersAndTurnsOnceUpToItsLastFrame)
{
    const auto document = default_motion_scene("orbit", "Orbit", 90, "threejs", "code/orbit.js", {}, {});
    ASSERT_TRUE(document);
    EXPECT_EQ(member_keys(*document),
        (std::vector<std::string> {"schema", "type", "content", "st", "dur", "layer", "compositeLayer",
            "camera", "lights", "objects", "timeline", "sceneCode"}));
    // Fragments are searched in the compact text, so the spelling of numbers and the order of
    // neighbouring members are part of the check: 1000 has to be written as an integer and 0.35
    // without rounding noise.
    const std::string text = json::to_compact(*document);
    for (const std::string_view expected : {R"("fov":45,"near":0.1,"far":1000)",
             R"({"id":"ambient","type":"ambient","color":"#ffffff","intensity":1.2})",
             R"("intensity":2,"position":{"x":4,"y":5,"z":6})", R"("position":{"x":0,"y":0,"z":6})",
             R"("roughness":0.35,"metalness":0.15)", R"("rotation":{"x":0.25,"y":0.35,"z":0})",
             R"({"frame":0,"value":{"x":0.25,"y":0.35,"z":0}})",
             R"({"frame":89,"value":{"x":0.25,"y":6.633185307179586,"z":0}})"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;

    // The last keyframe is the duration minus one but never below zero. For 18000 frames that is
    // 17999; for 1 frame it is 0; for 0 frames it must also be 0, where a plain unsigned
    // subtraction would wrap to a huge number. In the two short scenes both keyframes therefore
    // sit on frame 0.
    for (const auto& [frames, last] : {std::pair {1u, 0u}, {0u, 0u}, {18000u, 17999u}}) {
        const auto short_scene
            = default_motion_scene("orbit", "Orbit", frames, "threejs", "code/orbit.js", {}, {});
        const json::Value& keyframes = *short_scene->find("timeline")->as_array()[0].find("keyframes");
        EXPECT_EQ(*keyframes.as_array()[0].find("frame"), json::Value(0)) << frames;
        EXPECT_EQ(*keyframes.as_array()[1].find("frame"), json::Value(last)) << frames;
        // The duration itself is not clamped: a scene of 0 frames keeps "dur" 0, although
        // validation later asks for a positive one.
        EXPECT_EQ(*short_scene->find("dur"), json::Value(frames));
    }
}

TEST(DefaultMotionScene, AssetListsOfDifferentLengthsFailWithBothCounts)
{
    // Two paths against one handle leave a path without a partner. The builder refuses the lists
    // as a whole and reports both counts, instead of dropping the extra path.
    const auto document = default_motion_scene(
        "intro", "Intro", 90, "pixi", "code/intro.js", {"assets/a.png", "assets/b.png"}, {"@asset:a.png"});
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), "Scene asset identity is incomplete: 2 local paths but 1 portable handles.");
}

TEST(DefaultMotionScene, AnEmptyNameGivesAnEmptyContentAndSubject)
{
    // Building does not validate. An empty name is copied through as it is, while
    // validate_motion_scene refuses a document whose content is blank.
    const auto document = default_motion_scene("intro", "", 90, "canvas2d", "code/intro.js", {}, {});
    ASSERT_TRUE(document);
    EXPECT_EQ(*document->find("content"), json::Value(""));
    EXPECT_EQ(*document->find("intent")->find("subject"), json::Value(""));
}

// ---- Golden documents ---------------------------------------------------------------------------

TEST(MotionSceneFiles, ASynchronisedDefaultPixiDocumentMatchesTheStoredFileByteForByte)
{
    // This golden file holds the synchronised form, so it also pins the added canvas and the
    // removal of "st". Any change in member order, indentation or number format shows up here.
    model::SceneMetadata meta = metadata();
    ASSERT_TRUE(synchronize_motion_scene(meta, motion_scene_ref(), canvas_of(), fps));
    EXPECT_EQ(json::to_pretty(*meta.motion_scene) + "\n", read_fixture("pixi-default.json"));
}

TEST(MotionSceneFiles, ADefaultThreeDocumentMatchesTheStoredFileByteForByte)
{
    // Here the plain default is compared without synchronising, so the stored text still has "st"
    // and has no canvas. With 120 frames the last keyframe falls on frame 119.
    const auto document = default_motion_scene("orbit", "Orbit", 120, "threejs", "code/orbit.js", {}, {});
    ASSERT_TRUE(document);
    EXPECT_EQ(json::to_pretty(*document) + "\n", read_fixture("three-default.json"));
}

// ---- Metadata -----------------------------------------------------------------------------------

TEST(ValidateMetadata, ChecksSchemaIdNameVibeAssetPathsThenTheDocumentFirstFailureWinning)
{
    // A row names the situation, edits otherwise valid metadata, and gives the expected message,
    // where an empty text means that validation passes.
    struct Case {
        std::string name;
        std::function<void(model::SceneMetadata&)> change;
        std::string expected;
    };
    // Exactly at the limit for a vibe. One more character, even a trailing space, goes over it,
    // which shows that the text is not trimmed before it is counted.
    const std::string thousand(1000, 'v');
    const std::vector<Case> cases = {
        {"a synchronised scene", [](auto&) {}, ""},
        {"the first schema", [](auto& m) { m.schema = "kestrovan.scene.v1"; }, ""},
        {"another schema", [](auto& m) { m.schema = "kestrovan.scene.v3"; },
            "Scene intro has an unsupported metadata schema."},
        {"another id", [](auto& m) { m.id = "outro"; },
            "Scene metadata id outro does not match timeline id intro."},
        {"a blank name", [](auto& m) { m.name = " \t "; },
            "Scene metadata name must contain between 1 and 120 characters."},
        {"a name with a control character", [](auto& m) { m.name = "In\x7ftro"; },
            "Scene metadata name cannot contain control characters."},
        {"1,000 characters of vibe", [&](auto& m) { m.vibe = thousand; }, ""},
        {"1,000 two-byte characters of vibe",
            [](auto& m) {
                // The letter takes two bytes in UTF-8, so this vibe is 2,000 bytes long but 1,000
                // characters. It passes only if characters are counted and not bytes.
                m.vibe.clear();
                for (int i = 0; i < 1000; ++i)
                    m.vibe += "\u00e9";
            },
            ""},
        {"1,001 characters of vibe counting a trailing space", [&](auto& m) { m.vibe = thousand + " "; },
            "Scene intro vibe is longer than 1,000 characters."},
        {"an asset path outside assets/", [](auto& m) { m.asset_paths = {"logo.png"}; },
            "Asset path \"logo.png\" must be a normalized project-relative path below assets/."},
        {"an asset attached twice",
            [](auto& m) {
                // The handles are doubled along with the paths so that both lists stay equally
                // long and the repeated asset is the only fault.
                m.asset_paths = {"assets/logo.png", "assets/logo.png"};
                m.asset_handles = {"@asset:logo.png", "@asset:logo.png"};
            },
            "Asset assets/logo.png is attached more than once."},
        {"an asset file that does not exist is not looked for",
            [](auto& m) { m.asset_paths = {"assets/nowhere/logo.png"}; }, ""},
        {"a document fault comes last", [](auto& m) { m.motion_scene->as_object().set("dur", 0); },
            "Scene intro motion payload requires a positive dur."},
        {"the schema before the id",
            [](auto& m) {
                // From here on the rows plant two faults, one for each of two neighbouring checks.
                // Getting the message of the first proves the order, which a row with a single
                // fault could not do.
                m.schema = "";
                m.id = "x";
            },
            "Scene intro has an unsupported metadata schema."},
        {"the id before the name",
            [](auto& m) {
                // An empty name would be refused by itself, so the id message shows that the name
                // has not been looked at yet.
                m.id = "x";
                m.name = "";
            },
            "Scene metadata id x does not match timeline id intro."},
        {"the name before the vibe",
            [&](auto& m) {
                // The vibe is 2,000 characters long and would fail too, but the name is checked
                // before it.
                m.name = "";
                m.vibe = thousand + thousand;
            },
            "Scene metadata name must contain between 1 and 120 characters."},
        {"the vibe before the asset paths",
            [&](auto& m) {
                // 1,001 characters are one too many, and the path is not below assets/. The length
                // is reported, so the paths are checked after the vibe.
                m.vibe = thousand + "!";
                m.asset_paths = {"/etc/passwd"};
            },
            "Scene intro vibe is longer than 1,000 characters."},
        {"the asset paths before the document",
            [](auto& m) {
                // The path holds a single backslash, while the expected message shows two, because
                // the path is quoted with escapes. Backslashes also get a message of their own,
                // different from the one for a path outside assets/.
                m.asset_paths = {"assets\\logo.png"};
                // A number is no document at all, so it would give the message about an object
                // being required if the document were checked before the paths.
                m.motion_scene = json::Value(3);
            },
            "Asset path \"assets\\\\logo.png\" is not project-relative."},
    };
    for (const auto& c : cases) {
        // Metadata and document are built anew for each row, so one row's edit cannot reach the
        // next. The unedited base must be valid, or rows that expect success would fail for
        // reasons of their own.
        model::SceneMetadata meta = metadata(synced_document(motion_scene_ref()));
        c.change(meta);
        EXPECT_EQ(write_outcome(validate_metadata(meta, motion_scene_ref(), canvas_of(), fps)), c.expected)
            << c.name;
    }
}

// ---- Motion documents ---------------------------------------------------------------------------

namespace {

// Like the metadata rows, but the edit receives the members of the document directly. An empty
// expected text again means that the document passes.
struct DocumentCase {
    std::string name;
    std::function<void(json::Object&)> change;
    std::string expected;
};

// Each case edits a synchronised default document of a scene whose entry names `engine`.
void run_document_cases(const std::optional<std::string>& engine, const std::vector<DocumentCase>& cases)
{
    // The same entry is used to build the base and to validate the edited copy. A document built
    // for one engine and checked against another would fail on its schema before the edit under
    // test mattered.
    const model::SceneRef ref = motion_scene_ref(engine);
    const json::Value base = synced_document(ref);
    for (const auto& c : cases) {
        // The base is built once and copied for each case, so edits do not add up. Only the
        // document is validated here, not the id, name or vibe around it.
        model::SceneMetadata meta = metadata(base);
        c.change(meta.motion_scene->as_object());
        EXPECT_EQ(write_outcome(validate_motion_scene(meta, ref, canvas_of(), fps)), c.expected) << c.name;
    }
}

// Replaces the canvas as a whole instead of merging into it, so a member left out of the text is
// really absent. Giving just a width, for example, is how the case without a height is made.
void set_canvas(json::Object& document, std::string_view canvas_json)
{
    document.set("canvas", parse_json(canvas_json));
}

} // namespace

TEST(ValidateMotionScene, ASceneWithoutADocumentFailsOnlyWhenItsEntrySaysThreejs)
{
    // With no document at all, the engine can come only from the entry. The Pixi entry and the one
    // without an engine are content with that, since the document is optional for them.
    const model::SceneMetadata meta = metadata();
    EXPECT_EQ(write_outcome(validate_motion_scene(meta, motion_scene_ref("pixi"), canvas_of(), fps)), "");
    EXPECT_EQ(
        write_outcome(validate_motion_scene(meta, motion_scene_ref(std::nullopt), canvas_of(), fps)), "");
    // The name is compared with its case here too, as in the builder, so "ThreeJS" does not bring
    // in the Three requirement.
    EXPECT_EQ(write_outcome(validate_motion_scene(meta, motion_scene_ref("ThreeJS"), canvas_of(), fps)), "");
    EXPECT_EQ(write_outcome(validate_motion_scene(meta, motion_scene_ref("threejs"), canvas_of(), fps)),
        "Scene intro Three.js engine requires a kestrovan.three-motion.v1 motionScene payload.");
}

TEST(ValidateMotionScene, ADocumentThatIsNotAnObjectFails)
{
    // None of these counts as a missing document. The text "{}" is a JSON string that is not
    // parsed again, and null is a value that is present, unlike the nullopt of metadata().
    for (const auto& value : {json::Value(json::Array {}), json::Value("{}"), json::Value(nullptr)})
        EXPECT_EQ(write_outcome(validate_motion_scene(metadata(value), motion_scene_ref(), canvas_of(), fps)),
            "Scene intro motionScene must be an object.");
}

TEST(ValidateMotionScene, ChecksTheCommonMembersDurationAndCanvasInOrder)
{
    // Duration is rounded half away from zero before it is compared: 89.5 becomes 90 and passes,
    // 89.4 becomes 89 and fails, and 90.5 becomes 91 and fails, though rounding to even would have
    // let it through. The value 1e20 has to end as an ordinary mismatch instead of overflowing a
    // conversion. On the canvas, width and height must be matching numbers, while an fps that is
    // absent or not a number is ignored.
    run_document_cases("pixi",
        {
            {"the synchronised default", [](auto&) {}, ""},
            {"no schema", [](auto& d) { d.swap_remove("schema"); },
                "Scene intro motion payload requires a non-empty schema."},
            {"a blank type", [](auto& d) { d.set("type", "\u3000 "); },
                "Scene intro motion payload requires a non-empty type."},
            {"a content that is not a text", [](auto& d) { d.set("content", 5); },
                "Scene intro motion payload requires a non-empty content."},
            {"the schema before the content",
                [](auto& d) {
                    // Both members are blank, and the schema is reported although the content was
                    // edited first: the order belongs to the validator, not to the edits.
                    d.set("content", "");
                    d.set("schema", "");
                },
                "Scene intro motion payload requires a non-empty schema."},
            {"dur 89.5 rounds to 90", [](auto& d) { d.set("dur", 89.5); }, ""},
            {"dur 90.0", [](auto& d) { d.set("dur", 90.0); }, ""},
            {"dur 89.4", [](auto& d) { d.set("dur", 89.4); },
                "Scene intro motion dur must match its 90-frame timeline duration."},
            {"dur 90.5 rounds away from zero", [](auto& d) { d.set("dur", 90.5); },
                "Scene intro motion dur must match its 90-frame timeline duration."},
            {"dur far too large", [](auto& d) { d.set("dur", 1e20); },
                "Scene intro motion dur must match its 90-frame timeline duration."},
            {"dur 0", [](auto& d) { d.set("dur", 0); },
                "Scene intro motion payload requires a positive dur."},
            {"dur negative", [](auto& d) { d.set("dur", -90); },
                "Scene intro motion payload requires a positive dur."},
            {"dur as a text", [](auto& d) { d.set("dur", "90"); },
                "Scene intro motion payload requires a positive dur."},
            {"no dur", [](auto& d) { d.swap_remove("dur"); },
                "Scene intro motion payload requires a positive dur."},
            {"the content before dur",
                [](auto& d) {
                    // A zero duration and a blank content are both faults. The texts are checked
                    // first, so the content is reported.
                    d.set("dur", 0);
                    d.set("content", " ");
                },
                "Scene intro motion payload requires a non-empty content."},
            {"dur before the schema's value",
                [](auto& d) {
                    // This schema is not empty, so the early check accepts it. Whether it suits
                    // the engine is decided later, after the duration has been examined.
                    d.set("dur", 0);
                    d.set("schema", "kestrovan.three-motion.v1");
                },
                "Scene intro motion payload requires a positive dur."},
            {"no canvas", [](auto& d) { d.swap_remove("canvas"); }, ""},
            {"a canvas that is not an object", [](auto& d) { d.set("canvas", json::Array {}); },
                "Scene intro motion canvas must be an object."},
            {"a canvas of doubles", [](auto& d) { set_canvas(d, R"({"width": 1920.0, "height": 1080})"); },
                ""},
            {"another width", [](auto& d) { set_canvas(d, R"({"width": 1280, "height": 1080, "fps": 30})"); },
                "Scene intro motion canvas must match the project 1920x1080 canvas."},
            {"a width as a text", [](auto& d) { set_canvas(d, R"({"width": "1920", "height": 1080})"); },
                "Scene intro motion canvas must match the project 1920x1080 canvas."},
            {"no height", [](auto& d) { set_canvas(d, R"({"width": 1920})"); },
                "Scene intro motion canvas must match the project 1920x1080 canvas."},
            {"fps 30.0", [](auto& d) { set_canvas(d, R"({"width": 1920, "height": 1080, "fps": 30.0})"); },
                ""},
            {"another fps", [](auto& d) { set_canvas(d, R"({"width": 1920, "height": 1080, "fps": 25})"); },
                "Scene intro motion canvas FPS must match project FPS 30."},
            {"an fps that is not a number",
                [](auto& d) { set_canvas(d, R"({"width": 1920, "height": 1080, "fps": "25"})"); }, ""},
            {"the size before the fps",
                [](auto& d) { set_canvas(d, R"({"width": 1, "height": 1080, "fps": 25})"); },
                "Scene intro motion canvas must match the project 1920x1080 canvas."},
            {"the canvas before the schema's value",
                [](auto& d) {
                    // The type is a proper text that is wrong for this engine. Its value is
                    // compared only after the canvas, so the canvas fault is the one reported.
                    d.set("canvas", 1);
                    d.set("type", "three_scene");
                },
                "Scene intro motion canvas must be an object."},
        });
}

TEST(ValidateMotionScene, PixiAndCanvasDocumentsNeedTheirSchemaNoNodesAndAnIntent)
{
    // One message covers both members, because a wrong schema and a wrong type are reported alike.
    // It quotes the engine, which is why the canvas2d case below expects a different text.
    const std::string pixi_schema_message
        = R"(Scene intro engine "pixi" requires schema "kestrovan.pixi-motion.v1" and type "pixi_scene".)";
    // Nodes must be there and be an empty array: leaving them out, using an object or adding one
    // node gives the same message. Intent only has to be present as far as these cases show, and
    // it is looked at after the nodes.
    run_document_cases("pixi",
        {
            {"a Three schema", [](auto& d) { d.set("schema", "kestrovan.three-motion.v1"); },
                pixi_schema_message},
            {"a Three type", [](auto& d) { d.set("type", "three_scene"); }, pixi_schema_message},
            {"a node", [](auto& d) { d.set("nodes", json::Array {json::Object {}}); },
                "Scene intro Pixi motion nodes must be an empty array."},
            {"no nodes", [](auto& d) { d.swap_remove("nodes"); },
                "Scene intro Pixi motion nodes must be an empty array."},
            {"nodes as an object", [](auto& d) { d.set("nodes", json::Object {}); },
                "Scene intro Pixi motion nodes must be an empty array."},
            {"no intent", [](auto& d) { d.swap_remove("intent"); },
                "Scene intro Pixi motion payload requires intent."},
            {"the nodes before the intent",
                [](auto& d) {
                    // With both members gone, the message about the nodes wins, which places that
                    // check before the one for intent.
                    d.swap_remove("intent");
                    d.swap_remove("nodes");
                },
                "Scene intro Pixi motion nodes must be an empty array."},
        });
    // A canvas scene names its own engine in the message.
    run_document_cases("canvas2d",
        {
            {"the synchronised default", [](auto&) {}, ""},
            {"a wrong type", [](auto& d) { d.set("type", "pixi"); },
                R"(Scene intro engine "canvas2d" requires schema "kestrovan.pixi-motion.v1" and type "pixi_scene".)"},
        });
}

TEST(ValidateMotionScene, ThreeDocumentsNeedTheirSchemaAnUnderlayANumericCameraAndBoundedObjects)
{
    // Unlike the Pixi message, this one does not quote the engine, since it is used for "threejs"
    // alone.
    const std::string three_schema_message
        = R"(Scene intro Three.js engine requires schema "kestrovan.three-motion.v1" and type "three_scene".)";
    // A compositeLayer that is missing or not a text passes. Among texts, "foreground" is known
    // but refused with a message of its own, whereas "overlay" is an unknown value. The last two
    // cases break an object and a track to show that the cloud limits are applied to the document
    // as part of this validation.
    run_document_cases("threejs",
        {
            {"the synchronised default", [](auto&) {}, ""},
            {"a Pixi schema", [](auto& d) { d.set("schema", "kestrovan.pixi-motion.v1"); },
                three_schema_message},
            {"a Pixi type", [](auto& d) { d.set("type", "pixi_scene"); }, three_schema_message},
            {"foreground compositing", [](auto& d) { d.set("compositeLayer", "foreground"); },
                "Scene intro requests Three.js foreground compositing, which is not supported by the cloud "
                "V1 "
                "contract."},
            {"overlay compositing", [](auto& d) { d.set("compositeLayer", "overlay"); },
                "Scene intro Three compositeLayer must be underlay or foreground."},
            {"no compositeLayer", [](auto& d) { d.swap_remove("compositeLayer"); }, ""},
            {"a compositeLayer that is not a text", [](auto& d) { d.set("compositeLayer", 1); }, ""},
            {"no camera", [](auto& d) { d.swap_remove("camera"); },
                "Scene intro Three.js motion payload requires a numeric camera.position."},
            {"a camera position with a text",
                [](auto& d) {
                    // The digit is written as a text, which is not converted: x, y and z must all
                    // be there and all be numbers.
                    d.find("camera")->as_object().set(
                        "position", json::Object {{"x", 0}, {"y", "0"}, {"z", 6}});
                },
                "Scene intro Three.js motion payload requires a numeric camera.position."},
            {"a camera position without z",
                [](auto& d) { d.find("camera")->find("position")->as_object().swap_remove("z"); },
                "Scene intro Three.js motion payload requires a numeric camera.position."},
            {"the compositeLayer before the camera",
                [](auto& d) {
                    // Removing the camera is a fault as well, so the compositing message shows
                    // that the layer is checked first.
                    d.swap_remove("camera");
                    d.set("compositeLayer", "foreground");
                },
                "Scene intro requests Three.js foreground compositing, which is not supported by the cloud "
                "V1 "
                "contract."},
            {"no objects", [](auto& d) { d.swap_remove("objects"); },
                "Scene intro Three.js motion payload requires objects[]."},
            {"no objects at all is allowed",
                [](auto& d) {
                    // The timeline is emptied together with the objects because the default track
                    // turns "subject", an object that no longer exists after this edit. The
                    // objects member itself must stay, even if it is empty.
                    d.set("objects", json::Array {});
                    d.set("timeline", json::Array {});
                },
                ""},
            {"an object fault from the cloud limits",
                [](auto& d) { d.find("objects")->as_array()[0].as_object().set("kind", "laser"); },
                "Scene intro Three object \"subject\" uses unsupported kind \"laser\"."},
            {"a track fault from the cloud limits",
                [](auto& d) { d.find("timeline")->as_array()[0].as_object().set("property", "colour"); },
                "Scene intro subject-turn: unsupported property \"colour\" for target \"subject\"."},
        });
}

TEST(ValidateMotionScene, TheEngineComesFromTheEntryOrElseTheDocumentsSceneCode)
{
    // An entry without an engine takes the document's: a Pixi document claiming "threejs" is then
    // held to the Three rules.
    model::SceneMetadata meta = metadata(synced_document(motion_scene_ref()));
    // The rest of the document remains a Pixi one. Without an engine in the entry it is therefore
    // measured by the Three rules and fails on its schema; with "pixi" in the entry the schema
    // fits, and the disagreement comes up only when the scene code is compared.
    meta.motion_scene->find("sceneCode")->as_object().set("engine", "threejs");
    EXPECT_EQ(write_outcome(validate_motion_scene(meta, motion_scene_ref(std::nullopt), canvas_of(), fps)),
        R"(Scene intro Three.js engine requires schema "kestrovan.three-motion.v1" and type "three_scene".)");
    // An entry's own valid engine wins over the document's.
    EXPECT_EQ(write_outcome(validate_motion_scene(meta, motion_scene_ref("pixi"), canvas_of(), fps)),
        R"(Scene intro motion sceneCode engine "threejs" does not match "pixi".)");
}

TEST(ValidateMotionScene, TheSceneCodeBindingThenTheAttachedAssetsAreCheckedLast)
{
    // The binding compares only what is there as text: a missing sceneCode, one that is not an
    // object, or members of another kind are passed over. "poster" is no member of the default
    // document, so asset references are also found in members that were added freely, and they are
    // matched to the attached handles without regard to case.
    run_document_cases("pixi",
        {
            {"another engine", [](auto& d) { d.find("sceneCode")->as_object().set("engine", "canvas2d"); },
                R"(Scene intro motion sceneCode engine "canvas2d" does not match "pixi".)"},
            {"another entry function",
                [](auto& d) { d.find("sceneCode")->as_object().set("entryFunction", "drawAnimatedFrame"); },
                R"(Scene intro motion sceneCode must use entry function "drawPixiFrame".)"},
            {"the engine before the entry function",
                [](auto& d) {
                    // Both texts are wrong, and the engine is reported although it was set second.
                    d.find("sceneCode")->as_object().set("entryFunction", "x");
                    d.find("sceneCode")->as_object().set("engine", "x");
                },
                R"(Scene intro motion sceneCode engine "x" does not match "pixi".)"},
            {"members that are not texts pass",
                [](auto& d) {
                    // A number and a null stand where texts are expected. Neither is compared, so
                    // the document still passes.
                    d.find("sceneCode")->as_object().set("engine", 1);
                    d.find("sceneCode")->as_object().set("entryFunction", json::Value());
                },
                ""},
            {"a sceneCode that is not an object passes", [](auto& d) { d.set("sceneCode", "code"); }, ""},
            {"no sceneCode passes", [](auto& d) { d.swap_remove("sceneCode"); }, ""},
            {"an attached asset in any case", [](auto& d) { d.set("poster", "@ASSET:LOGO.PNG"); }, ""},
            {"an unattached asset", [](auto& d) { d.set("poster", "@asset:other.png"); },
                R"(Scene intro references "@asset:other.png", but that asset is not attached locally.)"},
            {"the binding before the assets",
                [](auto& d) {
                    // The asset is not attached and the engine does not match. The binding is
                    // examined first, so the asset message does not appear.
                    d.set("poster", "@asset:other.png");
                    d.find("sceneCode")->as_object().set("engine", "threejs");
                },
                R"(Scene intro motion sceneCode engine "threejs" does not match "pixi".)"},
        });
}

// ---- Synchronising ------------------------------------------------------------------------------

TEST(SynchronizeMotionScene, AFreshPixiDocumentMovesSceneCodeIntoTheSlotOfStAndAppendsCanvas)
{
    // Removing "st" moves the last member into its slot, and at that moment the last one is
    // sceneCode. The canvas is added afterwards and so ends up at the end; had it been added
    // first, it would have taken the slot instead.
    model::SceneMetadata meta = metadata();
    ASSERT_TRUE(synchronize_motion_scene(meta, motion_scene_ref(), canvas_of(), fps));
    EXPECT_EQ(member_keys(*meta.motion_scene),
        (std::vector<std::string> {
            "schema", "type", "content", "sceneCode", "dur", "layer", "intent", "nodes", "canvas"}));
    EXPECT_EQ(*meta.motion_scene->find("canvas"),
        parse_json(R"({"width": 1920, "height": 1080, "fps": 30, "aspectRatio": "16:9"})"));
    // Closes the circle: what the synchroniser writes must be accepted by the validator for the
    // same entry, canvas and frame rate.
    EXPECT_EQ(write_outcome(validate_metadata(meta, motion_scene_ref(), canvas_of(), fps)), "");
}

TEST(SynchronizeMotionScene, AMissingThreeDocumentBecomesTheDefaultOneAndValidates)
{
    model::SceneMetadata meta = metadata();
    // Both lists are cleared, since emptying just one would make them differ in length and stop
    // the default document from being built.
    meta.asset_paths.clear();
    meta.asset_handles.clear();
    ASSERT_TRUE(synchronize_motion_scene(meta, motion_scene_ref("threejs"), canvas_of(std::nullopt), fps));
    EXPECT_EQ(member_keys(*meta.motion_scene),
        (std::vector<std::string> {"schema", "type", "content", "sceneCode", "dur", "layer", "compositeLayer",
            "camera", "lights", "objects", "timeline", "canvas"}));
    // The missing aspect ratio appears as an explicit null, and the validator accepts that in the
    // check below.
    EXPECT_EQ(*meta.motion_scene->find("canvas"),
        parse_json(R"({"width": 1920, "height": 1080, "fps": 30, "aspectRatio": null})"));
    EXPECT_EQ(
        write_outcome(validate_metadata(meta, motion_scene_ref("threejs"), canvas_of(std::nullopt), fps)),
        "");
}

TEST(SynchronizeMotionScene, SetsInPlaceAppendsNewMembersAndSwapRemovesEveryDroppedMember)
{
    // The input mixes members that are refreshed, dropped and left alone. The canvas is replaced
    // whole, so "kept" disappears although the canvas stays in its place. Members the synchroniser
    // does not manage, such as "intent" and "custom", survive, and 7.0 remains a floating-point
    // number.
    model::SceneMetadata meta = metadata(parse_json(R"({
        "schema": "kestrovan.pixi-motion.v1", "type": "pixi_scene", "content": "Old", "st": 5, "nodes": [],
        "dur": 89.5, "canvas": {"width": 1, "kept": false},
        "sceneCode": {"code": "function drawPixiFrame() {}", "source": "agent", "engine": "pixi",
            "assetRefs": [{"path": "assets/logo.png", "required": true, "id": "logo-id"},
                {"path": "assets/dropped.png"}]},
        "intent": {},
        "metadata": {"vibe": "v", "a": 1, "assetPaths": [], "b": 2, "createdAt": "t", "updatedAt": "t", "c": 3},
        "custom": 7.0})"));
    // The reference for assets/logo.png is found by its path, keeps its own id and "required", and
    // gains name, ref and url; the one for a path that is not attached is dropped. The order c, a,
    // b in "metadata" can be traced: taking out "vibe" moves c to the front, "assetPaths" gives
    // its slot to "updatedAt", "createdAt" leaves from the end, and "updatedAt" gives way to b.
    ASSERT_TRUE(synchronize_motion_scene(meta, motion_scene_ref(), canvas_of(), fps));
    // "st" gives its slot to "custom"; "code" gives its slot to "entryFunction"; in "metadata" each
    // removal moves the then-last member; "dur" becomes an integer.
    EXPECT_EQ(*meta.motion_scene, parse_json(R"({
        "schema": "kestrovan.pixi-motion.v1", "type": "pixi_scene", "content": "Intro", "custom": 7.0,
        "nodes": [], "dur": 90,
        "canvas": {"width": 1920, "height": 1080, "fps": 30, "aspectRatio": "16:9"},
        "sceneCode": {"entryFunction": "drawPixiFrame", "source": "agent", "engine": "pixi",
            "assetRefs": [{"path": "assets/logo.png", "required": true, "id": "logo-id", "name": "logo.png",
                "ref": "@asset:logo.png", "url": "@asset:logo.png"}],
            "version": "pixi-scene-code-v1", "sceneId": "intro", "codePath": "code/intro.js"},
        "intent": {},
        "metadata": {"c": 3, "a": 1, "b": 2}})"));
    // The duration arrived as 89.5, which the validator would accept after rounding. Synchronising
    // still has to store the entry's own frame count as an integer, not a rounded floating-point
    // number.
    EXPECT_TRUE(meta.motion_scene->find("dur")->is_unsigned());
}

TEST(SynchronizeMotionScene, TheEngineOfTheDocumentIsKeptWhenTheEntryNamesNone)
{
    // The document is first built for canvas2d and then synchronised with an entry that names no
    // engine. The version and entry function are derived again from the engine found in the
    // document, so all three stay consistent instead of falling back to Pixi.
    model::SceneMetadata meta = metadata(synced_document(motion_scene_ref("canvas2d")));
    ASSERT_TRUE(synchronize_motion_scene(meta, motion_scene_ref(std::nullopt), canvas_of(), fps));
    const json::Value& code = *meta.motion_scene->find("sceneCode");
    EXPECT_EQ(code.find("engine")->as_string(), "canvas2d");
    EXPECT_EQ(code.find("version")->as_string(), "scene-code-v1");
    EXPECT_EQ(code.find("entryFunction")->as_string(), "drawAnimatedFrame");
}

TEST(SynchronizeMotionScene, AMissingSceneCodeIsAddedLast)
{
    // Synchronising an existing document does not complete it: schema, type, intent and nodes are
    // still missing in the result, which would not pass validation. The new sceneCode also lacks
    // the "source" that a default document carries.
    model::SceneMetadata meta = metadata(parse_json(R"({"content": "x", "layer": "scene"})"));
    meta.asset_paths.clear();
    meta.asset_handles.clear();
    ASSERT_TRUE(synchronize_motion_scene(meta, motion_scene_ref(), canvas_of(), fps));
    EXPECT_EQ(*meta.motion_scene, parse_json(R"({"content": "Intro", "layer": "scene", "dur": 90,
        "canvas": {"width": 1920, "height": 1080, "fps": 30, "aspectRatio": "16:9"},
        "sceneCode": {"version": "pixi-scene-code-v1", "sceneId": "intro", "codePath": "code/intro.js",
            "engine": "pixi", "entryFunction": "drawPixiFrame", "assetRefs": []}})"));
}

TEST(SynchronizeMotionScene, AFailureLeavesTheEditsMadeBeforeIt)
{
    // A sceneCode that is not an object fails after content, st, dur and canvas were changed.
    model::SceneMetadata meta = metadata(
        parse_json(R"({"content": "Old", "st": 1, "dur": 3, "canvas": null, "sceneCode": "inline"})"));
    // The edits are made directly in the metadata and are not undone on failure. A caller that
    // needs the former document after an error has to keep a copy.
    EXPECT_EQ(write_outcome(synchronize_motion_scene(meta, motion_scene_ref(), canvas_of(), fps)),
        "Scene intro motion sceneCode must be an object.");
    // Removing "st" moves "sceneCode" into the second slot, while "dur" and "canvas" are changed
    // where they stand. The order of the keys thus shows which edits had been made.
    EXPECT_EQ(*meta.motion_scene, parse_json(R"({"content": "Intro", "sceneCode": "inline", "dur": 90,
        "canvas": {"width": 1920, "height": 1080, "fps": 30, "aspectRatio": "16:9"}})"));

    // Asset lists of different lengths fail after the descriptor's own members were set.
    meta = metadata(parse_json(R"({"sceneCode": {"code": "c"}})"));
    // One path against two handles. Unlike the sceneCode that is a text, this fault is noticed
    // only when the asset references are built.
    meta.asset_handles.push_back("@asset:extra.png");
    EXPECT_EQ(write_outcome(synchronize_motion_scene(meta, motion_scene_ref(), canvas_of(), fps)),
        "Scene asset identity is incomplete: 1 local paths but 2 portable handles.");
    // The "code" member is still there and assetRefs is not, so the inline code is dropped only
    // after the references have been built. A failure at this point does not lose it.
    EXPECT_EQ(member_keys(*meta.motion_scene->find("sceneCode")),
        (std::vector<std::string> {"code", "version", "sceneId", "codePath", "engine", "entryFunction"}));
}

TEST(SynchronizeMotionScene, WithoutADocumentAFailureOfTheDefaultLeavesNone)
{
    model::SceneMetadata meta = metadata();
    // With an extra path the default document cannot be built, and it is stored in the metadata
    // only once it is complete.
    meta.asset_paths.push_back("assets/b.png");
    EXPECT_EQ(write_outcome(synchronize_motion_scene(meta, motion_scene_ref(), canvas_of(), fps)),
        "Scene asset identity is incomplete: 2 local paths but 1 portable handles.");
    // Nothing half-built may remain, because a later call would take it for an existing document
    // and edit it instead of building the default.
    EXPECT_FALSE(meta.motion_scene.has_value());
}

TEST(SynchronizeMotionScene, ADocumentThatIsNotAnObjectFailsUnchanged)
{
    // The kind of the document is checked before the first edit, so this failure, unlike the ones
    // inside sceneCode, leaves the value exactly as it was.
    model::SceneMetadata meta = metadata(json::Value(json::Array {json::Value(1)}));
    EXPECT_EQ(write_outcome(synchronize_motion_scene(meta, motion_scene_ref(), canvas_of(), fps)),
        "Scene intro motionScene must be an object.");
    EXPECT_EQ(*meta.motion_scene, json::Value(json::Array {json::Value(1)}));
}
