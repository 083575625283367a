// A cache that trusts a folder's unreported names must hear of every change made through the
// folder, and must hear nothing it can trust once the folder at its key is another one.

#include "platform/file_descriptor.h"
#include "platform/folder_changes.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unordered_set>

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

namespace {

using Names = std::unordered_set<std::string>;

files::FileDescriptor open_folder(const fs::path& path)
{
    return files::FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

TEST(FolderChanges, ReportsEveryChangeMadeThroughTheFolderOnlyOnceItIsWatched)
{
    TempDir dir;
    write_text(dir / "kept.json", "{}");
    write_text(dir / "written.json", "{}");
    write_text(dir / "removed.json", "{}");
    write_text(dir / "renamed.json", "{}");
    files::FolderChanges changes;
    auto folder = open_folder(dir.path());
    // Nothing before the first look can be known.
    EXPECT_EQ(changes.take("store", folder.get()), std::nullopt);
    EXPECT_EQ(changes.take("store", folder.get()), Names {});

    write_text(dir / "written.json", "{\"status\":\"running\"}");
    fs::remove(dir / "removed.json");
    fs::rename(dir / "renamed.json", dir / "moved.json");
    write_text(dir / "new.json", "{}");
    fs::permissions(dir / "kept.json", fs::perms::owner_read);
    EXPECT_EQ(changes.take("store", folder.get()),
        (Names {"written.json", "removed.json", "renamed.json", "moved.json", "new.json", "kept.json"}));
    EXPECT_EQ(changes.take("store", folder.get()), Names {});
}

TEST(FolderChanges, AnotherFolderAtTheKeyOrALostWatchIsNotTrusted)
{
    TempDir dir;
    fs::create_directories(dir / "store");
    files::FolderChanges changes;
    {
        auto folder = open_folder(dir / "store");
        EXPECT_EQ(changes.take("store", folder.get()), std::nullopt);
        EXPECT_EQ(changes.take("store", folder.get()), Names {});
    }
    // The folder is moved away and a new one takes its path: what was heard of the old one says
    // nothing about the new one.
    fs::rename(dir / "store", dir / "old");
    fs::create_directories(dir / "store");
    write_text(dir / "store" / "a.json", "{}");
    {
        auto folder = open_folder(dir / "store");
        EXPECT_EQ(changes.take("store", folder.get()), std::nullopt);
        EXPECT_EQ(changes.take("store", folder.get()), Names {});
    }
    // Removed and made again: the watch died with the old folder.
    fs::remove_all(dir / "store");
    fs::create_directories(dir / "store");
    auto folder = open_folder(dir / "store");
    EXPECT_EQ(changes.take("store", folder.get()), std::nullopt);
    write_text(dir / "store" / "b.json", "{}");
    EXPECT_EQ(changes.take("store", folder.get()), Names {"b.json"});
}
