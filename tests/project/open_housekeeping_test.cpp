// What opening tidies and what it leaves alone: temporary files that killed writers left, scene
// files that already hold what opening would write, and an assets folder seen unchanged before.

#include "project/project_lock.h"
#include "project/project_store.h"
#include "project/stale_temporaries.h"
#include "support/asset_project.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using test_support::sample_scene;
using test_support::write_sample_project;

namespace {

struct stat status_of(const fs::path& path)
{
    struct stat status { };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

} // namespace

TEST(StaleTemporaries, OnlyTheNamesAtomicWritesMakeAreTemporary)
{
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(project::is_temporary_file_name(project::temporary_file_name()));
    const std::pair<const char*, bool> names[] = {
        {".tmpAb3xYz", true},
        {".tmp000000", true},
        {".tmpAb3xY", false},
        {".tmpAb3xYz0", false},
        {".tmpAb-xYz", false},
        {"tmpAb3xYzq", false},
        {".TMPAb3xYz", false},
    };
    for (const auto& [name, temporary] : names)
        EXPECT_EQ(project::is_temporary_file_name(name), temporary) << name;
}

TEST(StaleTemporaries, OpeningRemovesThoseOfKilledWritersAndNothingElse)
{
    test_support::TempDir dir;
    test_support::TempDir outside;
    write_sample_project(dir.path(), {sample_scene("intro")});
    fs::create_directories(dir / ".kestrovan");
    fs::create_directories(dir / "assets/deep");
    const char* removed[] = {
        ".tmpAb3xYz", "scenes/.tmpQ0w9E8", "code/.tmpzzzzzz", "assets/.tmp123456", ".kestrovan/.tmpKkKkKk"};
    for (const char* path : removed)
        test_support::write_text(dir / path, "half a file");
    // Not this program's, or not where it writes atomically.
    const char* kept[]
        = {".tmpAb3xY", "scenes/.tmpAb3xYz.json", "exports/.tmpAb3xYz", "assets/deep/.tmpAb3xYz"};
    for (const char* path : kept) {
        fs::create_directories((dir / path).parent_path());
        test_support::write_text(dir / path, "someone's");
    }
    fs::create_directories(dir / "code/.tmpFolder");
    test_support::write_text(outside / "target", "outside");
    fs::create_symlink(outside / "target", dir / "scenes/.tmpLinkxx");

    const auto project = test_support::open_project_at(dir.path());
    ASSERT_TRUE(project) << project.error();
    for (const char* path : removed)
        EXPECT_FALSE(fs::exists(dir / path)) << path;
    for (const char* path : kept)
        EXPECT_TRUE(fs::exists(dir / path)) << path;
    EXPECT_TRUE(fs::is_directory(dir / "code/.tmpFolder"));
    EXPECT_TRUE(fs::is_symlink(dir / "scenes/.tmpLinkxx"));
    EXPECT_EQ(test_support::read_text(outside / "target"), "outside");
}

TEST(StaleTemporaries, AScenesFolderThatLeadsOutOfTheProjectIsNotEntered)
{
    test_support::TempDir dir;
    test_support::TempDir outside;
    write_sample_project(dir.path());
    fs::remove_all(dir / "scenes");
    fs::create_symlink(outside.path(), dir / "scenes");
    test_support::write_text(outside / ".tmpAb3xYz", "not the project's");

    project::remove_stale_temporaries(dir.path());
    EXPECT_TRUE(fs::exists(outside / ".tmpAb3xYz"));
}

TEST(OpenProject, SceneFilesThatAlreadyHoldWhatOpeningWritesAreNotWrittenAgain)
{
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro"), sample_scene("outro")});
    // A compact file differs from what opening writes; the other already is in its form.
    test_support::write_text(
        dir / "scenes/outro.json", json::to_compact(sample_scene("outro").metadata.to_json()));
    const auto intro_before = status_of(dir / "scenes/intro.json");
    const auto outro_before = status_of(dir / "scenes/outro.json");

    ASSERT_TRUE(test_support::open_project_at(dir.path()));
    // A write replaces the file by renaming a new one over it: a new inode.
    EXPECT_EQ(status_of(dir / "scenes/intro.json").st_ino, intro_before.st_ino);
    EXPECT_NE(status_of(dir / "scenes/outro.json").st_ino, outro_before.st_ino);

    const auto outro_after = status_of(dir / "scenes/outro.json");
    ASSERT_TRUE(test_support::open_project_at(dir.path()));
    EXPECT_EQ(status_of(dir / "scenes/outro.json").st_ino, outro_after.st_ino);
}

TEST(OpenProject, AfterATouchUnderAssetsTheSecondOpenReadsNoAsset)
{
    test_support::TempDir dir;
    write_sample_project(dir.path());
    test_support::draw_image(dir / "assets/logo.png", 40, 30);
    ASSERT_TRUE(test_support::open_project_at(dir.path()));
    const std::string manifest = test_support::read_text(dir / "assets.manifest.json");

    // Something under "assets" changes but no media: the manifest comes out the same.
    test_support::write_text(dir / "assets/notes.txt", "not media");
    // Dated apart from the clock: a folder changed within the tick in which a rescan begins is
    // rescanned again by the next open, which is what this open must be spared.
    test_support::set_folder_times(dir / "assets", 1001);
    test_support::set_mtime(dir / "assets.manifest.json", 1000);
    ASSERT_TRUE(test_support::open_project_at(dir.path()));
    EXPECT_EQ(test_support::read_text(dir / "assets.manifest.json"), manifest);

    // Emptied in place, which leaves the folder's time alone: a rescan would refuse the empty file,
    // so the next open succeeds only if it reads no asset.
    test_support::write_text(dir / "assets/logo.png", "");
    const auto again = test_support::open_project_at(dir.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test_support::read_text(dir / "assets.manifest.json"), manifest);
}

TEST(ProjectLock, TheLockFileIsMadeInsideTheProjectAndNeverThroughALink)
{
    test_support::TempDir dir;
    {
        const auto lock = project::lock_project(dir.path());
    }
    EXPECT_TRUE(fs::is_regular_file(dir / project::project_lock_file));

    test_support::TempDir linked;
    test_support::TempDir outside;
    fs::create_symlink(outside.path(), linked / ".kestrovan");
    {
        const auto lock = project::lock_project(linked.path());
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(LoneSceneFiles, OpeningRemovesTheFirstFileOfACutShortCreationAndKeepsEveryOtherFile)
{
    test_support::TempDir dir;
    test_support::TempDir outside;
    write_sample_project(dir.path(), {sample_scene("intro")});
    const auto metadata_of
        = [](const std::string& id) { return json::to_pretty(sample_scene(id).metadata.to_json()) + "\n"; };
    // What a creation killed after its first write leaves.
    test_support::write_text(dir / "scenes/cut.json", metadata_of("cut"));

    // Files the creation could not have written as they are.
    test_support::write_text(dir / "scenes/other.json", metadata_of("someone"));
    test_support::write_text(dir / "scenes/notes.json", "{\"hand\": \"written\"}\n");
    test_support::write_text(dir / "scenes/broken.json", "{");
    auto v1 = sample_scene("old").metadata;
    v1.schema = "kestrovan.scene.v1";
    test_support::write_text(dir / "scenes/old.json", json::to_pretty(v1.to_json()) + "\n");
    test_support::write_text(outside / "linked.json", metadata_of("linked"));
    fs::create_symlink(outside / "linked.json", dir / "scenes/linked.json");
    test_support::write_text(dir / "scenes/twice.json", metadata_of("twice"));
    fs::create_hard_link(dir / "scenes/twice.json", dir / "scenes/twice-copy.txt");
    // A scene whose code exists without being a loadable pair is not a lone file either.
    test_support::write_text(dir / "scenes/withcode.json", metadata_of("withcode"));
    test_support::write_text(dir / "code/withcode.js", "not a scene");

    const auto opened = test_support::open_project_at(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->scenes.size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "scenes/cut.json")));
    for (const char* kept : {"other", "notes", "broken", "old", "linked", "twice", "withcode", "intro"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "scenes" / (std::string(kept) + ".json")))) << kept;
    EXPECT_TRUE(fs::exists(outside / "linked.json"));
}
