/*
 * Checks the manifest rules with tables of cases: each case edits a copy of a valid record and
 * names the exact error expected, or none. Builder functions supply the valid local and portable
 * projects, and check_cases runs a table against one validator. A case that breaks two rules at
 * once pins which rule is tested first, so reordering checks in a validator fails here even when
 * each rule still works. Messages are compared as whole strings, so a change of wording also needs
 * a change in these tables.
 */
#include "project/manifest_validation.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace project;
using model::CanvasSpec;
using model::ProjectManifest;
using model::SceneRef;

namespace {

// Hyphenated and in lower case, the plainest of the accepted forms; the UUID test derives its
// space-padded cases from it.
constexpr std::string_view workspace_uuid = "6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d";

// Derives name and paths from the id, so the result meets the path rule by itself: "intro" gives
// scenes/intro.json and code/intro.js. A case that wants only a bad id can pass it here, while one
// that assigns ref.id afterwards leaves the old paths behind.
SceneRef scene_ref_named(std::string id, std::optional<std::string> engine = std::nullopt,
    std::optional<std::string> entry_function = std::nullopt)
{
    SceneRef ref;
    ref.name = "Scene " + id;
    ref.scene_path = "scenes/" + id + ".json";
    ref.code_path = "code/" + id + ".js";
    // Moved only now because the name and both paths above still read the id.
    ref.id = std::move(id);
    ref.duration_frames = 150;
    ref.engine = std::move(engine);
    ref.entry_function = std::move(entry_function);
    return ref;
}

// The engine and the entry function have to match as a pair; this is the pair that an absent
// engine is also measured against.
SceneRef pixi_scene(std::string id)
{
    return scene_ref_named(std::move(id), "pixi", "drawPixiFrame");
}

// Only size and background are set. Profile, aspect ratio and frame rate keep their defaults, so a
// case that assigns one of them tests that member alone.
CanvasSpec canvas()
{
    return {.width = 1920, .height = 1080, .background = "#0b0d12"};
}

// A valid local project: no workspace, contracts or capabilities, scenes without an engine.
ProjectManifest local_project()
{
    return {
        .schema = "kestrovan.project.v2",
        .name = "Launch film",
        .created_at = "2026-01-01T00:00:00.000Z",
        .updated_at = "2026-01-01T00:00:00.000Z",
        .canvas = canvas(),
        .fps = 30,
        .scenes = {scene_ref_named("intro"), scene_ref_named("outro")},
    };
}

// A valid portable project of `schema` with the tables of that schema.
ProjectManifest portable_project(std::string schema = "kestrovan.project.v2")
{
    // Starts from the local project, so whatever makes the project portable is visible in the
    // lines that follow.
    ProjectManifest manifest = local_project();
    manifest.workspace_id = std::string(workspace_uuid);
    manifest.contracts = project_contracts(schema);
    manifest.capabilities = project_capabilities(schema);
    // The schema is moved last because both table lookups above still need its text.
    manifest.schema = std::move(schema);
    // The local scenes are replaced since a portable project needs an explicit engine and entry
    // function in its scenes.
    manifest.scenes = {pixi_scene("intro"), scene_ref_named("outro", "threejs", "buildThreeScene")};
    return manifest;
}

// One row of a table. The change receives the record by reference, so it can edit a member or
// assign a whole new record, as the cases that switch to a portable project do.
template<class Record>
struct RuleCase {
    // Printed with a failure, since the line number inside check_cases is the same for the whole
    // table.
    std::string label;
    std::function<void(Record&)> change;
    std::optional<std::string> error; // nothing: valid
};

// Runs the table in order. A record that passes although an error was expected ends this table at
// once, because ASSERT_FALSE returns from the function; a wrong text is only recorded and the next
// case still runs. That return is also why the function has to be void.
template<class Record, class Validate>
void check_cases(const Record& base, const std::vector<RuleCase<Record>>& cases, Validate validate)
{
    for (const auto& c : cases) {
        // A fresh copy for each case, so an edit cannot leak into the next one.
        Record record = base;
        c.change(record);
        const Result<void> result = validate(record);
        if (c.error) {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error(), *c.error) << c.label;
        } else {
            // The streamed part is evaluated only when the check fails, so error() is not read
            // from a successful result.
            EXPECT_TRUE(result) << c.label << ": " << result.error();
        }
    }
}

// Shared by the canvas table and the manifest tables, which expect the same text to come through
// unchanged when the whole manifest is validated.
const std::string canvas_size_error = "Canvas dimensions must be between 16 and 7,680 pixels.";
const std::string background_error
    = "Canvas background must be 'transparent' or a hexadecimal color such as #0b0d12.";
// Given for text without a colon, such as "16/9" or an empty string. Once there is a colon, a side
// that is missing, malformed or not positive gets the ratio error instead.
const std::string notation_error = "Canvas aspectRatio must use width:height notation.";
const std::string ratio_error = "Canvas aspectRatio must contain positive width and height values.";

} // namespace

// ---- Tables -------------------------------------------------------------------------------------

