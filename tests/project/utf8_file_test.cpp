/*
 * Checks which byte sequences the reader of UTF-8 files accepts, and that accepted text comes back
 * unchanged. One test slides good and bad sequences through runs of ASCII, the other reads plain
 * ASCII of growing length. Both write each text to one file in a temporary folder and read it
 * back.
 */
#include "project/load.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Bad bytes and multi-byte characters at every position around the eight-byte steps that skip ASCII.
TEST(Utf8File, EveryPositionOfABadOrAGoodSequenceIsJudgedAlike)
{
    struct Piece {
        const char* what;
        std::string bytes;
        bool valid;
    };
    const Piece pieces[] = {
        {"a two-byte character", "\xc3\xa9", true},
        {"a four-byte character", "\xf0\x9f\x98\x80", true},
        {"a lone continuation byte", "\x80", false},
        {"a high byte", "\xff", false},
        {"an overlong slash", "\xc0\xaf", false},
        {"an encoded surrogate", "\xed\xa0\x80", false},
        {"a sequence cut short", "\xe2\x82", false},
    };
    test_support::TempDir dir;
    const auto file = dir.path() / "code.js";
    for (const Piece& piece : pieces) {
        // Starts from 0 to 17 cover every offset within two eight-byte steps and one byte beyond
        // them.
        for (size_t before = 0; before <= 17; ++before) {
            // With 0 the piece ends the file, so the cut-off sequence meets the end of input; with
            // 1 or 9 it meets a letter instead.
            for (const size_t after : {size_t(0), size_t(1), size_t(9)}) {
                SCOPED_TRACE(
                    ::testing::Message() << piece.what << " after " << before << " bytes, before " << after);
                const std::string text = std::string(before, 'a') + piece.bytes + std::string(after, 'z');
                test_support::write_text(file, text);
                const auto read = project::read_utf8_file(file, test_support::max_read_bytes);
                EXPECT_EQ(bool(read), piece.valid) << (read ? "" : read.error());
                if (read) {
                    EXPECT_EQ(*read, text);
                }
            }
        }
    }
}

TEST(Utf8File, AnEmptyFileAndPlainAsciiOfAnyLengthAreValid)
{
    test_support::TempDir dir;
    const auto file = dir.path() / "code.js";
    // The lengths run from an empty file to four steps of eight and one byte over.
    for (size_t length = 0; length <= 33; ++length) {
        test_support::write_text(file, std::string(length, 'x'));
        EXPECT_TRUE(project::read_utf8_file(file, test_support::max_read_bytes)) << length;
    }
}

} // namespace
