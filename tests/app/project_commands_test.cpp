// The project commands through the real dispatcher, on real folders.

#include "app/headless.h"
#include "model/loaded_project.h"
#include "platform/files.h"
#include "platform/ids.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"
#include "project/manifest_validation.h"
#include "project/project_lock.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;
using test_support::folder_files;
using test_support::read_text;
using test_support::sample_scene;
using test_support::write_sample_project;
using test_support::write_text;

namespace {

using Harness = test_support::HeadlessHarness;

// Defaults to 1920 by 1080, the size behind the 16:9 canvas expected in the exact manifest text;
// tests about the canvas pass their own size.
json::Object create_args(
    const fs::path& parent, std::string_view name, uint32_t width = 1920, uint32_t height = 1080)
{
    return {{"parentPath", json::Value(parent.string())}, {"name", json::Value(name)},
        {"width", json::Value(width)}, {"height", json::Value(height)}};
}

json::Object path_args(const fs::path& path)
{
    return {{"projectPath", json::Value(path.string())}};
}

json::Object manifest_args(const model::ProjectManifest& manifest)
{
    return {{"manifest", manifest.to_json()}};
}

// Gives the pretty text of `value` as it looks one level down inside another object. Every line
// but the first moves two spaces right, because the first follows its key on the same line: "{\n
// \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }". JSON strings hold line breaks only in escaped form,
// so each '\n' found here is layout and no string content is altered.
std::string indented(const json::Value& value)
{
    std::string text = json::to_pretty(value);
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

// Reads the scene's metadata back from its file, so that a check on it covers what was written and
// not just what the command answered.
model::SceneMetadata metadata_on_disk(const fs::path& file)
{
    return test_support::must(json::from_text<model::SceneMetadata>(read_text(file)), "metadata");
}

} // namespace

// ---- create_project -----------------------------------------------------------------------------

TEST(CreateProject, MakesTheFolderTreeAndExactFilesAndActivatesTheProject)
{
    Harness h;
    test_support::TempDir parent;
    // The name is trimmed for the manifest but keeps its punctuation, "My Film: Part 2!". The
    // folder name is lower-cased, each run of other characters becomes one hyphen, and the final
    // "!" leaves none: "my-film-part-2".
    const auto project = h.project("create_project", create_args(parent.path(), "  My Film: Part 2!\n"));
    const fs::path root = parent / "my-film-part-2";
    EXPECT_EQ(project.root, root.string());
    EXPECT_TRUE(project.scenes.empty());
    for (const char* folder :
        {"scenes", "code", "assets", "exports", ".kestrovan/export-sessions", ".kestrovan/trash"})
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;

    const auto& manifest = project.manifest;
    // An assertion and not an expectation, because the id is dereferenced on the next line and
    // again in the expected text.
    ASSERT_TRUE(manifest.workspace_id);
    EXPECT_TRUE(ids::parse_uuid(*manifest.workspace_id));
    // The id and the creation time differ from run to run, so they are taken from the reply and
    // everything else is spelled out. The creation time is used for "updatedAt" too: a new project
    // must carry the same stamp in both fields.
    const std::string expected = "{\n"
                                 "  \"schema\": \"kestrovan.project.v2\",\n"
                                 "  \"workspaceId\": \""
        + *manifest.workspace_id
        + "\",\n"
          "  \"name\": \"My Film: Part 2!\",\n"
          "  \"createdAt\": \""
        + manifest.created_at + "\",\n  \"updatedAt\": \"" + manifest.created_at
        + "\",\n"
          "  \"canvas\": {\n"
          "    \"width\": 1920,\n"
          "    \"height\": 1080,\n"
          "    \"background\": \"#0b0d12\",\n"
          "    \"profile\": \"studio-hd-v2\",\n"
          "    \"aspectRatio\": \"16:9\",\n"
          "    \"fps\": 30\n"
          "  },\n"
          "  \"fps\": 30,\n"
          "  \"scenes\": [],\n"
          "  \"contracts\": "
        + indented(project::current_project_contracts().to_json()) + ",\n  \"capabilities\": "
        + indented(project::current_portable_project_capabilities().to_json()) + "\n}\n";
    // Comparing the whole text also fixes the order of the keys, the indentation and the final
    // line break, which a comparison of parsed values would let change unnoticed.
    EXPECT_EQ(read_text(root / "project.json"), expected);
    EXPECT_EQ(read_text(root / "assets.manifest.json"),
        "{\n  \"schema\": \"kestrovan.assets.v2\",\n  \"assets\": []\n}\n");

    // The reply does not show whether the project became the active one, so the application's own
    // state is asked, both for the root and for the registered assets folder.
    EXPECT_EQ(h.active_root(), root);
    EXPECT_TRUE(h.app().asset_folders().contains(root / "assets"));
}

TEST(CreateProject, RefusesBadNamesAndCanvasesBeforeTouchingTheDisk)
{
    Harness h;
    test_support::TempDir parent;
    // The first name is empty once trimmed, the second is one character over the limit of 120, and
    // the third has its tab in the middle, where trimming cannot remove it.
    const std::pair<std::string, std::string> cases[] = {
        {"   ", "Project name must contain between 1 and 120 characters."},
        {std::string(121, 'x'), "Project name must contain between 1 and 120 characters."},
        {"a\tb", "Project name cannot contain control characters."},
    };
    for (const auto& [name, message] : cases)
        EXPECT_EQ(h.error("create_project", create_args(parent.path(), name)), message) << name;
    // For a canvas of 8 by 8 only the refusal is checked, not its wording.
    EXPECT_FALSE(h.error("create_project", create_args(parent.path(), "Tiny", 8, 8)).empty());
    // Checked once after all the refusals: a folder left behind by any one of them would show
    // here.
    EXPECT_TRUE(fs::is_empty(parent.path()));
    EXPECT_FALSE(h.active_root());
}

TEST(CreateProject, FolderNamesAndAspectRatiosFollowTheNameAndSize)
{
    struct Case {
        const char* name;
        uint32_t width, height;
        const char* folder;
        const char* ratio;
    };
    // Bytes outside ASCII add nothing to a folder name: the first name keeps only its "t", and the
    // second keeps nothing and gets the fallback name. Hyphens at the ends go and double ones
    // become one. Ratios are divided by the greatest common divisor: 1280:720 by 80 is 16:9, while
    // 1081 and 1080 share no divisor and stay as they are.
    const Case cases[] = {
        {"\xc3\x89t\xc3\xa9", 1280, 720, "t", "16:9"},
        {"\xe6\x97\xa5\xe6\x9c\xac", 1000, 1000, "kestrovan-project", "1:1"},
        {"--Hello--World--", 1081, 1080, "hello-world", "1081:1080"},
    };
    Harness h;
    test_support::TempDir parent;
    for (const auto& c : cases) {
        const auto project
            = h.project("create_project", create_args(parent.path(), c.name, c.width, c.height));
        EXPECT_EQ(project.root, (parent / c.folder).string()) << c.name;
        EXPECT_EQ(project.manifest.canvas.aspect_ratio, c.ratio) << c.name;
    }
}

TEST(CreateProject, AnExistingFolderAFileParentOrAMissingParentIsRefused)
{
    Harness h;
    test_support::TempDir parent;
    h.project("create_project", create_args(parent.path(), "Demo"));
    // The clash is between folder names, not project names: "DEMO!" differs from "Demo" but also
    // comes down to "demo".
    EXPECT_EQ(h.error("create_project", create_args(parent.path(), "DEMO!")),
        "A folder named \"demo\" already exists in " + parent.path().string()
            + ". Choose a different project name or location.");
    write_text(parent / "file", "x");
    EXPECT_EQ(h.error("create_project", create_args(parent / "file", "Other")),
        (parent / "file").string() + " is not a folder.");
    // A missing parent is an error and is not created on the way; the text ends with the system's
    // own message for ENOENT.
    EXPECT_EQ(h.error("create_project", create_args(parent / "missing", "Other")),
        "Could not access project location " + (parent / "missing").string()
            + ": No such file or directory (os error 2)");
}

TEST(CreateProject, ANewFolderWhoseParentCannotGoToDiskIsNoCreation)
{
    // Called with an empty path and 0, the hook sets no failure; its result only tells whether the
    // hook is built in. The same call further down switches the failure off again.
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    Harness h;
    test_support::TempDir parent;
    files::fail_folder_flushes(parent.path(), EIO);
    const std::string error = h.error("create_project", create_args(parent.path(), "Demo"));
    // The failure is switched off before anything is checked, so that it cannot reach the second
    // creation, which has to succeed in the same parent.
    files::fail_folder_flushes({}, 0);
    // The project folder took its name but the name could not go to disk: it went back to staging
    // and away with it, so nothing is left in the parent, and the same name can be created again.
    EXPECT_EQ(error, files::io_error("create project folder", parent / "demo", os_error_text(EIO)));
    // The streamed part is evaluated only when the expectation fails, that is when the folder has
    // an entry, so the iterator dereferenced here is then not at its end.
    EXPECT_TRUE(fs::is_empty(parent.path())) << *fs::directory_iterator(parent.path());
    const auto project = h.project("create_project", create_args(parent.path(), "Demo"));
    EXPECT_EQ(project.root, (parent / "demo").string());
    EXPECT_EQ(project.manifest.name, "Demo");
}

// ---- inspect_project_directory ------------------------------------------------------------------

TEST(InspectProjectDirectory, AnswersEveryKindWithItsFixedMessage)
{
    test_support::TempDir dir;
    test_support::TempDir outside;
    const fs::path valid = dir / "valid";
    fs::create_directories(valid);
    write_sample_project(valid, {sample_scene("intro")});
    const fs::path broken = dir / "broken";
    fs::create_directories(broken);
    write_sample_project(broken, {sample_scene("intro")});
    // The manifest still lists the scene and is itself readable; only the code file it points to
    // is gone. That makes the folder "invalid" and not "unsupportedSchema" or "notProject".
    fs::remove(broken / "code/intro.js");
    // Writes the folder and returns its path, so that a row of the table below can create its own
    // folder while the table is being built. All of them therefore exist before the first command
    // runs.
    auto folder_with = [&](const char* name, const char* manifest) {
        fs::create_directories(dir / name);
        write_text(dir / name / "project.json", manifest);
        return dir / name;
    };
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "linked");
    write_text(outside / "project.json", read_text(valid / "project.json"));
    fs::create_symlink(outside / "project.json", dir / "linked/project.json");