TEST(ProjectTables, TheCurrentContractsAreTheV2ColumnAndEveryOtherTextGetsTheOlderOne)
{
    const model::ProjectContracts v2 {.project_format = "0.2.0", .motion_schema = "0.3.0"};
    const model::ProjectContracts older {.project_format = "0.1.0", .motion_schema = "0.2.0"};
    EXPECT_EQ(project_contracts("kestrovan.project.v2"), v2);
    EXPECT_EQ(current_project_contracts(), v2);
    // Versions are matched exactly: a later version, an empty string and a different case all fall
    // back to the older column rather than being reported as unknown.
    for (const std::string_view schema :
        {"kestrovan.project.v1", "kestrovan.project.v3", "", "KESTROVAN.PROJECT.V2"})
        EXPECT_EQ(project_contracts(schema), older) << schema;
}

TEST(ProjectTables, TheCapabilitySetsHoldTheirListsInExactlyThisOrder)
{
    // The lists are vectors, which compare element by element, so the order written here is part
    // of what is checked.
    const std::vector<std::string> engines = {"canvas2d", "pixi", "threejs"};
    const std::vector<std::string> entries = {"drawAnimatedFrame", "drawPixiFrame", "buildThreeScene"};
    const std::vector<std::string> motion = {"kestrovan.pixi-motion.v1", "kestrovan.three-motion.v1"};
    const std::vector<std::string> older_types = {"image/png", "image/jpeg", "image/webp", "image/gif",
        "image/svg+xml", "model/gltf-binary", "model/gltf+json"};
    // The newer list is the older one with four video and waveform types appended: 7 + 4 = 11, the
    // size checked below.
    std::vector<std::string> v2_types = older_types;
    for (const char* type :
        {"video/mp4", "video/webm", "video/quicktime", "application/vnd.kestrovan.waveform+json"})
        v2_types.emplace_back(type);

    const model::PortableProjectCapabilities v2 {
        .profile = "motion-scene-media-v2",
        .engines = engines,
        .entry_functions = entries,
        .motion_schemas = motion,
        .asset_mime_types = v2_types,
        .generic_overlays = "blocked",
    };
    // The two sets differ only in profile and asset types; engines, entry functions, motion
    // schemas and the overlay setting are shared.
    model::PortableProjectCapabilities older = v2;
    older.profile = "motion-scene-v1";
    older.asset_mime_types = older_types;

    EXPECT_EQ(v2.asset_mime_types.size(), 11u);
    EXPECT_EQ(project_capabilities("kestrovan.project.v2"), v2);
    EXPECT_EQ(current_portable_project_capabilities(), v2);
    for (const std::string_view schema : {"kestrovan.project.v1", "kestrovan.project.v9", ""})
        EXPECT_EQ(project_capabilities(schema), older) << schema;
}

// ---- Canvas -------------------------------------------------------------------------------------

