// Scene deletions cut short by a kill: whoever takes the project next finds a project that opens,
// with the scene either there in full or deleted, and never re-attaches a deleted scene's files.

#include "platform/write_watch.h"
#include "project/load.h"
#include "project/project_store.h"
#include "project/scene_deletion.h"
#include "project/scenes.h"
#include "project/staged_scenes.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using test_support::sample_scene;
using test_support::write_sample_project;

namespace {

std::vector<std::string> listed_ids(const model::LoadedProject& project)
{
    std::vector<std::string> ids;
    for (const auto& scene : project.scenes)
        ids.push_back(scene.scene.id);
    return ids;
}

constexpr const char* batch_name = "1700000000123-intro";

// Where a kill can leave a deletion of "intro" out of the project of "intro" and "outro".
// TakingBack: a failed deletion was putting the scene back, its list first (as it once did), and
// was killed before its files were back.
enum class CutAt { BeforeManifest, AfterManifest, AfterMetadataMove, AfterBothMoves, TakingBack };

void leave_deletion_cut(const fs::path& root, CutAt cut)
{
    const fs::path batch = root / project::trash_folder / batch_name;
    fs::create_directories(batch);
    test_support::must(project::record_scene_deletion(root, {"intro", batch_name}), "record");
    if (cut == CutAt::BeforeManifest) return;
    if (cut == CutAt::TakingBack) {
        fs::rename(root / "scenes/intro.json", batch / "intro.json");
        fs::rename(root / "code/intro.js", batch / "intro.js");
        return;
    }
    auto manifest = test_support::sample_manifest();
    manifest.scenes.push_back(sample_scene("outro").entry);
    test_support::write_manifest(root, manifest);
    if (cut == CutAt::AfterManifest) return;
    fs::rename(root / "scenes/intro.json", batch / "intro.json");
    if (cut == CutAt::AfterMetadataMove) return;
    fs::rename(root / "code/intro.js", batch / "intro.js");
}

} // namespace

TEST(SceneDeletion, ADeletionCutShortIsFinishedOrForgottenByTheNextOpen)
{
    struct Case {
        CutAt cut;
        std::vector<std::string> listed;
        bool in_trash;
    };
    const Case cases[] = {
        {CutAt::BeforeManifest, {"intro", "outro"}, false},
        {CutAt::AfterManifest, {"outro"}, true},
        {CutAt::AfterMetadataMove, {"outro"}, true},
        {CutAt::AfterBothMoves, {"outro"}, true},
        {CutAt::TakingBack, {"intro", "outro"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cut));
        test_support::TempDir dir;
        const auto intro = sample_scene("intro");
        write_sample_project(dir.path(), {intro, sample_scene("outro")});
        leave_deletion_cut(dir.path(), c.cut);

        const auto project = test_support::open_project_at(dir.path());
        ASSERT_TRUE(project) << project.error();
        EXPECT_EQ(listed_ids(*project), c.listed);
        EXPECT_FALSE(fs::exists(dir / project::scene_deletion_record));
        const fs::path batch = dir / project::trash_folder / batch_name;
        if (c.in_trash) {
            // Deleted in full: both files in the trash folder, none left to look like a staged pair.
            EXPECT_EQ(test_support::read_text(batch / "intro.js"), intro.code);
            EXPECT_TRUE(fs::exists(batch / "intro.json"));
            EXPECT_FALSE(fs::exists(dir / "scenes/intro.json"));
            EXPECT_FALSE(fs::exists(dir / "code/intro.js"));
        } else {
            // There in full, and the empty trash folder of the deletion that never happened is gone.
            EXPECT_EQ(test_support::read_text(dir / "code/intro.js"), intro.code);
            EXPECT_FALSE(fs::exists(batch));
        }
        // A second open finds nothing more to do.
        const auto again = test_support::open_project_at(dir.path());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(listed_ids(*again), c.listed);
    }
}

TEST(SceneDeletion, RecoveringStagedScenesFinishesACutDeletionInsteadOfReattachingIt)
{
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro"), sample_scene("outro")});
    leave_deletion_cut(dir.path(), CutAt::AfterManifest);

    const auto recovered = project::recover_staged_scene_pairs(dir.path());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(recovered->scene_ids.empty());
    EXPECT_EQ(listed_ids(recovered->project), std::vector<std::string> {"outro"});
}

TEST(SceneDeletion, AnotherDeletionFinishesTheCutOneFirst)
{
    test_support::TempDir dir;
    write_sample_project(dir.path(), {sample_scene("intro"), sample_scene("outro"), sample_scene("credits")});
    leave_deletion_cut(dir.path(), CutAt::AfterMetadataMove);
    // The cut deletion's manifest lists outro only; credits' files are still on disk.
    auto manifest = test_support::sample_manifest();
    manifest.scenes = {sample_scene("outro").entry, sample_scene("credits").entry};
    test_support::write_manifest(dir.path(), manifest);

    const auto project = project::delete_scene_from_root(dir.path(), "outro");
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(listed_ids(*project), std::vector<std::string> {"credits"});
    EXPECT_TRUE(fs::exists(dir / project::trash_folder / batch_name / "intro.js"));
    EXPECT_FALSE(fs::exists(dir / "code/intro.js"));
    EXPECT_FALSE(fs::exists(dir / project::scene_deletion_record));
}

