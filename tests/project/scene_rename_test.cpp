// Scene settings changes cut short between writing the scene's file and "project.json": whoever
// takes the project next shows the scene under one name, the one the scene's file holds when the
// record proves that file was written by the cut-short change, and changes nothing otherwise.

#include "project/load.h"
#include "project/scene_rename.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using test_support::sample_scene;

namespace {

constexpr const char* change_time = "2026-03-04T05:06:07.890Z";

// The record "intro" → "Renamed" at `change_time` leaves, and the scene's file as that change
// wrote it (name, direction and stamp), with "project.json" as it was.
void leave_change_cut_after_metadata(const fs::path& root)
{
    auto scene = sample_scene("intro");
    scene.metadata.name = "Renamed";
    scene.metadata.vibe = "slow and warm";
    scene.metadata.updated_at = change_time;
    test_support::write_json(root / scene.entry.scene_path, scene.metadata.to_json());
}

// The change cut after the scene's file, with the scene list naming "intro" `listed_name` since.
void leave_change_with_listed_name(const fs::path& root, const char* listed_name)
{
    leave_change_cut_after_metadata(root);
    auto manifest = test_support::sample_manifest();
    auto scene = sample_scene("intro");
    scene.entry.name = listed_name;
    manifest.scenes = {scene.entry, sample_scene("outro").entry};
    test_support::write_manifest(root, manifest);
}

} // namespace

TEST(SceneRename, ASettingsChangeCutShortIsFinishedOnlyWhenTheRecordProvesTheSceneFileWasWritten)
{
    const project::SceneRename recorded {"intro", "Scene intro", "Renamed", change_time};
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> leave;
        // The names the scene list and the scene's file show afterwards.
        const char* listed;
        const char* stored;
    };
    const Case cases[] = {
        {"cut before the scene's file was written", [](const fs::path&) {}, "Scene intro", "Scene intro"},
        {"cut after the scene's file was written", leave_change_cut_after_metadata, "Renamed", "Renamed"},
        {"the scene list already took the new name",
            [](const fs::path& root) { leave_change_with_listed_name(root, "Renamed"); }, "Renamed",
            "Renamed"},
        {"the scene was renamed again since, in the list",
            [](const fs::path& root) { leave_change_with_listed_name(root, "Chosen later"); }, "Chosen later",
            "Renamed"},
        {"the scene's file was written again since by another change",
            [](const fs::path& root) {
                leave_change_cut_after_metadata(root);
                auto scene = sample_scene("intro");
                scene.metadata.name = "Renamed";
                scene.metadata.updated_at = "2026-05-06T07:08:09.012Z";
                test_support::write_json(root / scene.entry.scene_path, scene.metadata.to_json());
            },
            "Scene intro", "Renamed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        test_support::write_sample_project(dir.path(), {sample_scene("intro"), sample_scene("outro")});
        test_support::must(project::record_scene_rename(dir.path(), recorded), "record");
        c.leave(dir.path());
        const std::string outro_before = test_support::read_text(dir / "scenes/outro.json");

        const auto project = test_support::open_project_at(dir.path());
        ASSERT_TRUE(project) << project.error();
        EXPECT_FALSE(fs::exists(dir / project::scene_rename_record));
        EXPECT_EQ(project->manifest.scenes[0].name, c.listed);
        EXPECT_EQ(project->scenes[0].metadata.name, c.stored);
        EXPECT_EQ(project->scenes[1].scene.name, "Scene outro");
        EXPECT_EQ(test_support::read_text(dir / "scenes/outro.json"), outro_before);
        // What was shown is what is stored: a second look finds the same.
        const auto again = project::load_project_from_root(dir.path());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->manifest.scenes[0].name, c.listed);
    }
}

TEST(SceneRename, TheLoaderFinishesACutShortChangeAndDropsARecordItCannotHaveWritten)
{
    test_support::TempDir dir;
    test_support::write_sample_project(dir.path(), {sample_scene("intro")});
    test_support::must(
        project::record_scene_rename(dir.path(), {"intro", "Scene intro", "Renamed", change_time}), "record");
    leave_change_cut_after_metadata(dir.path());

    // Another process that had the project open loads it: it sees one name, the one stored.
    const auto loaded = project::load_project_from_root(dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->manifest.scenes[0].name, "Renamed");
    EXPECT_EQ(loaded->manifest.updated_at, change_time);
    EXPECT_FALSE(fs::exists(dir / project::scene_rename_record));

    const std::string manifest_before = test_support::read_text(dir / "project.json");
    for (const char* record : {"not json",
             "{\"sceneId\":\"../x\",\"previousName\":\"Renamed\",\"name\":\"B\","
             "\"updatedAt\":\"2026-03-04T05:06:07.890Z\"}",
             "{\"sceneId\":\"intro\",\"name\":\"B\"}"}) {
        SCOPED_TRACE(record);
        test_support::write_text(dir / project::scene_rename_record, record);
        ASSERT_TRUE(project::load_project_from_root(dir.path()));
        EXPECT_FALSE(fs::exists(dir / project::scene_rename_record));
        EXPECT_EQ(test_support::read_text(dir / "project.json"), manifest_before);
    }
}