TEST(ValidateCanvas, ChecksSizeBackgroundProfileAndAspectRatioInThatOrder)
{
    using C = RuleCase<CanvasSpec>;
    // Both ends of the size range are valid, so 16 and 7680 pass while 15 and 7681 fail. A color
    // is # followed by 3, 6 or 8 hexadecimal digits in either case; 4, 5 or 7 digits fail. Nothing
    // is trimmed, so a space on either side is an error, and the fullwidth zeros fail because only
    // ASCII digits count.
    const std::vector<C> cases = {
        {"valid", [](CanvasSpec&) {}, std::nullopt},
        {"16 x 7680", [](CanvasSpec& c) { c.width = 16, c.height = 7680; }, std::nullopt},
        {"7680 x 16", [](CanvasSpec& c) { c.width = 7680, c.height = 16; }, std::nullopt},
        {"width 15", [](CanvasSpec& c) { c.width = 15; }, canvas_size_error},
        {"height 15", [](CanvasSpec& c) { c.height = 15; }, canvas_size_error},
        {"width 7681", [](CanvasSpec& c) { c.width = 7681; }, canvas_size_error},
        {"height 7681", [](CanvasSpec& c) { c.height = 7681; }, canvas_size_error},
        {"width 0", [](CanvasSpec& c) { c.width = 0; }, canvas_size_error},
        {"size before background", [](CanvasSpec& c) { c.width = 0, c.background = "red"; },
            canvas_size_error},

        {"transparent", [](CanvasSpec& c) { c.background = "transparent"; }, std::nullopt},
        {"#ABC", [](CanvasSpec& c) { c.background = "#ABC"; }, std::nullopt},
        {"#0b0d12ff", [](CanvasSpec& c) { c.background = "#0b0d12ff"; }, std::nullopt},
        {"#aBcDeF", [](CanvasSpec& c) { c.background = "#aBcDeF"; }, std::nullopt},
        {"#0b0d1", [](CanvasSpec& c) { c.background = "#0b0d1"; }, background_error},
        {"#abcd", [](CanvasSpec& c) { c.background = "#abcd"; }, background_error},
        {"0b0d12", [](CanvasSpec& c) { c.background = "0b0d12"; }, background_error},
        {"Transparent", [](CanvasSpec& c) { c.background = "Transparent"; }, background_error},
        {"empty", [](CanvasSpec& c) { c.background = ""; }, background_error},
        {"#", [](CanvasSpec& c) { c.background = "#"; }, background_error},
        {"#0b0d1g", [](CanvasSpec& c) { c.background = "#0b0d1g"; }, background_error},
        {"space after", [](CanvasSpec& c) { c.background = "#0b0d12 "; }, background_error},
        {"space before", [](CanvasSpec& c) { c.background = " #0b0d12"; }, background_error},
        {"#0b0d12f", [](CanvasSpec& c) { c.background = "#0b0d12f"; }, background_error},
        {"##abc", [](CanvasSpec& c) { c.background = "##abc"; }, background_error},
        {"fullwidth digits", [](CanvasSpec& c) { c.background = "#\uff10\uff10\uff10"; }, background_error},
        {"background before profile",
            [](CanvasSpec& c) {
                // Both members are wrong, and the expected background text shows that the profile
                // is looked at later.
                c.background = "";
                c.profile = "x";
            },
            background_error},

        {"legacy-v1", [](CanvasSpec& c) { c.profile = "legacy-v1"; }, std::nullopt},
        {"studio-hd-v2", [](CanvasSpec& c) { c.profile = "studio-hd-v2"; }, std::nullopt},
        {"studio-hd-v3", [](CanvasSpec& c) { c.profile = "studio-hd-v3"; },
            "Unsupported canvas profile \"studio-hd-v3\"."},
        {"empty profile", [](CanvasSpec& c) { c.profile = ""; }, "Unsupported canvas profile \"\"."},
        {"profile with quote and control", [](CanvasSpec& c) { c.profile = "a\"b\\c\n\x01"; },
            "Unsupported canvas profile \"a\\\"b\\\\c\\n\\u{1}\"."},
        {"profile before ratio",
            [](CanvasSpec& c) {
                // The capital L alone makes this profile unknown, as names are compared exactly.
                // The ratio below would give the notation error if it were reached first.
                c.profile = "Legacy-v1";
                c.aspect_ratio = "16/9";
            },
            "Unsupported canvas profile \"Legacy-v1\"."},

        {"1.5:1", [](CanvasSpec& c) { c.aspect_ratio = "1.5:1"; }, std::nullopt},
        {"16 : 9", [](CanvasSpec& c) { c.aspect_ratio = "16 : 9"; }, std::nullopt},
        {"4:3 on 1920x1080", [](CanvasSpec& c) { c.aspect_ratio = "4:3"; }, std::nullopt},
        {"+16:9e0", [](CanvasSpec& c) { c.aspect_ratio = "+16:9e0"; }, std::nullopt},
        {".5:5.", [](CanvasSpec& c) { c.aspect_ratio = ".5:5."; }, std::nullopt},
        {"1E2:2.5e-1", [](CanvasSpec& c) { c.aspect_ratio = "1E2:2.5e-1"; }, std::nullopt},
        {"unicode spaces", [](CanvasSpec& c) { c.aspect_ratio = "\u300016\u00a0:\t9\n"; }, std::nullopt},
        {"16/9", [](CanvasSpec& c) { c.aspect_ratio = "16/9"; }, notation_error},
        {"empty ratio", [](CanvasSpec& c) { c.aspect_ratio = ""; }, notation_error},
        {"16:0", [](CanvasSpec& c) { c.aspect_ratio = "16:0"; }, ratio_error},
        {"16:-9", [](CanvasSpec& c) { c.aspect_ratio = "16:-9"; }, ratio_error},
        {"16:", [](CanvasSpec& c) { c.aspect_ratio = "16:"; }, ratio_error},
        {":9", [](CanvasSpec& c) { c.aspect_ratio = ":9"; }, ratio_error},
        {"16:9:1", [](CanvasSpec& c) { c.aspect_ratio = "16:9:1"; }, ratio_error},
        {"inf:1", [](CanvasSpec& c) { c.aspect_ratio = "inf:1"; }, ratio_error},
        {"NaN:1", [](CanvasSpec& c) { c.aspect_ratio = "NaN:1"; }, ratio_error},
        {"1e400:1", [](CanvasSpec& c) { c.aspect_ratio = "1e400:1"; }, ratio_error},
        {"1e-400:1", [](CanvasSpec& c) { c.aspect_ratio = "1e-400:1"; }, ratio_error},
        {"0x10:9", [](CanvasSpec& c) { c.aspect_ratio = "0x10:9"; }, ratio_error},
        {"1 6:9", [](CanvasSpec& c) { c.aspect_ratio = "1 6:9"; }, ratio_error},
        {".:9", [](CanvasSpec& c) { c.aspect_ratio = ".:9"; }, ratio_error},
        {"1e:9", [](CanvasSpec& c) { c.aspect_ratio = "1e:9"; }, ratio_error},
        {"16px:9", [](CanvasSpec& c) { c.aspect_ratio = "16px:9"; }, ratio_error},
        // The canvas frame rate belongs to the manifest's checks.
        {"canvas fps alone", [](CanvasSpec& c) { c.fps = 999; }, std::nullopt},
    };
    // Ratio sides are decimal numbers, exponents included: "1E2:2.5e-1" reads as 100 to 0.25 and
    // passes. Spaces around a side are allowed, Unicode ones too, but not inside it, so "1 6:9"
    // fails. 1e400 is too large for a double and 1e-400 too small, and both are refused. The ratio
    // is not compared with the size, which is why 4:3 passes on 1920 x 1080.
    check_cases(canvas(), cases, validate_canvas);
}

// ---- Scene references ---------------------------------------------------------------------------

