// The copies a change holds of the files it replaces, as a killed change leaves them: the next open
// takes back a change that never got to its end and keeps one that did.

#include "project/change_guards.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(HeldCopies, AnOpenTakesBackAChangeCutShortAndKeepsOneThatGotToItsEnd)
{
    struct Case {
        const char* folder;
        bool linked;
        bool taken_back;
    };
    const Case cases[] = {
        {"code-save.held", true, true},
        // Copied where the file system refuses links.
        {"code-save.held", false, true},
        {"code-save.done", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.folder, c.linked ? "" : " copied"));
        test_support::TempDir dir;
        const auto intro = test_support::sample_scene("intro");
        test_support::write_sample_project(dir.path(), {intro});
        const fs::path held = dir / ".kestrovan" / c.folder;
        fs::create_directories(held);
        const fs::path code = dir / "code" / "intro.js";
        if (c.linked)
            fs::create_hard_link(code, held / "0-code%2Fintro.js");
        else
            test_support::write_text(held / "0-code%2Fintro.js", intro.code);
        // The new code took the file's name, as an atomic write gives it.
        const std::string saved = "function drawPixiFrame(app) { /* saved */ }\n";
        test_support::write_text(dir / "code" / "new.js", saved);
        fs::rename(dir / "code" / "new.js", code);

        const auto project = test_support::open_project_at(dir.path());
        ASSERT_TRUE(project) << project.error();
        EXPECT_EQ(test_support::read_text(code), c.taken_back ? intro.code : saved);
        EXPECT_FALSE(project::held_copies_left(dir.path(), project::code_save_held));
    }
}

// An undo in a live process that cannot put a file back (something else now stands at its path)
// leaves the change's record and its held copy for the next open, and says which file keeps the
// change; that open puts the file back once it can.
TEST(HeldCopies, AnUndoThatCannotPutAFileBackKeepsTheRecordAndTheHeldCopy)
{
    test_support::TempDir dir;
    const auto intro = test_support::sample_scene("intro");
    test_support::write_sample_project(dir.path(), {intro});
    ASSERT_TRUE(test_support::open_project_at(dir.path()));
    const fs::path code = dir / "code" / "intro.js";
    const fs::path record_file = dir / ".kestrovan" / "change.json";
    std::string failure;
    {
        project::ChangeRecord record(record_file);
        ASSERT_TRUE(record.write("{}\n"));
        project::ReplacedFiles replaced(dir.path(), project::code_save_held, &record);
        ASSERT_TRUE(replaced.replaced(code, intro.code));
        // Where the new file was to go, a folder with a file in it took the path: no rename can
        // put the old file back over it.
        fs::remove(code);
        fs::create_directories(code);
        test_support::write_text(code / "inside.txt", "in the way");
        failure = replaced.undo("The change failed.");
    }
    EXPECT_NE(failure.find("The change failed."), std::string::npos) << failure;
    EXPECT_NE(failure.find("code/intro.js"), std::string::npos) << failure;
    EXPECT_TRUE(fs::exists(record_file));
    EXPECT_TRUE(project::held_copies_left(dir.path(), project::code_save_held));

    fs::remove_all(code);
    const auto project = test_support::open_project_at(dir.path());
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(test_support::read_text(code), intro.code);
    EXPECT_FALSE(project::held_copies_left(dir.path(), project::code_save_held));
}

// A code file that is a link inside the project: a second name of it would be a link in the held
// folder, which no open puts back. The change holds the bytes read through it instead, and
// putting them back leaves those bytes at the path.
TEST(HeldCopies, AFileThatIsALinkIsHeldAsAPlainCopyOfItsBytes)
{
    test_support::TempDir dir;
    const auto intro = test_support::sample_scene("intro");
    test_support::write_sample_project(dir.path(), {intro});
    const fs::path code = dir / "code" / "intro.js";
    fs::create_directories(dir / "sources");
    fs::rename(code, dir / "sources" / "intro.js");
    fs::create_symlink("../sources/intro.js", code);
    ASSERT_TRUE(test_support::open_project_at(dir.path()));
    std::string failure;
    {
        project::ReplacedFiles replaced(dir.path(), project::code_save_held);
        const auto held_ok = replaced.replaced(code, intro.code);
        ASSERT_TRUE(held_ok) << held_ok.error();
        const fs::path held = dir / ".kestrovan" / "code-save.held" / "0-code%2Fintro.js";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(held)));
        EXPECT_EQ(test_support::read_text(held), intro.code);
        // The new code took the link's name, as an atomic write gives it.
        test_support::write_text(dir / "code" / "new.js", "function drawPixiFrame(app) { /* saved */ }\n");
        fs::rename(dir / "code" / "new.js", code);
        failure = replaced.undo("The change failed.");
    }
    EXPECT_EQ(failure, "The change failed.");
    EXPECT_EQ(test_support::read_text(code), intro.code);
    EXPECT_EQ(test_support::read_text(dir / "sources" / "intro.js"), intro.code);
    EXPECT_FALSE(project::held_copies_left(dir.path(), project::code_save_held));
}
