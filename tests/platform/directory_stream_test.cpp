/*
 * Checks how a folder listing is opened, who closes its descriptor, how failures are reported and
 * how a budget cuts a listing short. A stream comes from a path, from a descriptor it takes over,
 * or from a duplicate of one the caller keeps. Reading ends with a null entry both at the end and
 * on failure, so the tests look at errno right after the last call to tell the two apart.
 */
#include "platform/directory_stream.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// Reads the stream to its end, so a second call on it would find nothing more. Names are copied at
// once because the next read may reuse the entry, and the set makes the order of the folder
// irrelevant.
std::set<std::string> stream_entries(files::DirectoryStream& listing)
{
    std::set<std::string> names;
    while (const dirent* entry = listing.next())
        names.insert(entry->d_name);
    EXPECT_EQ(errno, 0);
    return names;
}

// F_GETFD fails on a closed number. Ask before anything else is opened, as the system hands out
// freed numbers again.
bool stream_fd_is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Without a budget the listing includes "." and "..", and it names "inner" without going into it.
const std::set<std::string> listed_in_sample = {".", "..", "a.json", "b.txt", "inner"};

void write_stream_sample(const std::filesystem::path& folder)
{
    test_support::write_text(folder / "a.json", "{}");
    test_support::write_text(folder / "b.txt", "b");
    std::filesystem::create_directory(folder / "inner");
}

} // namespace

TEST(DirectoryStream, EachWayOfOpeningListsEveryEntryOfTheFolder)
{
    test_support::TempDir dir;
    write_stream_sample(dir.path());

    auto by_path = files::DirectoryStream::open(dir.path());
    ASSERT_TRUE(by_path);
    EXPECT_EQ(stream_entries(by_path), listed_in_sample);

    auto adopted = files::DirectoryStream::adopt(
        files::FileDescriptor(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(stream_entries(adopted), listed_in_sample);

    const files::FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto duplicated = files::DirectoryStream::duplicate(folder.get());
    ASSERT_TRUE(duplicated);
    // The stream reads through a descriptor of its own, and the caller's stays with the caller.
    EXPECT_NE(duplicated.fd(), folder.get());
    EXPECT_EQ(stream_entries(duplicated), listed_in_sample);
}

TEST(DirectoryStream, AnAdoptedDescriptorClosesWithTheStreamAndADuplicatedOneStaysOpen)
{
    test_support::TempDir dir;
    // The bare number is kept because ownership passes to the stream, and the test asks about the
    // number after the stream is gone.
    const int adopted_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(adopted_fd, 0);
    {
        auto listing = files::DirectoryStream::adopt(files::FileDescriptor(adopted_fd));
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing.fd(), adopted_fd);
    }
    EXPECT_FALSE(stream_fd_is_open(adopted_fd));

    const files::FileDescriptor kept(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int listing_fd = -1;
    {
        auto listing = files::DirectoryStream::duplicate(kept.get());
        ASSERT_TRUE(listing);
        listing_fd = listing.fd();
        // A plain dup would clear the close-on-exec flag, so the duplicate has to be made with it.
        EXPECT_TRUE(::fcntl(listing_fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_FALSE(stream_fd_is_open(listing_fd));
    EXPECT_TRUE(stream_fd_is_open(kept.get()));
}

TEST(DirectoryStream, WhatCannotBeListedGivesAnEmptyStreamWithTheReasonInErrno)
{
    test_support::TempDir dir;
    test_support::write_text(dir.path() / "file", "x");

    // errno is cleared before each call, so the value checked can't be left over from an earlier
    // one.
    errno = 0;
    EXPECT_FALSE(files::DirectoryStream::open(dir.path() / "missing"));
    EXPECT_EQ(errno, ENOENT);

    errno = 0;
    EXPECT_FALSE(files::DirectoryStream::open(dir.path() / "file"));
    EXPECT_EQ(errno, ENOTDIR);

    // A plain file's descriptor is adopted and closed, and the reason survives the close.
    const int file_fd = ::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    errno = 0;
    EXPECT_FALSE(files::DirectoryStream::adopt(files::FileDescriptor(file_fd)));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(stream_fd_is_open(file_fd));

    errno = 0;
    EXPECT_FALSE(files::DirectoryStream::duplicate(-1));
    EXPECT_EQ(errno, EBADF);

    // Adopting an empty descriptor keeps errno as it was, so the result of a failed open can be
    // handed straight to adopt and its reason still reaches the caller.
    errno = ENOENT;
    EXPECT_FALSE(files::DirectoryStream::adopt(files::FileDescriptor()));
    EXPECT_EQ(errno, ENOENT);
}

// A listing that counts against a budget hands out entries ("." and ".." not counted) until the
// count passes the bound, and then stops with E2BIG, so that a folder of many entries costs the
// bound and a caller that only checks errno never takes the stopped listing for a whole one. Two
// folders that share a budget are counted together, as a walk counts them.
TEST(DirectoryStream, AListingWithABudgetStopsOnceItsCountPassesTheBound)
{
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "first");
    std::filesystem::create_directories(dir / "second");
    for (int i = 0; i < 60; ++i)
        test_support::write_text(dir / "first" / ("f" + std::to_string(i)), "");
    for (int i = 0; i < 5; ++i)
        test_support::write_text(dir / "second" / ("s" + std::to_string(i)), "");

    struct Case {
        uint64_t bound;
        size_t handed_out;
        bool passed;
    };
    // With 60 files, a bound of 59 stops at the sixtieth entry, while a bound of 60 is met but not
    // passed and the listing ends normally with errno 0.
    for (const Case c :
        {Case {10, 10, true}, Case {59, 59, true}, Case {60, 60, false}, Case {100, 60, false}}) {
        SCOPED_TRACE("bound " + std::to_string(c.bound));
        files::EntryBudget budget(c.bound);
        auto listing = files::DirectoryStream::open(dir / "first");
        ASSERT_TRUE(listing);
        std::set<std::string> names;
        while (const dirent* entry = listing.next(budget))
            names.insert(entry->d_name);
        EXPECT_EQ(errno, c.passed ? E2BIG : 0);
        EXPECT_EQ(budget.passed(), c.passed);
        EXPECT_EQ(names.size(), c.handed_out);
        EXPECT_FALSE(names.contains(".") || names.contains(".."));
        // Once stopped, it stays stopped.
        if (c.passed) EXPECT_EQ(listing.next(budget), nullptr);
    }

    // The first folder uses 5 of the 62, so the second hands out 57 of its 60 files before the
    // count passes the bound.
    files::EntryBudget shared(62);
    size_t counted = 0;
    for (const char* folder : {"second", "first"}) {
        auto listing = files::DirectoryStream::open(dir / folder);
        ASSERT_TRUE(listing);
        while (listing.next(shared))
            ++counted;
    }
    EXPECT_EQ(counted, 62u);
    EXPECT_TRUE(shared.passed());
}
