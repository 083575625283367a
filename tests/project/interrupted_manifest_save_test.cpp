// A save of the edited manifest cut short among its writes (the scene files, then "project.json"):
// whoever takes the project next writes the whole save again from its record, unless
// "project.json" is no longer the file the save replaced, in which case the save gives way.

#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/interrupted_changes.h"
#include "project/load.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;
using test_support::sample_scene;

namespace {

// Stamped on both the edited manifest and the scene files a cut-short save leaves, so one value
// shows that a file came from the save.
constexpr const char* save_time = "2026-03-04T05:06:07.890Z";

// The sample project with "intro" and "outro", and the manifest a save renaming both would write.
model::ProjectManifest write_project_and_edit(const fs::path& root)
{
    auto edited = test_support::write_sample_project(root, {sample_scene("intro"), sample_scene("outro")});
    fs::create_directories(root / ".kestrovan");
    // These edits stay in memory. On disk "project.json" and the scene files keep their old names,
    // so a digest taken afterwards is still that of the file the save would replace.
    edited.scenes[0].name = "First";
    edited.scenes[1].name = "Second";
    edited.updated_at = save_time;
    return edited;
}

// `replaces` has to be the digest of "project.json" as it stood before the save; a caller that
// also changes that file must take the digest first.
void write_record(const fs::path& root, const std::string& replaces, const json::Value& manifest)
{
    test_support::write_text(root / project::manifest_save_record,
        json::to_pretty(json::Object {{"replaces", replaces}, {"manifest", manifest}}) + "\n");
}

// Taken over the raw bytes, so a rewrite that only alters the formatting counts as a different
// file too.
std::string digest_of(const fs::path& file)
{
    return crypto::sha256_hex(test_support::read_text(file));
}

// The scene's file as the cut-short save wrote it: the new name and the save's time.
void leave_scene_written(const fs::path& root, const char* id, const char* name)
{
    auto scene = sample_scene(id);
    scene.metadata.name = name;
    scene.metadata.updated_at = save_time;
    test_support::write_json(root / scene.entry.scene_path, scene.metadata.to_json());
}

} // namespace

TEST(InterruptedManifestSave, IsWrittenAgainWholeWhereverItWasCutShort)
{
    // One entry for each point between the writes: no scene file, the first, both. None of them
    // touches "project.json", so the digest in the record matches in all three rounds and the save
    // must be finished.
    const std::function<void(const fs::path&)> cuts[] = {
        [](const fs::path&) {},
        [](const fs::path& root) { leave_scene_written(root, "intro", "First"); },
        [](const fs::path& root) {
            leave_scene_written(root, "intro", "First");
            leave_scene_written(root, "outro", "Second");
        },
    };
    // Equals the index of the cut, since the cuts are ordered by how many scene files they write:
    // 0, 1, 2.
    int written_before_the_cut = 0;
    for (const auto& cut : cuts) {
        SCOPED_TRACE(fmt::format("{} scene files written before the cut", written_before_the_cut++));
        test_support::TempDir dir;
        const auto edited = write_project_and_edit(dir.path());
        write_record(dir.path(), digest_of(dir / "project.json"), edited.to_json());
        cut(dir.path());

        const auto project = test_support::open_project_at(dir.path());
        ASSERT_TRUE(project) << project.error();
        EXPECT_FALSE(fs::exists(dir / project::manifest_save_record));
        EXPECT_EQ(project->manifest.updated_at, save_time);
        // Stops the test here on a wrong count, because the checks below index both scenes.
        ASSERT_EQ(project->scenes.size(), 2u);
        EXPECT_EQ(project->manifest.scenes[0].name, "First");
        EXPECT_EQ(project->manifest.scenes[1].name, "Second");
        EXPECT_EQ(project->scenes[0].metadata.name, "First");
        EXPECT_EQ(project->scenes[1].metadata.name, "Second");
        // Only the last cut writes "outro" itself; in the first two rounds this time can only come
        // from the recovery.
        EXPECT_EQ(project->scenes[1].metadata.updated_at, save_time);
    }
}

TEST(InterruptedManifestSave, GivesWayWhenTheRecordCannotBeFinishedAsItWasMeant)
{
    // `leave` gets the manifest by value, so a case can spoil its own copy before or after
    // recording it.
    struct Case {
        const char* what;
        // Leaves a record (and whatever else) beside the sample project; `edited` is the save's.
        std::function<void(const fs::path&, model::ProjectManifest)> leave;
    };
    // In the first two cases the digest no longer matches "project.json". In the next three it
    // matches, and the recorded manifest alone is the reason to give way. The last two have a
    // record that lacks its digest or does not parse.
    const Case cases[] = {
        {"another change wrote project.json since",
            [](const fs::path& root, model::ProjectManifest edited) {
                write_record(root, digest_of(root / "project.json"), edited.to_json());
                leave_scene_written(root, "intro", "First");
                auto manifest = project::read_project_manifest(root / "project.json").value();
                manifest.name = "Changed since";
                test_support::write_manifest(root, manifest);
            }},
        {"the save had written project.json",
            [](const fs::path& root, model::ProjectManifest edited) {
                write_record(root, digest_of(root / "project.json"), edited.to_json());
                // The file on disk then has the save's scene names but another project name, so
                // writing the recorded manifest again would lose that later change.
                edited.name = "Changed since";
                test_support::write_manifest(root, edited);
            }},
        {"a scene is missing from the recorded manifest",
            [](const fs::path& root, model::ProjectManifest edited) {
                // One scene is recorded where "project.json" lists two.
                edited.scenes.pop_back();
                write_record(root, digest_of(root / "project.json"), edited.to_json());
            }},
        {"a scene's file path differs",
            [](const fs::path& root, model::ProjectManifest edited) {
                edited.scenes[0].scene_path = "scenes/elsewhere.json";
                write_record(root, digest_of(root / "project.json"), edited.to_json());
            }},
        {"the recorded manifest is not one that opens",
            [](const fs::path& root, model::ProjectManifest edited) {
                edited.fps = 0;
                write_record(root, digest_of(root / "project.json"), edited.to_json());
            }},
        {"no digest",
            [](const fs::path& root, model::ProjectManifest edited) {
                test_support::write_text(root / project::manifest_save_record,
                    json::to_pretty(json::Object {{"manifest", edited.to_json()}}));
            }},
        {"not JSON",
            [](const fs::path& root, model::ProjectManifest) {
                // Ends right after the colon, so the parser runs out of text before any value.
                test_support::write_text(root / project::manifest_save_record, "{\"replaces\":");
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        c.leave(dir.path(), write_project_and_edit(dir.path()));
        // Read after `leave`, so the baseline includes what the case itself wrote. No case writes
        // "outro", so a changed byte there would mean that part of the save was carried out.
        const std::string manifest_before = test_support::read_text(dir / "project.json");
        const std::string outro_before = test_support::read_text(dir / "scenes/outro.json");

        // Without this, the check below that the record is gone would also pass if it had never
        // been written.
        ASSERT_TRUE(fs::exists(dir / project::manifest_save_record));

        const auto loaded = project::load_project_from_root(dir.path());
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_FALSE(fs::exists(dir / project::manifest_save_record));
        EXPECT_EQ(test_support::read_text(dir / "project.json"), manifest_before);
        EXPECT_EQ(test_support::read_text(dir / "scenes/outro.json"), outro_before);
    }
}