TEST(ValidateSceneRef, ChecksIdNameLengthEngineEntryAndPathsInThatOrder)
{
    using C = RuleCase<SceneRef>;
    const std::vector<C> cases = {
        {"valid, no engine", [](SceneRef&) {}, std::nullopt},
        {"valid pixi", [](SceneRef& s) { s = pixi_scene("intro"); }, std::nullopt},
        {"valid canvas", [](SceneRef& s) { s = scene_ref_named("intro", "canvas2d", "drawAnimatedFrame"); },
            std::nullopt},
        {"valid three", [](SceneRef& s) { s = scene_ref_named("intro", "threejs", "buildThreeScene"); },
            std::nullopt},
        {"engine without entry", [](SceneRef& s) { s.engine = "threejs"; }, std::nullopt},

        {"capital id", [](SceneRef& s) { s = scene_ref_named("Intro"); }, "Invalid scene id \"Intro\"."},
        {"empty id", [](SceneRef& s) { s.id = ""; }, "Invalid scene id \"\"."},
        {"65 bytes", [](SceneRef& s) { s = scene_ref_named(std::string(65, 'a')); },
            "Invalid scene id \"" + std::string(65, 'a') + "\"."},
        {"quoted id", [](SceneRef& s) { s.id = "a\"b\t\u200b"; }, "Invalid scene id \"a\\\"b\\t\\u{200b}\"."},
        {"id before name",
            [](SceneRef& s) {
                // An id may not begin with a hyphen; the empty name beside it must go unreported.
                s.id = "-x";
                s.name = "";
            },
            "Invalid scene id \"-x\"."},

        {"empty name", [](SceneRef& s) { s.name = ""; },
            "Scene name must contain between 1 and 120 characters."},
        {"blank name", [](SceneRef& s) { s.name = " \u3000 "; },
            "Scene name must contain between 1 and 120 characters."},
        {"121 characters", [](SceneRef& s) { s.name = std::string(121, 'n'); },
            "Scene name must contain between 1 and 120 characters."},
        {"120 two-byte characters",
            [](SceneRef& s) {
                // The limit counts characters, not bytes: 120 times a two-byte letter is 240 bytes
                // and still passes, while 121 plain letters fail.
                s.name.clear();
                for (int i = 0; i < 120; ++i)
                    s.name += "\u00e9";
            },
            std::nullopt},
        {"control in name",
            [](SceneRef& s) {
                // The literal is split because a b straight after \x7f would be taken as a further
                // hex digit. The character meant is DEL, a control character above the usual range
                // below 0x20.
                s.name = "a\x7f"
                         "b";
            },
            "Scene name cannot contain control characters."},
        {"name before duration",
            [](SceneRef& s) {
                // A duration of 0 is invalid as well, so the name text proves the name comes
                // first.
                s.name = "";
                s.duration_frames = 0;
            },
            "Scene name must contain between 1 and 120 characters."},

        {"duration 1", [](SceneRef& s) { s.duration_frames = 1; }, std::nullopt},
        {"duration 18000", [](SceneRef& s) { s.duration_frames = 18000; }, std::nullopt},
        {"duration 0", [](SceneRef& s) { s.duration_frames = 0; },
            "Scene intro duration must be between 1 and 18,000 frames."},
        {"duration 18001", [](SceneRef& s) { s.duration_frames = 18001; },
            "Scene intro duration must be between 1 and 18,000 frames."},
        {"duration before engine",
            [](SceneRef& s) {
                // Here the duration wins over an engine that would be refused on its own.
                s.duration_frames = 0;
                s.engine = "webgl";
            },
            "Scene intro duration must be between 1 and 18,000 frames."},

        {"webgl", [](SceneRef& s) { s.engine = "webgl"; }, "Scene intro uses unsupported engine \"webgl\"."},
        {"Pixi", [](SceneRef& s) { s.engine = "Pixi"; }, "Scene intro uses unsupported engine \"Pixi\"."},
        {"empty engine", [](SceneRef& s) { s.engine = ""; }, "Scene intro uses unsupported engine \"\"."},
        {"engine before entry",
            [](SceneRef& s) {
                // An unknown engine has no entry function to compare with, so it has to be
                // reported before the pair is checked.
                s.engine = "webgl";
                s.entry_function = "nothing";
            },
            "Scene intro uses unsupported engine \"webgl\"."},

        {"absent engine counts as pixi", [](SceneRef& s) { s.entry_function = "drawAnimatedFrame"; },
            "Scene intro engine \"pixi\" must use entry function \"drawPixiFrame\"."},
        {"absent engine with pixi entry", [](SceneRef& s) { s.entry_function = "drawPixiFrame"; },
            std::nullopt},
        {"three with pixi entry",
            [](SceneRef& s) {
                // The function is valid for another engine. The message names the one that belongs
                // to the engine in the record, here buildThreeScene for threejs.
                s.engine = "threejs";
                s.entry_function = "drawPixiFrame";
            },
            "Scene intro engine \"threejs\" must use entry function \"buildThreeScene\"."},
        {"entry compared exactly",
            [](SceneRef& s) {
                // Only the capitals are missing from drawAnimatedFrame, which is enough to be
                // refused.
                s.engine = "canvas2d";
                s.entry_function = "drawanimatedframe";
            },
            "Scene intro engine \"canvas2d\" must use entry function \"drawAnimatedFrame\"."},
        {"entry before paths",
            [](SceneRef& s) {
                // The base scene has no engine, so the message speaks of pixi. The code path is
                // wrong too and would be reported next.
                s.entry_function = "x";
                s.code_path = "x";
            },
            "Scene intro engine \"pixi\" must use entry function \"drawPixiFrame\"."},

        {"capital I in scene path", [](SceneRef& s) { s.scene_path = "scenes/Intro.json"; },
            "Scene intro must use scenes/intro.json and code/intro.js."},
        {"code path", [](SceneRef& s) { s.code_path = "code/intro.ts"; },
            "Scene intro must use scenes/intro.json and code/intro.js."},
        {"leading dot slash", [](SceneRef& s) { s.scene_path = "./scenes/intro.json"; },
            "Scene intro must use scenes/intro.json and code/intro.js."},
        {"other id's path", [](SceneRef& s) { s.code_path = "code/intra.js"; },
            "Scene intro must use scenes/intro.json and code/intro.js."},
        {"swapped paths",
            [](SceneRef& s) {
                // Both texts are right for this scene but sit in the wrong members, so each path
                // must be checked against its own pattern.
                s.scene_path = "code/intro.js";
                s.code_path = "scenes/intro.json";
            },
            "Scene intro must use scenes/intro.json and code/intro.js."},
        {"empty paths",
            [](SceneRef& s) {
                s.scene_path = "";
                s.code_path = "";
            },
            "Scene intro must use scenes/intro.json and code/intro.js."},
    };
    // The base id is intro, which is why the messages name that scene and its two paths.
    check_cases(scene_ref_named("intro"), cases, validate_scene_ref);
}

