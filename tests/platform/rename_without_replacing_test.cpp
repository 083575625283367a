// Moving a finished file or folder to its name must never replace what another process put there
// meanwhile: an import, a library download and a new project all rely on it.

#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace {

int move(const fs::path& from, const fs::path& to)
{
    return files::rename_without_replacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

} // namespace

TEST(RenameWithoutReplacing, MovesAFileOrAFolderToAFreeName)
{
    TempDir dir;
    write_text(dir / "file.tmp", "bytes");
    ASSERT_EQ(move(dir / "file.tmp", dir / "file.png"), 0);
    EXPECT_FALSE(fs::exists(dir / "file.tmp"));
    EXPECT_EQ(read_text(dir / "file.png"), "bytes");

    fs::create_directories(dir / ".staging" / "scenes");
    ASSERT_EQ(move(dir / ".staging", dir / "Project"), 0);
    EXPECT_FALSE(fs::exists(dir / ".staging"));
    EXPECT_TRUE(fs::is_directory(dir / "Project" / "scenes"));
}

TEST(RenameWithoutReplacing, LeavesBothSidesAsTheyWereWhenTheNameIsTaken)
{
    struct Case {
        const char* name;
        bool source_is_folder;
        bool target_is_folder;
    };
    for (const Case& c :
        {Case {"file onto file", false, false}, Case {"folder onto empty folder", true, true},
            Case {"file onto folder", false, true}, Case {"folder onto file", true, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path from = dir / "from";
        const fs::path to = dir / "to";
        if (c.source_is_folder)
            fs::create_directory(from);
        else
            write_text(from, "new");
        if (c.target_is_folder)
            fs::create_directory(to);
        else
            write_text(to, "theirs");

        EXPECT_EQ(move(from, to), EEXIST);
        EXPECT_EQ(fs::is_directory(from), c.source_is_folder);
        EXPECT_EQ(fs::is_directory(to), c.target_is_folder);
        if (!c.source_is_folder) {
            EXPECT_EQ(read_text(from), "new");
        }
        if (!c.target_is_folder) {
            EXPECT_EQ(read_text(to), "theirs");
        }
    }
}

TEST(RenameWithoutReplacing, WorksRelativeToFolderDescriptors)
{
    TempDir dir;
    fs::create_directory(dir / "assets");
    write_text(dir / "assets" / ".incoming", "bytes");
    const int folder = ::open((dir / "assets").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(files::rename_without_replacing(folder, ".incoming", folder, "clip.mp4"), 0);
    EXPECT_EQ(files::rename_without_replacing(folder, "missing", folder, "other.mp4"), ENOENT);
    ::close(folder);
    EXPECT_EQ(read_text(dir / "assets" / "clip.mp4"), "bytes");
}
