// A cache that trusts a folder's unreported names must hear of every change made through the
// folder, and must hear nothing it can trust once the folder at its key is another one.

#include "platform/file_descriptor.h"
#include "platform/folder_changes.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unordered_set>

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

namespace {

using Names = std::unordered_set<std::string>;

// The descriptor stays bound to the folder that was opened, whatever its path names later.
// O_DIRECTORY makes the open fail on anything that is not a folder.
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
    // An empty set is a different answer from nullopt: the folder is now watched and nothing in it
    // has changed.
    EXPECT_EQ(changes.take("store", folder.get()), Names {});

    write_text(dir / "written.json", "{\"status\":\"running\"}");
    fs::remove(dir / "removed.json");
    fs::rename(dir / "renamed.json", dir / "moved.json");
    write_text(dir / "new.json", "{}");
    fs::permissions(dir / "kept.json", fs::perms::owner_read);
    // The rename accounts for two of the six names, the old and the new, and a change of mode
    // alone counts too. The result is a set, so a file that raises several reports appears once.
    EXPECT_EQ(changes.take("store", folder.get()),
        (Names {"written.json", "removed.json", "renamed.json", "moved.json", "new.json", "kept.json"}));
    EXPECT_EQ(changes.take("store", folder.get()), Names {});
}

TEST(FolderChanges, ReportsTooManyForOneReadAreAllTaken)
{
    TempDir dir;
    files::FolderChanges changes;
    auto folder = open_folder(dir.path());
    EXPECT_EQ(changes.take("store", folder.get()), std::nullopt);
    // Long names, three reports each: many times what one read of the reports holds.
    Names made;
    for (int i = 0; i < 300; ++i) {
        // Each name is 206 to 208 bytes long, within the usual limit of 255 for one name. At three
        // reports each, 300 files give 900 reports with more than 180,000 bytes of names.
        const std::string name = std::string(200, 'n') + std::to_string(i) + ".json";
        write_text(dir / name, "{}");
        made.insert(name);
    }
    // A take that stopped after one read would miss names here and leave them for the next take,
    // which has to be empty.
    EXPECT_EQ(changes.take("store", folder.get()), made);
    EXPECT_EQ(changes.take("store", folder.get()), Names {});
}

TEST(FolderChanges, AnotherFolderAtTheKeyOrALostWatchIsNotTrusted)
{
    TempDir dir;
    fs::create_directories(dir / "store");
    // One object and one key serve all three folders below, so the key alone cannot tell them
    // apart.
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
    // Written before the first look at the new folder, so a.json falls under the nullopt below and
    // is absent from the set after it. b.json further down is written after the first look and has
    // to be reported.
    write_text(dir / "store" / "a.json", "{}");
    {
        // The block closes this descriptor before the folder is removed, so the test itself does
        // not keep the old folder alive.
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

TEST(FolderChanges, ANameWhoseLastReportIsItsRemovalIsToldGone)
{
    // `gone` is the part of `changed` whose last report took the name away. A name that came back
    // is changed but not gone.
    struct Case {
        const char* label;
        std::function<void(const fs::path& dir)> change;
        Names changed;
        Names gone;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& dir) { fs::remove(dir / "a.json"); }, {"a.json"}, {"a.json"}},
        {"renamed away", [](const fs::path& dir) { fs::rename(dir / "a.json", dir / "b.json"); },
            {"a.json", "b.json"}, {"a.json"}},
        {"removed and made again",
            [](const fs::path& dir) {
                fs::remove(dir / "a.json");
                write_text(dir / "a.json", "{}");
            },
            {"a.json"}, {}},
        {"made and renamed over another",
            [](const fs::path& dir) {
                // The temporary name is made and then moved away, so it ends as gone. The last
                // report for a.json is the arrival of the new file, so it is only changed.
                write_text(dir / ".tmpAb12Cd", "{}");
                fs::rename(dir / ".tmpAb12Cd", dir / "a.json");
            },
            {".tmpAb12Cd", "a.json"}, {".tmpAb12Cd"}},
        {"written in place", [](const fs::path& dir) { write_text(dir / "a.json", "[]"); }, {"a.json"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_text(dir / "a.json", "{}");
        files::FolderChanges changes;
        auto folder = open_folder(dir.path());
        // Starts with a stale name, to show that taking replaces what the set held instead of
        // adding to it.
        Names gone {"left from before"};
        EXPECT_EQ(changes.take("store", folder.get(), &gone), std::nullopt);
        EXPECT_EQ(changes.take("store", folder.get(), &gone), Names {});
        EXPECT_EQ(gone, Names {});
        c.change(dir.path());
        EXPECT_EQ(changes.take("store", folder.get(), &gone), c.changed);
        EXPECT_EQ(gone, c.gone);
        EXPECT_EQ(changes.take("store", folder.get(), &gone), Names {});
        EXPECT_EQ(gone, Names {});
    }
}
