// A write made from an earlier read goes ahead only while that read still stands: the check of the
// file against what was read, and the write that follows it, on real files in a temporary folder.

#include "project/read_stands.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace read_stands_test {
namespace {

namespace fs = std::filesystem;
using project::ReadMark;
using project::ReadStanding;

class ReadStands : public testing::Test {
protected:
    // What the file holds before the check: nothing for no file.
    void put(const std::optional<std::string>& bytes)
    {
        fs::remove_all(file);
        if (bytes) test_support::write_text(file, *bytes);
    }

    test_support::TempDir folder;
    fs::path root = folder.path();
    fs::path file = root / "code.js";
};

struct Case {
    const char* name;
    std::optional<std::string> read; // what the read found; nothing: no file
    std::optional<std::string> now; // what the file holds at the write
    ReadStanding standing;
};

const std::vector<Case> cases = {
    {"the same bytes", "ours", "ours", ReadStanding::Stands},
    {"another change's bytes", "ours", "theirs", ReadStanding::ChangedMeanwhile},
    {"a file removed since", "ours", std::nullopt, ReadStanding::ChangedMeanwhile},
    {"a file made since", std::nullopt, "theirs", ReadStanding::ChangedMeanwhile},
    {"still no file", std::nullopt, std::nullopt, ReadStanding::Stands},
    {"an empty file read and kept", "", "", ReadStanding::Stands},
    {"an empty file read, a missing one now", "", std::nullopt, ReadStanding::ChangedMeanwhile},
};

ReadMark mark_of(const std::optional<std::string>& read)
{
    return read ? ReadMark::of(*read) : ReadMark::missing();
}

TEST_F(ReadStands, TheCheckComparesTheFileWithWhatWasRead)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.now);
        const auto lock = project::lock_project(root);
        const auto standing = project::read_standing(lock, file, mark_of(c.read));
        ASSERT_TRUE(standing) << standing.error();
        EXPECT_EQ(*standing, c.standing);
    }
}

TEST_F(ReadStands, TheConditionalReplaceWritesOnlyWhileTheReadStands)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.now);
        const auto written = project::replace_if_read_stands(root, file, mark_of(c.read), "written");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(*written, c.standing);
        if (c.standing == ReadStanding::Stands) {
            EXPECT_EQ(test_support::read_text(file), "written");
        } else if (c.now) {
            EXPECT_EQ(test_support::read_text(file), *c.now);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST_F(ReadStands, AFileThatCannotBeReadFailsWithTheReadTextAndIsNeverTakenForAnotherChange)
{
    fs::create_directories(file / "inside");
    const auto lock = project::lock_project(root);
    const auto standing = project::read_standing(lock, file, ReadMark::of("ours"));
    ASSERT_FALSE(standing);
    EXPECT_TRUE(standing.error().starts_with("Could not read " + file.string() + ": ")) << standing.error();
    const auto written = project::replace_if_read_stands(root, file, ReadMark::of("ours"), "written");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), standing.error());
    EXPECT_TRUE(fs::is_directory(file / "inside"));
}

} // namespace
} // namespace read_stands_test