// ---- Portable contract --------------------------------------------------------------------------

TEST(ValidatePortableContract, AcceptsTheUuidFormsAndNothingElse)
{
    // Accepted are the hyphenated form, the same in braces or after a lower-case urn:uuid:, and 32
    // digits without hyphens. The extras do not combine with the bare form, so braces around 32
    // digits fail. Version and variant digits are not examined, but hyphen positions are: moving
    // one by a single place is refused although the digit count stays the same.
    const std::vector<std::pair<std::string, bool>> cases = {
        {std::string(workspace_uuid), true},
        {"6F1C2B9E-3D4A-4F5B-8C7D-9E0F1A2B3C4D", true},
        {"{6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d}", true},
        {"urn:uuid:6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", true},
        {"6f1c2b9e3d4a4f5b8c7d9e0f1a2b3c4d", true},
        {"00000000-0000-0000-0000-000000000000", true}, // any version
        {"6f1c2b9e-3d4a-1f5b-0c7d-9e0f1a2b3c4d", true},
        {std::string(workspace_uuid) + " ", false},
        {" " + std::string(workspace_uuid), false},
        {"URN:UUID:6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", false},
        {"{6f1c2b9e3d4a4f5b8c7d9e0f1a2b3c4d}", false},
        {"urn:uuid:6f1c2b9e3d4a4f5b8c7d9e0f1a2b3c4d", false},
        {"6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4", false},
        {"6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4g", false},
        {"6f1c2b9e3-d4a-4f5b-8c7d-9e0f1a2b3c4d", false},
        {"", false},
    };
    for (const auto& [id, valid] : cases) {
        // Contracts and capabilities stay valid, so the outcome depends on the id alone.
        ProjectManifest manifest = portable_project();
        manifest.workspace_id = id;
        const Result<void> result = validate_portable_contract(manifest);
        if (valid) {
            EXPECT_TRUE(result) << id << ": " << result.error();
        } else {
            // Stops the whole test at a wrongly accepted id, since reading an error from a
            // successful result would make no sense.
            ASSERT_FALSE(result) << id;
            EXPECT_EQ(result.error(), "Project workspaceId must be a UUID.") << id;
        }
    }
}