    struct Case {
        fs::path path;
        const char* kind;
        const char* message;
    };
    // The kinds separate how far the inspection gets. Without project.json the folder is
    // "notProject"; text that does not parse is "invalid"; JSON with no usable schema string, such
    // as the number 5 or an array, is "unsupportedSchema" with a general message; a string that
    // names another schema is quoted in the message. Only a folder with a supported schema can be
    // found incomplete.
    const Case cases[] = {
        {dir / "missing", "unavailable", "Kestrovan could not access this folder. Choose another folder."},
        {valid / "project.json", "unavailable", "Please choose a folder, not a file."},
        {dir / "empty", "notProject",
            "This folder is not a Kestrovan project. Choose the folder that contains project.json."},
        {folder_with("garbled", "{"), "invalid",
            "This folder has a project.json file, but it cannot be read as a Kestrovan project."},
        {dir / "linked", "invalid",
            "This looks like a Kestrovan project, but it is incomplete or contains invalid project files."},
        {folder_with("numeric", R"({"schema": 5})"), "unsupportedSchema",
            "This folder contains project.json, but it is not a Kestrovan project."},
        {folder_with("array", "[]"), "unsupportedSchema",
            "This folder contains project.json, but it is not a Kestrovan project."},
        {folder_with("future", R"({"schema": "kestrovan.project.v3"})"), "unsupportedSchema",
            "This project uses the unsupported schema \"kestrovan.project.v3\"."},
        {broken, "invalid",
            "This looks like a Kestrovan project, but it is incomplete or contains invalid project files."},
        {valid, "valid", "This is a compatible Kestrovan project."},
    };
    Harness h;
    for (const auto& c : cases) {
        // Even a missing folder gets a successful reply: the problem is told by the "kind" field,
        // not by a command error.
        const auto reply = h.call("inspect_project_directory", path_args(c.path));
        ASSERT_TRUE(reply) << c.path;
        const bool is_valid = std::string_view(c.kind) == "valid";
        // The reply is compared as text, so the order of its fields counts too. The name is filled
        // in only for the valid project, where it is the sample manifest's "Demo"; the broken
        // project has the same manifest and still answers null.
        const std::string expected = std::string("{\"isProject\":") + (is_valid ? "true" : "false")
            + ",\"kind\":\"" + c.kind + "\",\"message\":" + json::quote_json(c.message)
            + ",\"name\":" + (is_valid ? "\"Demo\"" : "null") + "}";
        EXPECT_EQ(json::to_compact(*reply), expected) << c.path;
    }
    // Inspecting is only a look: even the valid folder must not become the active project.
    EXPECT_FALSE(h.active_root());
}

