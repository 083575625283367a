// Whole-file reads of files the user or a peer may have put anywhere: only a regular file is read,
// and nothing on the way may block or quietly read another file.

#include "platform/files.h"
#include "platform/write_watch.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::TempDir;
using test_support::write_text;

TEST(ReadFile, AFifoNamedLikeAProjectFileIsRefusedWithoutWaitingForAWriter)
{
    TempDir dir;
    const fs::path fifo = dir / "project.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto read = std::async(std::launch::async, [&] { return files::read_file(fifo, 1 << 20); });
    // The deadline only guards against a hang: a blocked read is set free by opening the FIFO for
    // writing, so the test ends either way.
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        if (writer >= 0) ::close(writer);
        read.wait();
        FAIL() << "read_file waited for a writer of the FIFO";
    }
    const auto result = read.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not read " + fifo.string() + ": not a regular file");
}

TEST(ReadFile, OnlyARegularFileIsRead)
{
    TempDir dir;
    write_text(dir / "scene.json", "{}\n");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "scene.json", dir / "link.json");
    const struct {
        fs::path path;
        std::string expected;
    } cases[] = {
        {dir / "scene.json", "{}\n"},
        // A link is not followed: what it names is not what the read was meant to reach.
        {dir / "link.json",
            "Could not read " + (dir / "link.json").string()
                + ": the file is a symbolic link, which is not followed"},
        {dir / "folder", "Could not read " + (dir / "folder").string() + ": Is a directory (os error 21)"},
        {dir / "pipe", "Could not read " + (dir / "pipe").string() + ": not a regular file"},
        {"/dev/null", "Could not read /dev/null: not a regular file"},
        {dir / "missing.json",
            "Could not read " + (dir / "missing.json").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const auto result = files::read_file(c.path, 1 << 20);
        EXPECT_EQ(result ? *result : result.error(), c.expected) << c.path;
    }
    // Only where the caller names a link the user made is it followed.
    EXPECT_EQ(files::read_file(dir / "link.json", 1 << 20, files::Links::Followed).value_or(""), "{}\n");
}

TEST(ReadFile, APathHoldingANulByteIsRefusedInsteadOfReadingTheFileBeforeIt)
{
    TempDir dir;
    write_text(dir / "project.json", "{\"name\":\"other\"}\n");
    const fs::path path = (dir / "project.json").string() + "\0.backup"s;

    const auto result = files::read_file(path, 1 << 20);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "Could not read " + (dir / "project.json").string() + "\\0.backup: path contains a NUL byte");
}

TEST(ReadFile, EveryByteIsReadWhateverTheSizeAroundTheBufferEdges)
{
    TempDir dir;
    for (const size_t size : {size_t {0}, size_t {1}, size_t {4095}, size_t {4096}, size_t {4097},
             size_t {65536}, size_t {65537}, size_t {300001}}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>('a' + i % 23);
        const fs::path path = dir / ("file-" + std::to_string(size));
        write_text(path, bytes);
        const auto read = files::read_file(path, 1 << 20);
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(*read, bytes) << size;
    }
}

TEST(ReadFile, AFileWhoseSizeSaysNothingIsReadToItsEnd)
{
    // Files under /proc give a size of zero and still hold text; the read must not stop at the size.
    const auto read = files::read_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(read);
    EXPECT_NE(read->find("Name:"), std::string::npos);
    EXPECT_NE(read->find("VmRSS:"), std::string::npos);
}

TEST(ReadFile, ABoundedReadRefusesAFileLargerThanItsLimitBeforeReadingIt)
{
    TempDir dir;
    struct Case {
        const char* name;
        size_t size;
        uint64_t limit;
        std::string error; // "" reads the file
    };
    const Case cases[] = {
        {"empty", 0, 0, ""},
        {"at the limit", 5000, 5000, ""},
        {"one byte over", 5001, 5000, "the file is larger than the 5000-byte limit"},
        {"a MiB limit is shown in MiB", (1 << 20) + 1, 1 << 20, "the file is larger than the 1 MiB limit"},
        {"a whole MiB file", 1 << 20, 1 << 20, ""},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        write_text(path, std::string(c.size, 'k'));
        const auto read = files::read_file(path, c.limit);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_EQ(read->size(), c.size) << c.name;
        } else {
            EXPECT_EQ(read ? "(read)"s : read.error(), "Could not read " + path.string() + ": " + c.error)
                << c.name;
        }
    }

    // A sparse file claims far more than memory holds and costs nothing on disk: refused by the
    // size its descriptor reports, the first byte is never read, nor its size allocated.
    const fs::path sparse = dir / "sparse";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t {1} << 40), 0);
        ::close(fd);
    }
    const auto read = files::read_file(sparse, 1 << 20);
    EXPECT_EQ(read ? "(read)"s : read.error(),
        "Could not read " + sparse.string() + ": the file is larger than the 1 MiB limit");
    // Through an open descriptor too, with the status it found.
    auto opened = files::open_without_following(sparse);
    ASSERT_TRUE(opened);
    struct stat status { };
    const auto through = files::read_file(std::move(*opened), sparse, status, 1 << 20);
    EXPECT_FALSE(through);
    EXPECT_EQ(status.st_size, off_t {1} << 40);
}

