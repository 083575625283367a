// Every writer of "project.json" and of a scene's metadata file keeps to the limits the open
// enforces: a change that would write past the manifest's limit or the scene files' total fails
// with the limit's text, changes nothing on disk, and the project still opens afterwards. Driven
// through the real dispatcher where a command writes, and through the store where the writer is
// the first sync or the re-attachment of staged scenes.

#include "model/loaded_project.h"
#include "platform/crypto.h"
#include "platform/json/writer.h"
#include "project/file_limits.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "project/scenes.h"
#include "project/staged_scenes.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::sample_scene;
using test_support::write_json;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Harness = test_support::HeadlessHarness;

// Every file below `folder` by the digest of its bytes, to show that a refused change wrote
// nothing; the project's lock (and the folder it is made in) holds no project data. A large file
// is known by its inode, size and change time instead: a replacement is a new inode, and a write
// in place a new change time.
std::map<std::string, std::string> fingerprint(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path() == folder / project::project_lock_file
            || entry.path() == folder / fs::path(project::project_lock_file).parent_path())
            continue;
        const std::string name = fs::relative(entry.path(), folder).string();
        struct stat status { };
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0) << entry.path();
        if (!S_ISREG(status.st_mode))
            files[name + "/"] = "";
        else if (status.st_size < (off_t {1} << 20))
            files[name] = crypto::sha256_hex(read_text(entry.path()));
        else
            files[name] = std::to_string(status.st_ino) + " " + std::to_string(status.st_size) + " "
                + std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
    }
    return files;
}

std::string pretty(const json::Value& value)
{
    return json::to_pretty(value) + "\n";
}

// A change made by the editor, with its error text ("(succeeded)" when it did not fail).
using Change = std::function<std::string(Harness&, const fs::path& root)>;

std::string outcome(const Result<void>& result)
{
    return result ? "(succeeded)" : result.error();
}

json::Object settings(std::string_view scene_id, std::string name, std::string vibe)
{
    return {{"input",
        json::Object {{"sceneId", std::string(scene_id)}, {"name", std::move(name)},
            {"vibe", std::move(vibe)}, {"assetPaths", json::Array {}}}}};
}

std::string add_scene(Harness& h, const fs::path&)
{
    return h.error("add_scene", {{"input", json::Object {{"name", "Added"}, {"durationFrames", 30}}}});
}

// The manifest as the editor loaded it, its scenes renamed to names of 120 characters.
std::string save_manifest_with_long_names(Harness& h, const fs::path& root)
{
    auto manifest = test_support::must(project::read_project_manifest(root / "project.json"), "read");
    for (auto& scene : manifest.scenes)
        scene.name = scene.id + std::string(120 - scene.id.size(), 'n');
    return h.error("save_project_manifest", {{"manifest", manifest.to_json()}});
}

// A picture of the project under a long name, there before the project is first opened.
const std::string asset = "assets/" + std::string(100, 'p') + ".svg";