// ---- open_project -------------------------------------------------------------------------------

TEST(OpenProject, ReattachesStagedPairsInIdOrderAndActivatesTheProject)
{
    Harness h;
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro")});
    // These two scenes have files but no entry in the manifest. They are written with "b-scene"
    // first, so the expected order, "a-scene" before "b-scene", cannot come from the order of
    // writing. The listed "intro" stays in front although its id sorts last.
    test_support::write_scene_files(dir.path(), sample_scene("b-scene", "canvas2d"));
    test_support::write_scene_files(dir.path(), sample_scene("a-scene", "threejs"));

    const auto project = h.project("open_project", path_args(dir.path()));
    ASSERT_EQ(project.scenes.size(), 3u);
    EXPECT_EQ(project.scenes[1].scene.id, "a-scene");
    EXPECT_EQ(project.scenes[2].scene.id, "b-scene");
    EXPECT_EQ(h.active_root(), dir.path());
    EXPECT_TRUE(h.app().asset_folders().contains(dir / "assets"));
}

TEST(OpenProject, CompactSceneFilesBecomePrettyWithTheSameContentAndTheirTimesKept)
{
    Harness h;
    test_support::TempDir dir;
    const auto scene = sample_scene("intro");
    write_sample_project(dir.path(), {scene});
    // Replaces the metadata file with the same content on a single line, so that the rewrite made
    // by opening can be seen.
    write_text(dir / "scenes/intro.json", json::to_compact(scene.metadata.to_json()));

    h.project("open_project", path_args(dir.path()));
    EXPECT_EQ(read_text(dir / "scenes/intro.json"), json::to_pretty(scene.metadata.to_json()) + "\n");
    // A change of layout is no edit of the scene: the stored update time has to stay the sample's
    // and not become the time of opening.
    EXPECT_EQ(metadata_on_disk(dir / "scenes/intro.json").updated_at, test_support::sample_time);
}

