// Changes made beneath a folder opened once land in that folder, whatever its path holds since: a
// folder swapped for a link to another one after it was opened reaches nothing there.

#include "platform/folder_handle.h"
#include "platform/name_changes.h"
#include "platform/write_watch.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/write_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// A folder "inner" below `dir`, opened, then moved aside to "inner.real" and replaced by a link
// to "outside", as another program could do between a check and a change.
struct SwappedFolder {
    // Declared before `folder`, so it is destroyed after it: the handle is closed before the
    // temporary folder's holder goes.
    TempDir dir;
    files::Folder folder;

    SwappedFolder()
    {
        fs::create_directories(dir / "inner");
        fs::create_directories(dir / "outside");
        // Has to come before the rename: the handle is taken while "inner" is still the real
        // folder. From the next two lines on, the path "inner/x" leads to "outside/x", while the
        // handle still means what is now "inner.real".
        folder = *files::open_folder_beneath(dir.path(), "inner", "open folder");
        fs::rename(dir / "inner", dir / "inner.real");
        fs::create_directory_symlink(dir / "outside", dir / "inner");
    }

    // True as long as no change followed the link; a change made by path instead of through the
    // handle would leave an entry here.
    bool outside_is_empty() const { return fs::is_empty(dir / "outside"); }
};

} // namespace

TEST(FolderHandle, OpeningRefusesALinkOnTheWayAndAWayOut)
{
    TempDir dir;
    fs::create_directories(dir / "real" / "below");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_TRUE(files::open_folder_beneath(dir.path(), "real/below", "open folder"));
    // A link as the last part, a link in the middle, a way up out of the root, and a name that
    // does not exist. The error names the root joined with the relative path in each case.
    for (const char* relative : {"link", "link/below", "../", "missing"}) {
        SCOPED_TRACE(relative);
        const auto opened = files::open_folder_beneath(dir.path(), relative, "open folder");
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().starts_with("Could not open folder " + (dir / relative).string() + ": "))
            << opened.error();
    }
    // An empty relative path opens the root itself.
    const files::Folder top = *files::open_folder_beneath(dir.path(), "", "open folder");
    const auto through_link = files::open_folder_in(top, "link", "open folder");
    ASSERT_FALSE(through_link);
    // ELOOP is the system's error for a link that may not be followed. Asking for it keeps a
    // failure with another cause, such as a missing name, from passing as a refusal.
    EXPECT_NE(through_link.error().find(std::strerror(ELOOP)), std::string::npos) << through_link.error();
    // "real/below" exists and opened from the root path above, so it is refused here for being
    // more than one name.
    EXPECT_FALSE(files::open_folder_in(top, "real/below", "open folder"));
    EXPECT_TRUE(files::open_folder_in(top, "real", "open folder"));
}

TEST(FolderHandle, AnAtomicWriteLandsInTheOpenedFolderAfterItsPathBecameALink)
{
    SwappedFolder swapped;
    ASSERT_TRUE(files::atomic_write_in(swapped.folder, "file.txt", "new bytes"));
    EXPECT_EQ(test_support::read_text(swapped.dir / "inner.real" / "file.txt"), "new bytes");
    EXPECT_TRUE(swapped.outside_is_empty());
}

TEST(FolderHandle, AnAtomicWriteReplacesALinkAtItsNameAndLeavesItsTargetAlone)
{
    TempDir dir;
    fs::create_directories(dir / "inner");
    test_support::write_text(dir / "target.txt", "theirs");
    fs::create_symlink(dir / "target.txt", dir / "inner" / "file.txt");
    const files::Folder folder = *files::open_folder_beneath(dir.path(), "inner", "open folder");
    // The new file takes over the name, so the link itself is replaced. Writing through the link
    // would have turned "theirs" into "ours" in target.txt.
    ASSERT_TRUE(files::atomic_write_in(folder, "file.txt", "ours"));
    EXPECT_FALSE(fs::is_symlink(dir / "inner" / "file.txt"));
    EXPECT_EQ(test_support::read_text(dir / "inner" / "file.txt"), "ours");
    EXPECT_EQ(test_support::read_text(dir / "target.txt"), "theirs");
}

