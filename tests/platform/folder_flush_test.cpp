// The folder that holds a replaced or created file's new name is forced to disk before the write
// returns, and a failure of that is the write's failure. No test can crash the machine; what one
// can see is the order of the steps each write took, and what a write reports when the flush of
// its folder fails.

#include "platform/file_pieces.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

using test_support::FailingFolderFlushes;

struct DurableWrite {
    const char* name;
    bool creates; // needs a target that does not exist yet
    std::function<Result<void>(const fs::path& target)> write;
};

const std::string_view new_pieces[] = {"new ", "bytes"};

Result<void> created(Result<files::Created> outcome)
{
    if (!outcome) return fail(std::move(outcome).error());
    if (*outcome != files::Created::Done) return fail(std::string("the target existed"));
    return {};
}

std::vector<DurableWrite> durable_writes()
{
    return {
        {"atomic_write", false,
            [](const fs::path& target) { return files::atomic_write(target, "new bytes"); }},
        {"atomic_write of pieces", false,
            [](const fs::path& target) {
                return files::atomic_write(target, new_pieces, files::Flush::ToDisk);
            }},
        {"atomic_write into a file made ahead", false,
            [](const fs::path& target) -> Result<void> {
                const fs::path ahead = TRY(files::make_temporary_file(target.parent_path()));
                return files::atomic_write(target, new_pieces, files::Flush::ToDisk, ahead);
            }},
        {"create_new through an unnamed file", true,
            [](const fs::path& target) {
                return created(
                    files::create_new(target, new_pieces, files::make_unnamed_file(target.parent_path())));
            }},
        {"create_new by a rename", true,
            [](const fs::path& target) {
                return created(files::create_new(target, new_pieces, std::nullopt));
            }},
    };
}

} // namespace

TEST(FolderFlush, EveryDurableWriteForcesTheFolderToDiskAfterNamingTheFile)
{
    for (const DurableWrite& write : durable_writes()) {
        SCOPED_TRACE(write.name);
        test_support::WriteLog log;
        if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
        TempDir dir;
        const fs::path target = dir / "record.json";
        if (!write.creates) test_support::write_text(target, "old bytes");
        const auto written = write.write(target);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(test_support::read_text(target), "new bytes");
        using files::WriteStep;
        EXPECT_EQ(log.steps_at(target),
            (std::vector<WriteStep> {WriteStep::Flushed, WriteStep::Named, WriteStep::FolderFlushed}));
    }
}

TEST(FolderFlush, AFailedFlushOfTheFolderFailsTheWriteWithTheNewFileInPlace)
{
    if (!files::fail_folder_flushes({}, 0)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    for (const DurableWrite& write : durable_writes()) {
        SCOPED_TRACE(write.name);
        TempDir dir;
        const fs::path target = dir / "record.json";
        if (!write.creates) test_support::write_text(target, "old bytes");
        {
            FailingFolderFlushes failing(dir.path(), EIO);
            const auto written = write.write(target);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), files::io_error("flush directory of", target, os_error_text(EIO)));
        }
        // The rename happened: the new file is what a reader finds, and no temporary name is left.
        EXPECT_EQ(test_support::read_text(target), "new bytes");
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            left.push_back(entry.path());
        EXPECT_EQ(left, std::vector<fs::path> {target});
        // Only the folder's flush failed: the next write goes through.
        ASSERT_TRUE(files::atomic_write(target, "later bytes"));
        EXPECT_EQ(test_support::read_text(target), "later bytes");
    }
}

TEST(FolderFlush, AWriteThatWaitsForNothingLeavesTheFolderAlone)
{
    test_support::WriteLog log;
    if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    TempDir dir;
    const fs::path target = dir / "progress.json";
    test_support::write_text(target, "old bytes");
    FailingFolderFlushes failing(dir.path(), EIO);
    const auto written = files::atomic_write(target, new_pieces, files::Flush::Skip);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test_support::read_text(target), "new bytes");
    EXPECT_EQ(log.steps_at(target), std::vector<files::WriteStep> {files::WriteStep::Named});
}

TEST(FolderFlush, AFolderThatCannotBeOpenedFailsWithTheFlushText)
{
    TempDir dir;
    const fs::path named = dir / "missing" / "record.json";
    const auto flushed = files::flush_folder_of(named);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), files::io_error("flush directory of", named, os_error_text(ENOENT)));
    // A bare name is in the working folder, which is there.
    const auto bare = files::flush_folder_of("record.json");
    EXPECT_TRUE(bare) << bare.error();
}