TEST(ValidatePortableContract, RequiresTheWorkspaceThenExactContractsThenExactCapabilities)
{
    // The versions in the text come from the schema's own column, so a v1 project is told 0.1.0
    // and 0.2.0 even when it carries the newer contracts.
    const std::string v2_contract_error
        = "Portable project \"kestrovan.project.v2\" requires project-format 0.2.0 and motion-schema 0.3.0.";
    const std::string v1_contract_error
        = "Portable project \"kestrovan.project.v1\" requires project-format 0.1.0 and motion-schema 0.2.0.";
    // Names the profile that the schema requires, not the one found in the manifest.
    const std::string v2_capability_error
        = "Portable project \"kestrovan.project.v2\" requires the exact "
          "motion-scene-media-v2 capability set with generic overlays blocked.";
    const std::string v1_capability_error = "Portable project \"kestrovan.project.v1\" requires the exact "
                                            "motion-scene-v1 capability set with generic overlays blocked.";
    using C = RuleCase<ProjectManifest>;
    // Workspace id, contracts and capabilities belong together: having one of them makes a project
    // portable and the other two required. The local project has none and passes without further
    // checks.
    const std::vector<C> cases = {
        {"portable v2", [](ProjectManifest&) {}, std::nullopt},
        {"portable v1", [](ProjectManifest& m) { m = portable_project("kestrovan.project.v1"); },
            std::nullopt},
        {"local", [](ProjectManifest& m) { m = local_project(); }, std::nullopt},
        {"contracts without workspace", [](ProjectManifest& m) { m.workspace_id.reset(); },
            "Portable projects require workspaceId."},
        {"capabilities only",
            [](ProjectManifest& m) {
                // Leaves only the capabilities, which are enough to demand a workspace id.
                m.workspace_id.reset();
                m.contracts.reset();
            },
            "Portable projects require workspaceId."},
        {"uuid before contracts",
            [](ProjectManifest& m) {
                // The contracts are missing too, yet the malformed id is reported first.
                m.workspace_id = "x";
                m.contracts.reset();
            },
            "Project workspaceId must be a UUID."},
        {"workspace only",
            [](ProjectManifest& m) {
                // The id alone remains. It is valid, so the check goes on and stops at the absent
                // contracts.
                m.contracts.reset();
                m.capabilities.reset();
            },
            v2_contract_error},
        {"v1 contracts in v2",
            [](ProjectManifest& m) { m.contracts = project_contracts("kestrovan.project.v1"); },
            v2_contract_error},
        {"one member off", [](ProjectManifest& m) { m.contracts->motion_schema = "0.2.0"; },
            v2_contract_error},
        {"v2 contracts in v1",
            [](ProjectManifest& m) {
                // Reverses the mismatch of the cases above: an older project with the newer
                // contracts. The schema decides which column is required.
                m = portable_project("kestrovan.project.v1");
                m.contracts = current_project_contracts();
            },
            v1_contract_error},
        {"contracts before capabilities",
            [](ProjectManifest& m) {
                // With both tables gone, only the contracts are reported.
                m.contracts.reset();
                m.capabilities.reset();
            },
            v2_contract_error},
        {"no capabilities", [](ProjectManifest& m) { m.capabilities.reset(); }, v2_capability_error},
        {"mime types reordered",
            [](ProjectManifest& m) {
                // The same 11 types in reverse order are refused, so the list cannot be treated as
                // a set.
                auto& types = m.capabilities->asset_mime_types;
                std::reverse(types.begin(), types.end());
            },
            v2_capability_error},
        {"mime type repeated",
            [](ProjectManifest& m) {
                // Overwrites the last type with the first. The length stays 11 and the remaining
                // values are all known ones, so neither a count nor a membership test would
                // notice.
                m.capabilities->asset_mime_types.back() = m.capabilities->asset_mime_types[0];
            },
            v2_capability_error},
        {"extra engine", [](ProjectManifest& m) { m.capabilities->engines.push_back("webgl"); },
            v2_capability_error},
        {"entry functions reordered",
            [](ProjectManifest& m) {
                // Engines and entry functions are separate lists, and swapping two entries in one
                // of them is already a mismatch.
                std::swap(m.capabilities->entry_functions[0], m.capabilities->entry_functions[1]);
            },
            v2_capability_error},
        {"motion schema missing", [](ProjectManifest& m) { m.capabilities->motion_schemas.pop_back(); },
            v2_capability_error},
        {"overlays allowed", [](ProjectManifest& m) { m.capabilities->generic_overlays = "allowed"; },
            v2_capability_error},
        {"v1 profile in v2", [](ProjectManifest& m) { m.capabilities->profile = "motion-scene-v1"; },
            v2_capability_error},
        {"v2 set in v1",
            [](ProjectManifest& m) {
                // Contracts stay those of v1 and pass; the newer capability set then fails against
                // the v1 profile named in the message.
                m = portable_project("kestrovan.project.v1");
                m.capabilities = current_portable_project_capabilities();
            },
            v1_capability_error},
        // On its own the routine quotes whatever schema it is given and uses the older tables.
        {"unknown schema",
            [](ProjectManifest& m) {
                // The builder gives an unknown schema the older tables, which is also what the
                // check looks up. The contracts of the current version are put in to create the
                // mismatch.
                m = portable_project("kestrovan.project.v9");
                m.contracts = current_project_contracts();
            },
            "Portable project \"kestrovan.project.v9\" requires project-format 0.1.0 and motion-schema "
            "0.2.0."},
    };
    check_cases(portable_project(), cases, validate_portable_contract);
}

// ---- The whole manifest -------------------------------------------------------------------------