TEST(SceneDeletion, ACompletedDeletionLeavesNoRecordAndBothFilesInItsTrashFolder)
{
    test_support::TempDir dir;
    const auto intro = sample_scene("intro");
    write_sample_project(dir.path(), {intro, sample_scene("outro")});

    const auto project = project::delete_scene_from_root(dir.path(), "intro");
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(listed_ids(*project), std::vector<std::string> {"outro"});
    EXPECT_FALSE(fs::exists(dir / project::scene_deletion_record));
    std::vector<fs::path> batches;
    for (const auto& entry : fs::directory_iterator(dir / project::trash_folder))
        batches.push_back(entry.path());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(test_support::read_text(batches[0] / "intro.js"), intro.code);
    EXPECT_TRUE(fs::exists(batches[0] / "intro.json"));
}

TEST(SceneDeletion, ARecordThisProgramCannotHaveWrittenIsDroppedWithoutMovingAnyFile)
{
    const char* records[] = {
        R"({"sceneId":"intro","batch":"../../scenes"})",
        R"({"sceneId":"intro","batch":"1700000000123-outro"})",
        R"({"sceneId":"../project","batch":"1-../project"})",
        R"({"sceneId":"intro"})",
        "not json",
    };
    for (const char* record : records) {
        SCOPED_TRACE(record);
        test_support::TempDir dir;
        write_sample_project(dir.path(), {sample_scene("outro")});
        // Files of intro that no manifest lists: a staged pair, which opening attaches.
        test_support::write_scene_files(dir.path(), sample_scene("intro"));
        fs::create_directories(dir / ".kestrovan");
        test_support::write_text(dir / project::scene_deletion_record, record);

        const auto project = test_support::open_project_at(dir.path());
        ASSERT_TRUE(project) << project.error();
        EXPECT_EQ(listed_ids(*project), (std::vector<std::string> {"outro", "intro"}));
        EXPECT_FALSE(fs::exists(dir / project::scene_deletion_record));
    }
}

// A record that cannot be read is not one that is absent: the open fails and says which file, the
// record and the scene's files stay as the kill left them, and an open that can read it finishes
// the deletion.
TEST(SceneDeletion, ARecordThatCannotBeReadStaysAndTheOpenFailsUntilItCanBeRead)
{
    test_support::TempDir dir;
    const auto intro = sample_scene("intro");
    write_sample_project(dir.path(), {intro, sample_scene("outro")});
    leave_deletion_cut(dir.path(), CutAt::AfterManifest);
    const fs::path record = dir / project::scene_deletion_record;
    if (!files::fail_reads_of(record, EIO)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    struct Restore {
        ~Restore() { files::fail_reads_of({}, 0); }
    } restore;

    const auto failed = test_support::open_project_at(dir.path());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(record.string()), std::string::npos) << failed.error();
    EXPECT_NE(failed.error().find("Input/output error"), std::string::npos) << failed.error();
    EXPECT_TRUE(fs::exists(record));
    EXPECT_EQ(test_support::read_text(dir / "code/intro.js"), intro.code);
    EXPECT_TRUE(fs::exists(dir / "scenes/intro.json"));

    files::fail_reads_of({}, 0);
    const auto project = test_support::open_project_at(dir.path());
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(listed_ids(*project), std::vector<std::string> {"outro"});
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(test_support::read_text(dir / project::trash_folder / batch_name / "intro.js"), intro.code);
    EXPECT_FALSE(fs::exists(dir / "code/intro.js"));
}

// A deletion cut short before its record was on disk leaves its folder in the trash, empty: the
// next open removes it. Folders of the trash that hold files, the one a record still names, and
// folders of other names stay.
TEST(SceneDeletion, AnEmptyTrashFolderThatNoRecordNamesGoesAtTheNextOpen)
{
    struct Case {
        const char* name;
        bool holds_a_file;
        bool stays;
    };
    const Case cases[] = {
        {"1700000000456-outro", false, false},
        {"1700000000456-outro.2", false, false},
        {"1700000000789-credits", true, true},
        {"kept-by-the-user", false, true},
        {"1700000000456-", false, true},
    };
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "beside a record of another deletion" : "without a record");
        test_support::TempDir dir;
        write_sample_project(dir.path(), {sample_scene("intro"), sample_scene("outro")});
        if (recorded) leave_deletion_cut(dir.path(), CutAt::AfterMetadataMove);
        const fs::path trash = dir / project::trash_folder;
        for (const auto& c : cases) {
            fs::create_directories(trash / c.name);
            if (c.holds_a_file) test_support::write_text(trash / c.name / "credits.js", "trashed");
        }
        const auto project = test_support::open_project_at(dir.path());
        ASSERT_TRUE(project) << project.error();
        for (const auto& c : cases)
            EXPECT_EQ(fs::exists(trash / c.name), c.stays) << c.name;
        if (recorded) {
            EXPECT_TRUE(fs::exists(trash / batch_name / "intro.js"));
        }
    }
}
