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