TEST(OpenProject, AProjectWithoutScenesOpensWithoutWritingAnySceneFile)
{
    Harness h;
    test_support::TempDir dir;
    write_sample_project(dir.path());
    // A file in "scenes" that is not scene metadata must be neither taken for a staged scene nor
    // removed.
    write_text(dir / "scenes/unrelated.txt", "left alone");
    const auto before = folder_files(dir.path());
    const auto project = h.project("open_project", path_args(dir.path()));
    EXPECT_TRUE(project.scenes.empty());
    EXPECT_EQ(folder_files(dir.path()), before);
}

TEST(OpenProject, ThePathIsMadeCanonicalThroughSymbolicLinks)
{
    Harness h;
    test_support::TempDir dir;
    fs::create_directories(dir / "real");
    write_sample_project(dir / "real");
    fs::create_symlink(dir / "real", dir / "alias");
    const auto project = h.project("open_project", path_args(dir / "alias"));
    // Both the reply and the active root hold the link's target, so a project opened through an
    // alias and one opened directly have the same root.
    EXPECT_EQ(project.root, (dir / "real").string());
    EXPECT_EQ(h.active_root(), dir / "real");
}

TEST(OpenProject, FailuresNameThePathAndLeaveTheActiveProjectAlone)
{
    Harness h;
    test_support::TempDir dir;
    fs::create_directories(dir / "first");
    write_sample_project(dir / "first");
    // Gives the failures below an active project to disturb; without it the last check would pass
    // on an empty state.
    h.project("open_project", path_args(dir / "first"));

    write_text(dir / "file", "x");
    fs::create_directories(dir / "bare");
    fs::create_directories(dir / "old-scene");
    auto scene = sample_scene("intro");
    // Only the scene's schema is old while the manifest stays at v2, so the manifest passes and it
    // is the scene that is refused.
    scene.metadata.schema = "kestrovan.scene.v1";
    write_sample_project(dir / "old-scene", {scene});
    // Written in compact form so that the file shows whether opening rewrote it before the
    // refusal.
    write_text(dir / "old-scene/scenes/intro.json", json::to_compact(scene.metadata.to_json()));

    EXPECT_EQ(h.error("open_project", path_args(dir / "missing")),
        "Could not open project folder " + (dir / "missing").string()
            + ": No such file or directory (os error 2)");
    EXPECT_EQ(
        h.error("open_project", path_args(dir / "file")), (dir / "file").string() + " is not a directory.");
    // The folder exists here, so the message names the project.json missing from it, unlike the
    // first case, which names the folder itself.
    EXPECT_EQ(h.error("open_project", path_args(dir / "bare")),
        "Could not resolve " + (dir / "bare/project.json").string()
            + ": No such file or directory (os error 2)");
    EXPECT_EQ(h.error("open_project", path_args(dir / "old-scene")),
        "Project kestrovan.project.v2 requires scene metadata schema kestrovan.scene.v2.");
    // Opening got as far as rewriting the scene's metadata before the load refused it.
    EXPECT_EQ(
        read_text(dir / "old-scene/scenes/intro.json"), json::to_pretty(scene.metadata.to_json()) + "\n");
    EXPECT_EQ(h.active_root(), dir / "first");
}