TEST(ReadFile, ABoundedReadOfAFileWhoseSizeSaysNothingStopsOneBytePastItsLimit)
{
    // /proc files report no size: the bound holds while reading.
    const auto read = files::read_file("/proc/self/status", 16);
    EXPECT_EQ(read ? "(read)"s : read.error(),
        "Could not read /proc/self/status: the file is larger than the 16-byte limit");
    EXPECT_TRUE(files::read_file("/proc/self/status", 1 << 20));
}

namespace {

void make_sparse(const fs::path& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

} // namespace

// A name that a record or a project file holds reaches a file below the folder and nothing else:
// no link on the way nor at the file itself, no way out, and the limit before any byte.
TEST(ReadBeneath, AFileIsReachedBelowItsFolderWithoutAnyLinkAndWithinItsLimit)
{
    TempDir dir;
    const fs::path root = dir / "project";
    fs::create_directories(root / ".kestrovan");
    write_text(root / ".kestrovan" / "record.json", "{}");
    write_text(dir / "outside.json", "outside");
    fs::create_symlink(dir / "outside.json", root / ".kestrovan" / "link.json");
    fs::create_directory_symlink(root / ".kestrovan", root / "state");
    make_sparse(root / ".kestrovan" / "sparse.json", off_t {1} << 40);
    const std::string link_text = ": the file is a symbolic link, which is not followed";
    const struct {
        const char* relative;
        std::string expected;
    } cases[] = {
        {".kestrovan/record.json", "{}"},
        {".kestrovan/link.json", "Could not read " + (root / ".kestrovan/link.json").string() + link_text},
        {"state/record.json", "Could not read " + (root / "state/record.json").string() + link_text},
        {"../outside.json",
            "Could not read " + (root / "../outside.json").string() + ": the path leads outside its folder"},
        {".kestrovan/sparse.json",
            "Could not read " + (root / ".kestrovan/sparse.json").string()
                + ": the file is larger than the 1 MiB limit"},
        {".kestrovan/missing.json",
            "Could not read " + (root / ".kestrovan/missing.json").string()
                + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const auto read = files::read_beneath(root, c.relative, 1 << 20);
        EXPECT_EQ(read ? read->bytes : read.error(), c.expected) << c.relative;
    }
    // Only a missing name is absent, on the way or at the end.
    for (const char* missing : {".kestrovan/missing.json", "gone/record.json"}) {
        const auto read = files::read_beneath_if_present(root, missing, 1 << 20);
        ASSERT_TRUE(read) << read.error();
        EXPECT_FALSE(*read) << missing;
    }
    EXPECT_FALSE(files::read_beneath_if_present(root, ".kestrovan/link.json", 1 << 20));
}

// A record that cannot be read must never pass for one that is not there.
TEST(ReadIfPresent, OnlyAMissingFileIsAbsent)
{
    TempDir dir;
    write_text(dir / "record.json", "{}");
    fs::create_symlink(dir / "record.json", dir / "link.json");
    make_sparse(dir / "sparse.json", off_t {1} << 40);
    fs::create_directory(dir / "folder.json");

    const auto missing = files::read_if_present(dir / "missing.json", 1 << 20);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);
    EXPECT_EQ(files::read_if_present(dir / "record.json", 1 << 20).value_or(std::nullopt), "{}");
    for (const char* name : {"link.json", "sparse.json", "folder.json"}) {
        const auto read = files::read_if_present(dir / name, 1 << 20);
        ASSERT_FALSE(read) << name;
        EXPECT_TRUE(read.error().starts_with("Could not read " + (dir / name).string() + ": "))
            << read.error();
    }
    if (!files::fail_reads_of(dir / "record.json", EIO)) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    const auto failing = files::read_if_present(dir / "record.json", 1 << 20);
    files::fail_reads_of({}, 0);
    EXPECT_EQ(failing ? "(read)"s : failing.error(),
        "Could not read " + (dir / "record.json").string() + ": Input/output error (os error 5)");
}

// A file opened in a folder's descriptor, as a lock or a file read in pieces is, is never a link.
TEST(OpenInFolder, ALinkIsNotOpened)
{
    TempDir dir;
    write_text(dir / "file", "bytes");
    fs::create_symlink(dir / "file", dir / "link");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_TRUE(files::open_in_folder(folder, "file"));
    const files::FileDescriptor link = files::open_in_folder(folder, "link");
    EXPECT_FALSE(link);
    EXPECT_EQ(errno, ELOOP);
    ::close(folder);
}