void add_picture(const fs::path& root)
{
    write_text(root / asset, R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
}

// The picture added to scene "a" with its code.
std::string save_code_with_asset(Harness&, const fs::path& root)
{
    const std::string code = read_text(root / "code/a.js");
    const std::vector<std::string> paths {asset};
    const auto saved = project::save_scene_code_with_assets_to_root(root, "a", code, paths);
    return saved ? "(succeeded)" : saved.error();
}

struct LimitCase {
    const char* name;
    Change change;
};

void PrintTo(const LimitCase& limit_case, std::ostream* out)
{
    *out << limit_case.name;
}

// ---- The manifest's limit --------------------------------------------------------------------

// A project whose "project.json" carries a member the editor does not know: an array of zeros that
// the file holds compact, well within the limit, and that the editor's indented form, one element
// on a line, takes past it. Every writer of the manifest writes that member back.
class ManifestLimit : public ::testing::TestWithParam<LimitCase> {
protected:
    static constexpr size_t padding_elements = 700'000;

    void make_project(bool portable = true)
    {
        std::vector<test_support::SampleScene> scenes {sample_scene("a"), sample_scene("b")};
        auto manifest = test_support::write_sample_project(m_dir.path(), scenes, portable);
        json::Value document = manifest.to_json();
        document.as_object().push_back("padding", json::Value(json::Array(padding_elements, json::Value(0))));
        const std::string compact = json::to_compact(document) + "\n";
        ASSERT_LT(compact.size(), project::max_project_manifest_file_bytes);
        ASSERT_GT(pretty(document).size(), project::max_project_manifest_file_bytes);
        write_text(m_dir.path() / "project.json", compact);
        add_picture(m_dir.path());
    }

    test_support::TempDir m_dir;
};

TEST_P(ManifestLimit, AChangeThatWouldWriteTheManifestPastItsLimitWritesNothingAndTheProjectStillOpens)
{
    make_project();
    Harness h;
    const fs::path root = m_dir.path();
    // Opened through the store: a reply of the whole project would cost more than the change.
    ASSERT_EQ(test_support::load_outcome(project::load_project_from_root(root)), "(loaded)");
    h.activate(root);
    const auto before = fingerprint(root);

    const std::string error = GetParam().change(h, root);
    EXPECT_THAT(error, StartsWith("Could not write "));
    EXPECT_THAT(error, HasSubstr("project.json: the file is larger than the 4 MiB limit"));
    EXPECT_EQ(fingerprint(root), before);
    EXPECT_EQ(test_support::load_outcome(project::load_project_from_root(root)), "(loaded)");
}

INSTANTIATE_TEST_SUITE_P(EveryManifestWriter, ManifestLimit,
    ::testing::Values(LimitCase {"SaveProjectManifest",
                          [](Harness& h, const fs::path& root) {
                              auto manifest = test_support::must(
                                  project::read_project_manifest(root / "project.json"), "read");
                              manifest.name = "Renamed";
                              return h.error("save_project_manifest", {{"manifest", manifest.to_json()}});
                          }},
        LimitCase {"AddScene", add_scene},
        LimitCase {"RenameScene",
            [](Harness& h, const fs::path&) {
                return h.error("update_scene_settings", settings("a", "Renamed", ""));
            }},
        LimitCase {"SaveSceneCodeWithAssets", save_code_with_asset},
        LimitCase {"DeleteScene",
            [](Harness& h, const fs::path&) {
                return h.error("delete_scene", {{"sceneId", "b"}});
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestLimit, TheFirstSyncWritesNoManifestPastItsLimit)
{
    make_project(false);
    const fs::path root = m_dir.path();
    ASSERT_EQ(test_support::load_outcome(project::load_project_from_root(root)), "(loaded)");
    const auto before = fingerprint(root);

    const auto migrated = project::migrate_project_for_first_sync(root);
    ASSERT_FALSE(migrated);
    EXPECT_THAT(migrated.error(), HasSubstr("project.json: the file is larger than the 4 MiB limit"));
    EXPECT_EQ(fingerprint(root), before);
    EXPECT_EQ(test_support::load_outcome(project::load_project_from_root(root)), "(loaded)");
}

TEST_F(ManifestLimit, ReattachingAStagedSceneWritesNoManifestPastItsLimit)
{
    make_project();
    const fs::path root = m_dir.path();
    test_support::write_scene_files(root, sample_scene("staged"));
    const auto before = fingerprint(root);

    const auto recovered = project::recover_staged_scene_pairs(root);
    ASSERT_FALSE(recovered);
    EXPECT_THAT(recovered.error(), HasSubstr("project.json: the file is larger than the 4 MiB limit"));
    EXPECT_EQ(fingerprint(root), before);
    EXPECT_EQ(test_support::load_outcome(project::load_project_from_root(root)), "(loaded)");
}

// ---- The scene files' total ------------------------------------------------------------------

// How the scene files of a project are brought to the scenes' total, each within its own limit.
enum class Padding {
    // White space after each document but the first scene's ("a"), which keeps its own size: the
    // open counts those bytes and reads past them quickly, and a writer of scene "a" leaves them.
    AfterTheDocuments,
    // A member the editor does not know, inside every scene's document, which every writer of the
    // scene writes back: for a change that writes every scene file.
    InsideTheDocuments,
};

struct TotalCase {
    const char* name;
    Padding padding;
    uint64_t slack;
    Change change;
};

void PrintTo(const TotalCase& total_case, std::ostream* out)
{
    *out << total_case.name;
}

// A project of four scenes whose files are `slack` bytes short of the scenes' total.
class SceneTotal : public ::testing::TestWithParam<TotalCase> {
protected:
    void make_project(Padding padding, uint64_t slack)
    {
        const fs::path root = m_dir.path();
        std::vector<test_support::SampleScene> scenes;
        for (const char* id : {"a", "b", "c", "d"})
            scenes.push_back(sample_scene(id));
        if (padding == Padding::InsideTheDocuments) {
            for (auto& scene : scenes)
                scene.metadata.extra["padding"] = json::Value(std::string());
        }
        test_support::write_sample_project(root, scenes);
        add_picture(root);

        uint64_t left = project::max_project_scene_metadata_bytes - slack;
        const size_t first = padding == Padding::AfterTheDocuments ? 1 : 0;
        if (first == 1) left -= fs::file_size(root / "scenes/a.json");
        for (size_t i = first; i < scenes.size(); ++i) {
            const fs::path file = root / scenes[i].entry.scene_path;
            std::string text = read_text(file);
            const uint64_t share = left / (scenes.size() - i);
            ASSERT_GT(share, text.size());
            // Written as the editor would write the padding, without building a tree of it.
            const std::string grown(share - text.size(), padding == Padding::AfterTheDocuments ? ' ' : 'x');
            if (padding == Padding::AfterTheDocuments) {
                text += grown;
            } else {
                const size_t empty = text.rfind(R"("padding": "")");
                ASSERT_NE(empty, std::string::npos);
                text.insert(empty + std::string_view(R"("padding": ")").size(), grown);
            }
            ASSERT_LE(text.size(), project::max_scene_metadata_file_bytes);
            write_text(file, text);
            left -= text.size();
        }
        ASSERT_EQ(left, 0u);
    }

    test_support::TempDir m_dir;
};

TEST_P(SceneTotal, AChangeThatWouldTakeTheSceneFilesPastTheirTotalWritesNothingAndTheProjectStillOpens)
{
    make_project(GetParam().padding, GetParam().slack);
    Harness h;
    const fs::path root = m_dir.path();
    // Opened through the store: a reply of the whole project would cost more than the change.
    ASSERT_EQ(test_support::load_outcome(project::load_project_from_root(root)), "(loaded)");
    h.activate(root);
    const auto before = fingerprint(root);

    const std::string error = GetParam().change(h, root);
    EXPECT_THAT(error, StartsWith("Could not write "));
    EXPECT_THAT(error, HasSubstr(project::scene_total_limit_text()));
    EXPECT_EQ(fingerprint(root), before);
    EXPECT_EQ(test_support::load_outcome(project::load_project_from_root(root)), "(loaded)");
}

INSTANTIATE_TEST_SUITE_P(EverySceneWriter, SceneTotal,
    ::testing::Values(TotalCase {"SceneDirection", Padding::AfterTheDocuments, 300,
                          [](Harness& h, const fs::path&) {
                              return h.error(
                                  "update_scene_settings", settings("a", "Scene a", std::string(1000, 'v')));
                          }},
        TotalCase {"AddScene", Padding::AfterTheDocuments, 300, add_scene},
        TotalCase {"SaveSceneCodeWithAssets", Padding::AfterTheDocuments, 100, save_code_with_asset},
        TotalCase {"SaveProjectManifest", Padding::InsideTheDocuments, 300, save_manifest_with_long_names}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