TEST(FolderHandle, AnAtomicWriteTakesOnlyASingleNameAndLeavesNoTemporaryOnFailure)
{
    TempDir dir;
    fs::create_directories(dir / "inner" / "sub");
    const files::Folder folder = *files::open_folder_beneath(dir.path(), "inner", "open folder");
    // "sub" exists, so "sub/file.txt" could be written if the name were simply joined to the
    // folder. "../file.txt" would land beside "inner", which the last check of this test looks
    // for.
    for (const char* name : {"", ".", "..", "sub/file.txt", "../file.txt"}) {
        SCOPED_TRACE(name);
        const auto written = files::atomic_write_in(folder, name, "bytes");
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().starts_with("Could not replace ")) << written.error();
    }
    // A folder at the name: the rename fails, and the temporary file goes.
    const auto over_folder = files::atomic_write_in(folder, "sub", "bytes");
    EXPECT_FALSE(over_folder);
    EXPECT_EQ(test_support::entries_below(dir / "inner"), std::set<std::string> {"sub"});
    EXPECT_FALSE(fs::exists(dir / "file.txt"));
}

TEST(FolderHandle, AnAtomicWriteIsACrashPointAndFlushesItsNewName)
{
    test_support::WriteLog log;
    if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
    TempDir dir;
    fs::create_directories(dir / "inner");
    const files::Folder folder = *files::open_folder_beneath(dir.path(), "inner", "open folder");
    ASSERT_TRUE(files::atomic_write_in(folder, "file.txt", "bytes"));
    // The order is the point: the bytes reach the disk before the name points at them, and the
    // folder is flushed last because only then does it hold the new name.
    EXPECT_EQ(log.steps_at(dir / "inner" / "file.txt"),
        (std::vector {files::WriteStep::Flushed, files::WriteStep::Named, files::WriteStep::FolderFlushed}));

    std::vector<std::string> changes;
    {
        // The chooser notes the change it is asked about and answers EIO, which makes the write
        // fail at its rename. It lives only in this block.
        test_support::ChosenChanges chooser([&](std::string_view what, const fs::path& path) {
            changes.push_back(std::string(what) + " " + path.filename().string());
            return EIO;
        });
        const auto refused = files::atomic_write_in(folder, "other.txt", "bytes");
        ASSERT_FALSE(refused);
    }
    EXPECT_EQ(changes, std::vector<std::string> {"rename other.txt"});
    // file.txt is left from the first write; the refused one leaves neither other.txt nor a
    // temporary file.
    EXPECT_EQ(test_support::entries_below(dir / "inner"), std::set<std::string> {"file.txt"});
}

TEST(FolderHandle, NameChangesThroughTheOpenedFolderReachNothingBehindTheLink)
{
    SwappedFolder swapped;
    const int fd = swapped.folder.fd();
    ASSERT_TRUE(files::make_folder_at(fd, "made"));
    // O_EXCL makes the open fail if the name is already there, so success means that this call
    // made the file.
    const files::FileDescriptor created
        = files::open_file_at(fd, "a", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_TRUE(created);
    ASSERT_TRUE(files::rename_at(fd, "a", fd, "b", files::Replace::No));
    ASSERT_TRUE(files::make_link_at(fd, "b", fd, "c"));
    // Written by the folder's real path: through "inner" it would follow the link into "outside"
    // and fail the last check.
    test_support::write_text(swapped.dir / "inner.real" / "d", "d");
    ASSERT_TRUE(files::exchange_at(fd, "c", fd, "d"));
    EXPECT_EQ(test_support::read_text(swapped.dir / "inner.real" / "c"), "d");
    ASSERT_TRUE(files::remove_file_at(fd, "b"));
    // The empty file made as "a" became "b" and was linked as "c". The exchange then gave "c" the
    // text "d" and gave "d" the empty file, so removing "b" takes away one of that file's two
    // names and leaves these three entries.
    EXPECT_EQ(
        test_support::entries_below(swapped.dir / "inner.real"), (std::set<std::string> {"c", "d", "made"}));
    EXPECT_TRUE(swapped.outside_is_empty());
}
