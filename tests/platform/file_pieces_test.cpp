// Replacing a file with several pieces written one after another, as a live run rewrites its
// journal around the kept event texts.

#include "platform/file_pieces.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(AtomicWritePieces, TheFileHoldsThePiecesInOrderAsIfJoined)
{
    // More pieces than one writev takes, empty ones among them, and one large piece.
    std::vector<std::string> many;
    for (int i = 0; i < 2500; ++i)
        many.push_back(i % 5 == 0 ? std::string() : std::to_string(i) + ",");
    many.push_back(std::string(3 << 20, 'z'));
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases {
        {"none", {}},
        {"only empty ones", {"", ""}},
        {"one", {"{\n}\n"}},
        {"several", {"{", "", "\"a\": 1", ",\n", "\"b\": [1, 2]", "}\n"}},
        {"many", many},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
        std::string expected;
        for (const auto& piece : c.pieces)
            expected += piece;
        const fs::path target = dir / "nested" / "file.json";
        ASSERT_TRUE(files::atomic_write(target, views));
        EXPECT_EQ(test_support::read_text(target), expected);
        struct stat status { };
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    // No temporary file is left beside the target.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "nested"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AtomicWritePieces, AFailureLeavesTheTargetAsItWasWithTheSingleWritesText)
{
    TempDir dir;
    test_support::write_text(dir / "blocker", "a file where a folder should be");
    const fs::path target = dir / "blocker" / "file.json";
    const std::string_view pieces[] = {"a", "b"};
    auto written = files::atomic_write(target, pieces);
    ASSERT_FALSE(written);
    auto single = files::atomic_write(target, "ab");
    ASSERT_FALSE(single);
    EXPECT_EQ(written.error(), single.error());
    EXPECT_EQ(test_support::read_text(dir / "blocker"), "a file where a folder should be");
}

TEST(AtomicWritePieces, SkippingTheFlushWritesTheSameFileByTheSameReplacement)
{
    for (const auto flush : {files::Flush::ToDisk, files::Flush::Skip}) {
        SCOPED_TRACE(flush == files::Flush::ToDisk ? "flushed" : "not flushed");
        TempDir dir;
        const fs::path target = dir / "run.json";
        test_support::write_text(target, "old content");
        // A reader holding the old file keeps reading it: the target is replaced, never rewritten
        // in place, so no reader ever sees a half-written file.
        FILE* old_reader = std::fopen(target.c_str(), "r");
        ASSERT_NE(old_reader, nullptr);
        const std::string_view pieces[] = {"{\"events\": [", "1, 2", "]}\n"};
        ASSERT_TRUE(files::atomic_write(target, pieces, flush));
        EXPECT_EQ(test_support::read_text(target), "{\"events\": [1, 2]}\n");
        char seen[32] = {};
        EXPECT_EQ(std::fread(seen, 1, sizeof seen - 1, old_reader), 11u);
        EXPECT_STREQ(seen, "old content");
        std::fclose(old_reader);
        struct stat status { };
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
            ++entries;
        EXPECT_EQ(entries, 1u);

        // A failure leaves the target alone with the flushed write's text.
        test_support::write_text(dir / "blocker", "a file");
        auto failed = files::atomic_write(dir / "blocker" / "run.json", pieces, flush);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), files::atomic_write(dir / "blocker" / "run.json", "x").error());
    }
}