// ---- save_project_manifest ----------------------------------------------------------------------

class SaveManifest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The files must be on disk before the project is opened, and it must be open before a
        // test saves, since saving works on the active project.
        m_stored
            = write_sample_project(m_dir.path(), {sample_scene("intro"), sample_scene("outro", "canvas2d")});
        m_h.project("open_project", path_args(m_dir.path()));
    }

    Harness m_h;
    test_support::TempDir m_dir;
    // The manifest as written to disk. Tests edit a copy of it, as an editor would send it back,
    // and compare the result with this one.
    model::ProjectManifest m_stored;
};

TEST_F(SaveManifest, KeepsANewSceneOrderAndRenamesTheScenesMetadataWithOneTimeStamp)
{
    auto edited = m_stored;
    std::swap(edited.scenes[0], edited.scenes[1]);
    // After the swap, index 0 is "outro", so it is that scene's metadata file that must take the
    // name "Finale".
    edited.scenes[0].name = "Finale";
    edited.name = "Renamed";

    const auto project = m_h.project("save_project_manifest", manifest_args(edited));
    EXPECT_EQ(project.manifest.name, "Renamed");
    ASSERT_EQ(project.scenes.size(), 2u);
    EXPECT_EQ(project.scenes[0].scene.id, "outro");
    EXPECT_EQ(project.scenes[0].metadata.name, "Finale");
    const auto on_disk = test_support::must(
        json::from_text<model::ProjectManifest>(read_text(m_dir / "project.json")), "manifest");
    EXPECT_EQ(on_disk, project.manifest);
    EXPECT_NE(on_disk.updated_at, test_support::sample_time);
    // Both files get the manifest's new time stamp, including "intro", which only changed its
    // place. Creation times stay as they were.
    for (const char* id : {"intro", "outro"}) {
        const auto metadata = metadata_on_disk(m_dir / "scenes" / (std::string(id) + ".json"));
        EXPECT_EQ(metadata.updated_at, on_disk.updated_at) << id;
        EXPECT_EQ(metadata.created_at, test_support::sample_time) << id;
    }
    EXPECT_EQ(metadata_on_disk(m_dir / "scenes/outro.json").name, "Finale");
}

TEST_F(SaveManifest, RefusesToChangeTheSceneSetTheFilePathsOrTheSchemaAndWritesNothing)
{
    auto fewer = m_stored;
    fewer.scenes.pop_back();
    auto renamed_id = m_stored;
    // The id changes together with both paths. With the old paths left in place, the check that
    // paths follow from the id would refuse it first, as it does for `moved_code`, and the check
    // against the active project's scenes would not be reached.
    renamed_id.scenes[1].id = "other";
    renamed_id.scenes[1].scene_path = "scenes/other.json";
    renamed_id.scenes[1].code_path = "code/other.js";
    auto moved_code = m_stored;
    moved_code.scenes[0].code_path = "code/outro.js";
    auto older_schema = m_stored;
    older_schema.schema = "kestrovan.project.v1";
    // Contracts and capabilities are replaced by those of v1, so the manifest agrees with itself
    // and the change of schema is what gets refused.
    older_schema.contracts = project::project_contracts(older_schema.schema);
    older_schema.capabilities = project::project_capabilities(older_schema.schema);

    const std::pair<model::ProjectManifest, std::string> cases[] = {
        {fewer, "Use the add/delete scene commands to change the project scene set."},
        {renamed_id, "Scene other is not in the active project."},
        // Paths follow from the id, so the manifest check refuses a moved file first.
        {moved_code, "Scene intro must use scenes/intro.json and code/intro.js."},
        {older_schema,
            "The project schema kestrovan.project.v2 cannot be changed to kestrovan.project.v1 from the "
            "editor."},
    };
    const auto before = folder_files(m_dir.path());
    for (const auto& [edited, message] : cases)
        EXPECT_EQ(m_h.error("save_project_manifest", manifest_args(edited)), message);
    // One comparison after the loop covers all four refusals, since a write by any of them would
    // leave the files different.
    EXPECT_EQ(folder_files(m_dir.path()), before);
    // The project still opens.
    m_h.project("open_project", path_args(m_dir.path()));
}