TEST(ValidateManifest, EachRuleReportsItsMessage)
{
    using C = RuleCase<ProjectManifest>;
    // The base is a local v2 project, and switching it to v1 stays valid because it has no
    // contracts or capabilities to disagree with. Both frame rate limits, 1 and 120, are allowed,
    // and a canvas frame rate is accepted only when equal to the project's. Names are not trimmed
    // or refused for outer spaces, but U+0085 counts as a control character just as DEL does.
    const std::vector<C> cases = {
        {"valid local", [](ProjectManifest&) {}, std::nullopt},
        {"valid v1", [](ProjectManifest& m) { m.schema = "kestrovan.project.v1"; }, std::nullopt},
        {"valid portable", [](ProjectManifest& m) { m = portable_project(); }, std::nullopt},
        {"no scenes", [](ProjectManifest& m) { m.scenes.clear(); }, std::nullopt},
        {"unknown schema", [](ProjectManifest& m) { m.schema = "kestrovan.project.v3"; },
            "Unsupported project schema \"kestrovan.project.v3\"; expected kestrovan.project.v1 or "
            "kestrovan.project.v2."},
        {"schema case", [](ProjectManifest& m) { m.schema = "Kestrovan.project.v2"; },
            "Unsupported project schema \"Kestrovan.project.v2\"; expected kestrovan.project.v1 or "
            "kestrovan.project.v2."},
        {"schema with escapes", [](ProjectManifest& m) { m.schema = "v2\"\\\r"; },
            "Unsupported project schema \"v2\\\"\\\\\\r\"; expected kestrovan.project.v1 or "
            "kestrovan.project.v2."},
        {"empty name", [](ProjectManifest& m) { m.name = ""; },
            "Project name must contain between 1 and 120 characters."},
        {"control in name", [](ProjectManifest& m) { m.name = "Launch\u0085film"; },
            "Project name cannot contain control characters."},
        {"untrimmed name", [](ProjectManifest& m) { m.name = "  Launch film  "; }, std::nullopt},
        {"canvas", [](ProjectManifest& m) { m.canvas.background = "red"; }, background_error},
        {"fps 0", [](ProjectManifest& m) { m.fps = 0; }, "Project FPS must be between 1 and 120."},
        {"fps 121", [](ProjectManifest& m) { m.fps = 121; }, "Project FPS must be between 1 and 120."},
        {"fps 1", [](ProjectManifest& m) { m.fps = 1; }, std::nullopt},
        {"fps 120", [](ProjectManifest& m) { m.fps = 120; }, std::nullopt},
        {"canvas fps 24 at 30", [](ProjectManifest& m) { m.canvas.fps = 24; },
            "canvas.fps must match the project FPS."},
        {"canvas fps 30 at 30", [](ProjectManifest& m) { m.canvas.fps = 30; }, std::nullopt},
        {"bad scene", [](ProjectManifest& m) { m.scenes[1].duration_frames = 0; },
            "Scene outro duration must be between 1 and 18,000 frames."},
        {"duplicate id", [](ProjectManifest& m) { m.scenes.push_back(scene_ref_named("intro")); },
            "Scene id intro appears more than once."},
        {"portable scene without entry",
            [](ProjectManifest& m) {
                // The engine threejs stays set, so this shows that one of the two fields is not
                // enough.
                m = portable_project();
                m.scenes[1].entry_function.reset();
            },
            "Portable scene outro requires explicit engine and entryFunction fields."},
        {"portable scene without engine",
            [](ProjectManifest& m) {
                // In a local project a missing engine counts as pixi and would match this entry
                // function. A portable project gets no such default.
                m = portable_project();
                m.scenes[0].engine.reset();
            },
            "Portable scene intro requires explicit engine and entryFunction fields."},
        {"timeline in a v1 project",
            [](ProjectManifest& m) {
                // The project is otherwise a valid v1 project, so the timeline is the only thing
                // left to refuse.
                m.schema = "kestrovan.project.v1";
                m.timeline = model::ProjectTimeline {.schema = "kestrovan.timeline.v1"};
            },
            "Timeline kestrovan.timeline.v1 is only supported by kestrovan.project.v2 projects."},
    };
    check_cases(local_project(), cases, validate_manifest);
}

