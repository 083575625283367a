/*
 * Runs one AssetFileWriter through begin, append and finish, and compares the digest it reports
 * with a SHA-256 taken over the same bytes in memory. Two tests also read the file back, so the
 * bytes on disk are checked as well as the hash. Sizes and piece lengths are chosen around the
 * writer's buffer size and buffer count. The last two tests end a file early, by abandon or by a
 * failed write, and then send another file through the same writer to show that nothing carries
 * over.
 */
#include "cloud/sync/asset_file_writer.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

using cloud::AssetFileWriter;
namespace fs = std::filesystem;

files::FileDescriptor create(const fs::path& path)
{
    return files::FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

// Bytes that differ from position to position, so a piece written twice or out of order shows.
std::string pattern(size_t size, size_t seed)
{
    // 131 and 251 share no factor, so the sequence repeats only after 251 bytes, a length that
    // fits no power-of-two piece evenly. Seed 1 starts 7, 138, 18; another seed shifts every
    // value.
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + seed * 7) % 251);
    return out;
}

// Feeds `bytes` in pieces of `piece` bytes and returns the digest the writer reports.
std::string write_in_pieces(
    AssetFileWriter& writer, const fs::path& path, const std::string& bytes, size_t piece)
{
    writer.begin(create(path), path);
    // Empty input skips the loop, so begin is followed directly by finish. substr shortens the
    // last piece to what is left.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        auto appended = writer.append(std::string_view(bytes).substr(at, piece));
        EXPECT_TRUE(appended) << appended.error();
    }
    auto digest = writer.finish();
    EXPECT_TRUE(digest) << digest.error();
    // After a failure the empty string cannot equal a 64-digit digest, so the caller's comparison
    // fails too.
    return digest.value_or("");
}

TEST(AssetFileWriter, FilesAtAndAroundTheBufferBoundariesAreWrittenAndHashedWhole)
{
    test_support::TempDir folder;
    AssetFileWriter writer;
    constexpr size_t buffer = AssetFileWriter::buffer_bytes;
    const struct {
        size_t size;
        size_t piece;
    } cases[] = {
        {0, 1},
        {1, 1},
        {buffer - 1, 16 * 1024},
        {buffer, 16 * 1024},
        {buffer + 1, 16 * 1024},
        {buffer, buffer},
        {buffer + 1, buffer + 1},
        {3 * buffer + 7, 4093},
        // More bytes than all buffers together: the receiving side must wait for buffers to return.
        {(AssetFileWriter::buffer_count + 3) * buffer, 64 * 1024},
    };
    size_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", pieces of " << c.piece);
        // A new seed for each case gives each file its own bytes and its own name, so bytes left
        // from an earlier case would show.
        const std::string bytes = pattern(c.size, ++seed);
        const fs::path path = folder / ("asset-" + std::to_string(seed));
        EXPECT_EQ(write_in_pieces(writer, path, bytes, c.piece), crypto::sha256_hex(bytes));
        EXPECT_EQ(files::read_file(path, test_support::max_read_bytes).value_or("<unreadable>"), bytes);
    }
}

TEST(AssetFileWriter, OneWriterServesManyFilesInTurn)
{
    test_support::TempDir folder;
    AssetFileWriter writer;
    // Far more files than buffers: every buffer must come back after each file.
    for (size_t i = 0; i < 4 * AssetFileWriter::buffer_count; ++i) {
        const std::string bytes = pattern(AssetFileWriter::buffer_bytes + 1000 * i, i);
        const fs::path path = folder / ("asset-" + std::to_string(i));
        ASSERT_EQ(write_in_pieces(writer, path, bytes, 16 * 1024), crypto::sha256_hex(bytes)) << i;
    }
}

TEST(AssetFileWriter, AnAbandonedFileLeavesTheNextFileUntouched)
{
    test_support::TempDir folder;
    AssetFileWriter writer;
    writer.begin(create(folder / "dropped"), folder / "dropped");
    // Ten bytes more than one buffer, so the file is dropped with a full buffer and a started one
    // behind it.
    ASSERT_TRUE(writer.append(pattern(AssetFileWriter::buffer_bytes + 10, 1)));
    writer.abandon();

    const std::string bytes = pattern(1000, 2);
    EXPECT_EQ(write_in_pieces(writer, folder / "kept", bytes, 100), crypto::sha256_hex(bytes));
    EXPECT_EQ(files::read_file(folder / "kept", test_support::max_read_bytes).value_or(""), bytes);
}

TEST(AssetFileWriter, AFailedWriteEndsTheFileWithTheWriteTextAndTheNextFileStillWorks)
{
    test_support::TempDir folder;
    AssetFileWriter writer;
    const fs::path unwritable = folder / "read-only";
    ASSERT_TRUE(files::atomic_write(unwritable, ""));
    // Writing to a read-only descriptor fails whatever rights the user has, so the test also holds
    // when run as root.
    writer.begin(files::FileDescriptor(::open(unwritable.c_str(), O_RDONLY | O_CLOEXEC)), unwritable);
    const std::string piece = pattern(AssetFileWriter::buffer_bytes, 3);
    Result<void> appended;
    // The failure shows at a later append or at the end, never as success.
    for (int i = 0; i < 2 * int(AssetFileWriter::buffer_count) && appended; ++i)
        appended = writer.append(piece);
    // Gathers the error from whichever call reported it. After a failed append, finish is not
    // called and abandon ends the file instead.
    auto digest = appended ? writer.finish() : Result<std::string>(fail(appended.error()));
    if (appended) {
        ASSERT_FALSE(digest);
    } else {
        writer.abandon();
    }
    EXPECT_TRUE(digest.error().starts_with("Could not write " + unwritable.string() + ": "))
        << digest.error();

    const std::string bytes = pattern(5000, 4);
    EXPECT_EQ(write_in_pieces(writer, folder / "after", bytes, 512), crypto::sha256_hex(bytes));
}

} // namespace
