// The door every change of a folder's names goes through: each new name is forced to disk with its
// folder before the call returns, and a change whose flush failed says it was made all the same,
// so that an undo takes it as made.

#include "platform/file_pieces.h"
#include "platform/files.h"
#include "platform/name_changes.h"
#include "platform/write_watch.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Both tests below walk this table, so a further way of making a name gets the success check and
// the failed-flush check from one row. The symlink's target is the bare name old, which is
// resolved inside dir.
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
        // symlink_status looks at the name itself, so the symlink row is judged by the link and
        // not by what it points to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "new")));
        // The whole list is compared: a missing flush fails, and so does a second flush or another
        // kind of step at this name.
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
        // It is made after old is written, so the failure meets only the change under test, and as
        // a later local it is destroyed before dir is.
        const test_support::FailingFolderFlushes failing(dir.path(), EIO);
        const files::NameChange change = made.change(dir.path());
        // The result tests false although made is true: callers that read only the truth value
        // learn of the failure, not whether the name exists.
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
    // Replace::No on a taken name must give EEXIST and leave both files as they were; made stays
    // false, so an undo has nothing to take back.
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
    // Removing the tree has to delete this link as a name. Going through it would delete
    // outside/kept, which is read back below.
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
    // The log starts after the first write, so what it has for file comes from opening it.
    test_support::WriteLog log;
    {
        const files::FileDescriptor fd
            = files::open_file(dir / "file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_TRUE(fd);
    }
    EXPECT_EQ(test_support::read_text(dir / "file"), "");
    // O_CREAT finds the file there and adds no name, so no folder flush is due. O_EXCL below fails
    // on an existing name, so a success there means a new one and one flush.
    EXPECT_TRUE(log.steps_at(dir / "file").empty());
    const files::FileDescriptor made
        = files::open_file(dir / "made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_TRUE(made);
    if (log.watching()) {
        EXPECT_EQ(log.steps_at(dir / "made"), std::vector {files::WriteStep::FolderFlushed});
    }
}

namespace {

// Runs `body` in a fresh process of this test binary started with `variable`=`value`: the file
// layer's test switches are read once per process, from its environment. `body` gives the text
// the child prints, which the test compares with `expected`.
void expect_in_a_process_with(const char* variable, const char* value,
    const std::function<std::string()>& body, const std::string& expected)
{
    // Builds without the test hooks have no switches.
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "a build without the test hooks";
    // The threadsafe style starts the binary anew and runs the test from its beginning in the
    // child, so the switches are read with the variable set; a plain fork would keep what the
    // parent had already read. The child therefore repeats the test's setup too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv(variable, value, 1);
    // body runs in the child, whose exit code 0 says that the text matched; the text goes to
    // stderr so that a mismatch appears in the failure message.
    EXPECT_EXIT(
        {
            const std::string said = body();
            std::fprintf(stderr, "said: [%s]\n", said.c_str());
            std::_Exit(said == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv(variable);
}

std::string error_name(int error)
{
    return error == 0 ? "done" : std::string(std::strerror(error));
}

} // namespace

TEST(FileTestSwitches, ADiskThatFillsCutsThatWriteShortAndRefusesEveryLaterWriteAndFolder)
{
    TempDir dir;
    // The child runs this setup with the switch set, and the first atomic_write must still
    // succeed, so this write must not count towards the 2.
    test_support::write_text(dir / "kept.txt", "old bytes");
    expect_in_a_process_with(
        "KESTROVAN_TEST_DISK_FULL_AT", "2",
        [&] {
            std::string said;
            said += files::atomic_write(dir / "first.txt", "the first write") ? "first written; "
                                                                              : "first failed; ";
            // The new bytes must never show in kept.txt: a failed atomic_write leaves the old
            // content, which is read back next. The folder is refused afterwards with ENOSPC, so
            // the disk stays full.
            const auto second = files::atomic_write(dir / "kept.txt", std::string(4096, 'x'));
            said += second ? "second written; " : "second failed; ";
            said += test_support::read_text(dir / "kept.txt") + "; ";
            said += error_name(files::make_folder(dir / "folder").error);
            return said;
        },
        "first written; second failed; old bytes; No space left on device");
}

TEST(FileTestSwitches, AFileSystemWithoutExchangeOrLinksRefusesThemAsExfatDoesAndStillReplacesFiles)
{
    TempDir dir;
    test_support::write_text(dir / "a", "a");
    test_support::write_text(dir / "b", "b");
    expect_in_a_process_with(
        "KESTROVAN_TEST_NO_EXCHANGE_OR_LINK", "1",
        [&] {
            std::string said;
            // The refusal comes as EINVAL and cannot_exchange recognises it, so callers can tell
            // it from other failures.
            const files::NameChange exchanged = files::exchange(dir / "a", dir / "b");
            said += error_name(exchanged.error)
                + (files::cannot_exchange(exchanged) ? " (cannot exchange); " : "; ");
            said += error_name(files::make_link_at(AT_FDCWD, dir / "a", AT_FDCWD, dir / "hard").error) + "; ";
            said += error_name(files::make_symlink("a", dir / "soft").error) + "; ";
            said += files::make_unnamed_file(dir.path()) ? "unnamed file made; " : "no unnamed file; ";
            // b exists, so EEXIST is the answer expected: not replacing has to work without
            // exchange or links.
            said += error_name(files::rename(dir / "a", dir / "b", files::Replace::No).error) + "; ";
            // Replacing must also work here with neither an unnamed file nor an exchange nor a
            // link to build on.
            said += files::atomic_write(dir / "b", "new b") ? test_support::read_text(dir / "b")
                                                            : "not replaced";
            return said;
        },
        "Invalid argument (cannot exchange); Operation not permitted; Operation not permitted; no unnamed "
        "file; "
        "File exists; new b");
}