// Together these cases fix the order: schema, name, canvas, project frame rate, canvas frame rate,
// scene count, portable contract, then the scenes one after another, and the timeline last.
TEST(ValidateManifest, TheFirstFailingStepDecidesTheMessage)
{
    using C = RuleCase<ProjectManifest>;
    const std::vector<C> cases = {
        {"schema before name",
            [](ProjectManifest& m) {
                // An unknown schema ends the check before the empty name is seen.
                m.schema = "x";
                m.name = "";
            },
            "Unsupported project schema \"x\"; expected kestrovan.project.v1 or kestrovan.project.v2."},
        {"name before canvas",
            [](ProjectManifest& m) {
                // A zero width would give the size error if the canvas came first.
                m.name = "";
                m.canvas.width = 0;
            },
            "Project name must contain between 1 and 120 characters."},
        {"canvas before fps",
            [](ProjectManifest& m) {
                // The canvas is checked as a whole before the project's frame rate.
                m.canvas.width = 0;
                m.fps = 0;
            },
            canvas_size_error},
        {"fps before canvas fps",
            [](ProjectManifest& m) {
                // The canvas rate of 24 also differs from 0, but comparing it makes sense only
                // once the project rate is known to be in range.
                m.fps = 0;
                m.canvas.fps = 24;
            },
            "Project FPS must be between 1 and 120."},
        {"canvas fps before scene count",
            [](ProjectManifest& m) {
                // Grows the list to 300 with copies of one scene, which breaks the count and
                // repeats an id; the frame rate mismatch still wins.
                m.canvas.fps = 24;
                m.scenes.resize(300, scene_ref_named("x"));
            },
            "canvas.fps must match the project FPS."},
        {"scene count before portable contract",
            [](ProjectManifest& m) {
                // 257 is one above the limit, and the malformed id would fail the portable
                // contract in the next step.
                m.workspace_id = "not a uuid";
                m.scenes.resize(257, scene_ref_named("x"));
            },
            "A project cannot contain more than 256 scenes."},
        {"scene count before any scene",
            [](ProjectManifest& m) {
                // One invalid scene in front plus 256 valid ones makes 257. If scenes were visited
                // before counting, the first one would be reported instead.
                m.scenes.clear();
                m.scenes.push_back(scene_ref_named("Bad"));
                for (int i = 0; i < 256; ++i)
                    m.scenes.push_back(scene_ref_named("s" + std::to_string(i)));
            },
            "A project cannot contain more than 256 scenes."},
        {"workspace id on a local project fails at the contracts before any scene",
            [](ProjectManifest& m) { m.workspace_id = std::string(workspace_uuid); },
            "Portable project \"kestrovan.project.v2\" requires project-format 0.2.0 and motion-schema "
            "0.3.0."},
        {"portable contract before a bad scene",
            [](ProjectManifest& m) {
                // Contracts without a workspace id already make the project portable, so this
                // fails before the bad scene id is reached.
                m.contracts = current_project_contracts();
                m.scenes[0].id = "Bad";
            },
            "Portable projects require workspaceId."},
        {"scene order decides",
            [](ProjectManifest& m) {
                // The first scene breaks a late rule and the second an early one. The engine text
                // is expected, so a scene goes through its full set of checks before the next one
                // starts.
                m.scenes[0].engine = "webgl";
                m.scenes[1].id = "Bad";
            },
            "Scene intro uses unsupported engine \"webgl\"."},
        {"the scene's own checks before the portable fields",
            [](ProjectManifest& m) {
                // The scene lacks its entry function and also has an unknown engine. Its own rules
                // run first, so the engine is reported rather than the missing field.
                m = portable_project();
                m.scenes[1].entry_function.reset();
                m.scenes[1].engine = "webgl";
            },
            "Scene outro uses unsupported engine \"webgl\"."},
        {"the later duplicate's empty name comes first",
            [](ProjectManifest& m) {
                // The third scene repeats an id and has no name. The name is reported, so
                // uniqueness is tested only after the scene itself has passed.
                m.scenes.push_back(scene_ref_named("intro"));
                m.scenes.back().name = "";
            },
            "Scene name must contain between 1 and 120 characters."},
        {"the later duplicate's portable fields come first",
            [](ProjectManifest& m) {
                // The added scene has neither engine nor entry function, so in a portable project
                // it fails on those fields before its repeated id is noticed.
                m = portable_project();
                m.scenes.push_back(scene_ref_named("intro"));
            },
            "Portable scene intro requires explicit engine and entryFunction fields."},
        {"a duplicate before a later bad scene",
            [](ProjectManifest& m) {
                // The repeat stands third and the invalid id fourth. Duplicates are therefore
                // found while walking the list, not in a separate pass after it.
                m.scenes.push_back(scene_ref_named("intro"));
                m.scenes.push_back(scene_ref_named("Bad"));
            },
            "Scene id intro appears more than once."},
        {"scenes before the timeline",
            [](ProjectManifest& m) {
                // A timeline is refused in a v1 project, but the repeated scene is reported, which
                // puts the timeline after the scenes.
                m.schema = "kestrovan.project.v1";
                m.timeline = model::ProjectTimeline {.schema = "kestrovan.timeline.v1"};
                m.scenes.push_back(scene_ref_named("outro"));
            },
            "Scene id outro appears more than once."},
    };
    check_cases(local_project(), cases, validate_manifest);
}

TEST(ValidateManifest, ExactlyTwoHundredFiftySixScenesPass)
{
    ProjectManifest manifest = local_project();
    manifest.scenes.clear();
    // The ids must differ, or the duplicate rule would fail before the limit is really tested.
    for (int i = 0; i < 256; ++i)
        manifest.scenes.push_back(scene_ref_named("scene-" + std::to_string(i)));
    EXPECT_TRUE(validate_manifest(manifest));
    // The 257th scene is valid and unique, so the count is the only rule it can break.
    manifest.scenes.push_back(scene_ref_named("scene-256"));
    ASSERT_FALSE(validate_manifest(manifest));
    EXPECT_EQ(validate_manifest(manifest).error(), "A project cannot contain more than 256 scenes.");
}

TEST(ValidateManifest, ALocalProjectNeedsNoExplicitEnginesButAPortableOneDoes)
{
    // Takes one manifest through three states: local and valid, portable but incomplete, portable
    // and valid.
    ProjectManifest manifest = local_project();
    // Guards the premise: if the builder ever set an engine, the first check would no longer show
    // that a local project can do without one.
    ASSERT_FALSE(manifest.scenes[0].engine);
    EXPECT_TRUE(validate_manifest(manifest));

    // All three portable members are filled in correctly, which lets the contract pass and leaves
    // the scenes' missing fields as the next failure.
    manifest.workspace_id = std::string(workspace_uuid);
    manifest.contracts = current_project_contracts();
    manifest.capabilities = current_portable_project_capabilities();
    ASSERT_FALSE(validate_manifest(manifest));
    EXPECT_EQ(validate_manifest(manifest).error(),
        "Portable scene intro requires explicit engine and entryFunction fields.");

    // The values equal what an absent engine already stood for, so the scenes mean the same as
    // before and only being explicit makes the difference.
    for (auto& entry : manifest.scenes) {
        entry.engine = "pixi";
        entry.entry_function = "drawPixiFrame";
    }
    EXPECT_TRUE(validate_manifest(manifest));
}