TEST_F(SaveManifest, TheCoreOwnedFieldsComeFromTheStoredManifest)
{
    auto edited = m_stored;
    edited.workspace_id = "11111111-2222-4333-8444-555555555555";
    edited.created_at = "2020-01-01T00:00:00.000Z";
    edited.updated_at = "2020-01-01T00:00:00.000Z";
    // Width and height are the editor's to change and are kept. The ratio sent with them is wrong
    // on purpose: it has to be worked out from the size, 1280:720 giving 16:9, and not copied.
    edited.canvas.width = 1280;
    edited.canvas.height = 720;
    edited.canvas.aspect_ratio = "4:3";
    edited.canvas.profile = "legacy-v1";
    // An engine and entry function that differ from the stored ones are not an error: the save
    // succeeds and the stored "pixi" and "drawPixiFrame" come back.
    edited.scenes[0].engine = "canvas2d";
    edited.scenes[0].entry_function = "drawAnimatedFrame";

    const auto saved = m_h.project("save_project_manifest", manifest_args(edited)).manifest;
    EXPECT_EQ(saved.workspace_id, m_stored.workspace_id);
    EXPECT_EQ(saved.created_at, m_stored.created_at);
    EXPECT_NE(saved.updated_at, "2020-01-01T00:00:00.000Z");
    EXPECT_EQ(saved.canvas.width, 1280u);
    EXPECT_EQ(saved.canvas.aspect_ratio, "16:9");
    EXPECT_EQ(saved.canvas.profile, "studio-hd-v2");
    EXPECT_EQ(saved.scenes[0].engine, "pixi");
    EXPECT_EQ(saved.scenes[0].entry_function, "drawPixiFrame");
    EXPECT_EQ(saved.contracts, m_stored.contracts);
}

TEST(SaveManifestWithoutProject, AsksToOpenOrCreateAProjectFirst)
{
    Harness h;
    EXPECT_EQ(h.error("save_project_manifest", manifest_args(test_support::sample_manifest())),
        "Open or create a project first.");
}

TEST(SaveManifestOfALocalProject, KeepsTheSchemaSoTheProjectStillOpens)
{
    // Without contracts nothing else ties a local project to its schema: a v1 manifest over v2
    // scene files would pass every manifest check and then never load again.
    Harness h;
    test_support::TempDir dir;
    // A project that is not portable has a manifest without contracts, so a changed schema has
    // nothing in the manifest to disagree with.
    auto stored = write_sample_project(dir.path(), {sample_scene("intro")}, /*portable=*/false);
    h.project("open_project", path_args(dir.path()));
    const auto before = folder_files(dir.path());

    auto edited = stored;
    // The schema is the only change; unlike in the test with a portable project, there are no
    // contracts or capabilities to bring into line.
    edited.schema = "kestrovan.project.v1";
    EXPECT_EQ(h.error("save_project_manifest", manifest_args(edited)),
        "The project schema kestrovan.project.v2 cannot be changed to kestrovan.project.v1 from the editor.");
    EXPECT_EQ(folder_files(dir.path()), before);
    EXPECT_EQ(h.project("open_project", path_args(dir.path())).manifest.schema, "kestrovan.project.v2");
}

