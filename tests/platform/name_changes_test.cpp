// The door every change of a folder's names goes through: each new name is forced to disk with its
// folder before the call returns, and a change whose flush failed says it was made all the same,
// so that an undo takes it as made.

#include "platform/files.h"
#include "platform/name_changes.h"
#include "platform/write_watch.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

struct NewName {
    const char* name;
    // Makes the change whose new name is `dir / "new"`, from what `dir` holds ("old", a file).
    std::function<files::NameChange(const fs::path& dir)> change;
};

const NewName new_names[] = {
    {"rename", [](const fs::path& dir) { return files::rename(dir / "old", dir / "new"); }},
    {"rename without replacing",
        [](const fs::path& dir) { return files::rename(dir / "old", dir / "new", files::Replace::No); }},
    {"make folder", [](const fs::path& dir) { return files::make_folder(dir / "new"); }},
    {"make symlink", [](const fs::path& dir) { return files::make_symlink("old", dir / "new"); }},
    {"make link",
        [](const fs::path& dir) {
            return files::make_link_at(AT_FDCWD, dir / "old", AT_FDCWD, dir / "new");
        }},
};

} // namespace

TEST(NameChanges, EachNewNameIsOnDiskWithItsFolderBeforeTheCallReturns)
{
    test_support::WriteLog log;
    if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const NewName& made : new_names) {
        SCOPED_TRACE(made.name);
        TempDir dir;
        test_support::write_text(dir / "old", "bytes");
        const files::NameChange change = made.change(dir.path());
        EXPECT_TRUE(change) << change.code().message();
        EXPECT_TRUE(change.made);
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "new")));
        EXPECT_EQ(log.steps_at(dir / "new"), std::vector {files::WriteStep::FolderFlushed});
    }
}

TEST(NameChanges, AChangeWhoseFolderCannotGoToDiskFailsWithItsChangeMade)
{
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const NewName& made : new_names) {
        SCOPED_TRACE(made.name);
        TempDir dir;
        test_support::write_text(dir / "old", "bytes");
        const test_support::FailingFolderFlushes failing(dir.path(), EIO);
        const files::NameChange change = made.change(dir.path());
        EXPECT_FALSE(change);
        EXPECT_EQ(change.error, EIO);
        // The name is there for every process: whoever undoes the change must take it as made.
        EXPECT_TRUE(change.made);
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "new")));
    }
}

TEST(NameChanges, AChangeThatCannotBeMadeSaysSoAndChangesNothing)
{
    TempDir dir;
    test_support::write_text(dir / "old", "old bytes");
    test_support::write_text(dir / "taken", "taken bytes");
    const files::NameChange refused = files::rename(dir / "old", dir / "taken", files::Replace::No);
    EXPECT_EQ(refused.error, EEXIST);
    EXPECT_FALSE(refused.made);
    EXPECT_EQ(test_support::read_text(dir / "taken"), "taken bytes");
    EXPECT_EQ(test_support::read_text(dir / "old"), "old bytes");

    const files::NameChange missing = files::remove_file(dir / "absent");
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.made);
    EXPECT_EQ(files::make_folder(dir / "old").error, EEXIST);
}

TEST(NameChanges, AnExchangeLeavesEachNameHoldingTheOthersFileAndIsItsOwnUndo)
{
    TempDir dir;
    test_support::write_text(dir / "first", "one");
    test_support::write_text(dir / "second", "two");
    const files::NameChange swapped = files::exchange(dir / "first", dir / "second");
    if (files::cannot_exchange(swapped)) GTEST_SKIP() << "the file system cannot exchange two names";
    ASSERT_TRUE(swapped);
    EXPECT_EQ(test_support::read_text(dir / "first"), "two");
    EXPECT_EQ(test_support::read_text(dir / "second"), "one");
    ASSERT_TRUE(files::exchange(dir / "first", dir / "second"));
    EXPECT_EQ(test_support::read_text(dir / "first"), "one");
}

TEST(NameChanges, ATreeGoesNameByNameWithoutFollowingALinkOutOfIt)
{
    TempDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "tree" / "a");
    test_support::write_text(dir / "outside" / "kept", "kept");
    test_support::write_text(dir / "tree" / "a" / "b", "b");
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "link");
    EXPECT_TRUE(files::remove_tree(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(test_support::read_text(dir / "outside" / "kept"), "kept");
    EXPECT_TRUE(files::remove_tree(dir / "tree")) << "a missing tree is removed already";
}

TEST(NameChanges, OpeningAFileThatIsThereMakesNoNewNameAndTruncatesWhenAsked)
{
    TempDir dir;
    test_support::write_text(dir / "file", "old bytes");
    test_support::WriteLog log;
    {
        const files::FileDescriptor fd
            = files::open_file(dir / "file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_TRUE(fd);
    }
    EXPECT_EQ(test_support::read_text(dir / "file"), "");
    EXPECT_TRUE(log.steps_at(dir / "file").empty());
    const files::FileDescriptor made
        = files::open_file(dir / "made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_TRUE(made);
    if (log.watching()) EXPECT_EQ(log.steps_at(dir / "made"), std::vector {files::WriteStep::FolderFlushed});
}