TEST(ProjectFilesBehindLinks, AreNeitherReadNorWrittenOutsideTheProject)
{
    // The scene's metadata, or the whole "scenes" folder, is a link to a copy outside the project:
    // opening and saving refuse it, and the copy keeps its bytes.
    for (const char* link : {"scenes/intro.json", "scenes"}) {
        Harness h;
        test_support::TempDir dir;
        test_support::TempDir outside;
        const auto stored = write_sample_project(dir.path(), {sample_scene("intro")});
        // Opened while its files are still in place, because the save below needs an active
        // project; the link is put in only afterwards.
        h.project("open_project", path_args(dir.path()));

        // Moving leaves the name free for the link. With "scenes/intro.json" the link leads to the
        // file itself; with "scenes" the folder moves, and scenes/intro.json is reached through
        // it. Both end outside the root, so the same refusal naming the same path is expected.
        fs::rename(dir / link, outside / "moved");
        fs::create_symlink(outside / "moved", dir / link);
        const auto before = folder_files(outside.path());
        const std::string refusal = "Project file " + (dir / "scenes/intro.json").string()
            + " resolves outside the selected project folder.";
        auto edited = stored;
        // The new name would have to be written to the scene's metadata, which is the file now
        // behind the link.
        edited.scenes[0].name = "Renamed";
        EXPECT_EQ(h.error("save_project_manifest", manifest_args(edited)), refusal) << link;
        EXPECT_EQ(h.error("open_project", path_args(dir.path())), refusal) << link;
        EXPECT_EQ(folder_files(outside.path()), before) << link;
    }
}

TEST(ProjectFoldersBehindLinks, AnAssetsOrStateFolderThatIsALinkIsRefusedAndWhereItLeadsKeepsEveryFile)
{
    // A project received from someone else: its own folder is a link to a folder of the user's,
    // which holds a held copy, a record and a file named like a record.
    for (const char* folder : {"assets", ".kestrovan"}) {
        Harness h;
        test_support::TempDir dir;
        test_support::TempDir outside;
        write_sample_project(dir.path(), {sample_scene("intro")});
        // The project's own folder has to go first, since a link cannot be created under a name
        // already in use.
        fs::remove_all(dir / folder);
        fs::create_directories(outside / "code-save.held");
        // "%2F" stands for "/", so as a held copy this names code/intro.js. If the state folder's
        // link were followed, opening could put these bytes over the project's code or clear the
        // files away; the checks below look at both sides.
        write_text(outside / "code-save.held" / "0-code%2Fintro.js", "// theirs\n");
        write_text(outside / "scene-deletion.json", "not a record\n");
        write_text(outside / "key.pem", "PRIVATE\n");
        fs::create_directory_symlink(outside.path(), dir / folder);
        const auto before = test_support::folder_tree(outside.path());
        const std::string code = read_text(dir / "code/intro.js");
        const std::string refusal = "Project folder " + (dir / folder).string()
            + " is a symbolic link or resolves outside the selected project folder.";

        EXPECT_EQ(h.error("open_project", path_args(dir.path())), refusal) << folder;
        // Inspection answers and does not fail here either: opening gives the refusal as an error,
        // inspecting gives the kind "invalid".
        const auto inspected = h.call("inspect_project_directory", path_args(dir.path()));
        ASSERT_TRUE(inspected) << inspected.error();
        EXPECT_EQ(inspected->find("kind")->as_string(), "invalid") << folder;
        EXPECT_EQ(test_support::folder_tree(outside.path()), before) << folder;
        EXPECT_EQ(read_text(dir / "code/intro.js"), code) << folder;
    }
}

TEST(ProjectFoldersBehindLinks, AHeldCopyWhoseNameLeadsOutIsNotPutBackAndTheOpenSaysWhich)
{
    Harness h;
    test_support::TempDir dir;
    test_support::TempDir outside;
    write_sample_project(dir.path(), {sample_scene("intro")});
    write_text(outside / "victim.txt", "the user's own\n");
    const fs::path held = dir / ".kestrovan" / "code-save.held";
    fs::create_directories(held);
    // Builds the name of a held copy for an absolute path: "/tmp/a/victim.txt" gives
    // "0-%2Ftmp%2Fa%2Fvictim.txt". Decoded, it leads to a file outside the project and not to a
    // path under its root.
    std::string name = "0-";
    for (const char c : (outside / "victim.txt").string())
        name += c == '/' ? std::string("%2F") : std::string(1, c);
    write_text(held / name, "hostile bytes\n");

    // The message names both the held copy and the file it leads to, so the user can find the
    // entry that stops the project from opening.
    EXPECT_EQ(h.error("open_project", path_args(dir.path())),
        "Could not put back " + (held / name).string() + ": Project file " + (outside / "victim.txt").string()
            + " resolves outside the selected project folder.");
    EXPECT_EQ(read_text(outside / "victim.txt"), "the user's own\n");
}
