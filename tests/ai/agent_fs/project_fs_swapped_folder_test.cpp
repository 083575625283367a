// A folder of the project swapped for a link to a folder outside it while the tool writes a scene's
// code: the write, the 3D scene file's materialization and every rollback land beneath the folders
// the tool opened before its first change, so nothing outside is made, moved or written, and the
// reply is an error.

#include "project/project_paths.h"
#include "project/three_scene_file.h"
#include "project_fs_fixture.h"
#include "support/swapped_folder.h"

#include <fstream>
#include <gmock/gmock.h>

namespace agent_fs_test {
namespace {

using ::testing::StartsWith;

// A solver is one function expression: the worker wraps it, so no statement may follow it.
constexpr std::string_view swapped_throwing_solver
    = "async ({ scene }) => {\n  throw new Error('solver broke');\n}\n";

class ProjectFsSwappedFolder : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        add_scene("Intro");
        add_scene("Orbit", "threejs");
    }

    test_support::SwappedFolder race()
    {
        return test_support::SwappedFolder(
            root, root.parent_path() / "outside", {"intro.js", "intro.json", "orbit.js", "orbit.json"});
    }

    std::string write_call(const std::string& path, std::string_view content)
    {
        return args({{"action", "write"}, {"path", path}, {"content", std::string(content)}});
    }
};

TEST_F(ProjectFsSwappedFolder, AFolderSwappedForALinkAfterTheCodeIsWrittenGetsNothingOfTheWriteOrItsRollback)
{
    struct Case {
        const char* name;
        const char* file; // the code file written, its name being the moment of the swap
        const char* swapped;
        std::function<std::string()> call;
        const char* reply_starts;
    };
    const std::string rolled_back = "The write was rolled back because it would make the project invalid: ";
    const std::string three_rolled_back
        = "The Three solver edit was rolled back because editor materialization failed: ";
    const std::vector<Case> cases {
        // The project stops loading, so the code file is put back.
        {"a write rolled back", "intro.js", "code",
            [this]() { return write_call("code/intro.js", "// no entry function here\n"); },
            rolled_back.c_str()},
        {"a replacement rolled back", "intro.js", "code",
            [this]() {
                return args({{"action", "replace"}, {"path", "code/intro.js"}, {"oldText", "drawPixiFrame"},
                    {"newText", "noEntryFunction"}});
            },
            rolled_back.c_str()},
        // The solver fails: the code and the scene file are put back.
        {"a 3D scene's code put back", "orbit.js", "code",
            [this]() { return write_call("code/orbit.js", swapped_throwing_solver); },
            three_rolled_back.c_str()},
        {"a 3D scene's file put back", "orbit.js", "scenes",
            [this]() { return write_call("code/orbit.js", swapped_throwing_solver); },
            three_rolled_back.c_str()},
    };
    start(FrontEnd::Answers);
    const auto before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outside = race();
        const std::string arguments = c.call();
        std::string reply;
        {
            test_support::SwapAfterWrite racer(outside, c.swapped, c.file);
            if (!racer.active()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
            reply = error_of(arguments);
        }
        EXPECT_TRUE(outside.swapped());
        EXPECT_EQ(outside.reached(), std::vector<std::string> {});
        EXPECT_THAT(reply, StartsWith(c.reply_starts));
        // What the project held is back in the folder moved aside.
        const fs::path moved = root / (std::string(c.swapped) + ".moved");
        for (const char* file : {"intro.js", "orbit.js", "orbit.json"}) {
            const std::string relative = std::string(c.swapped) + "/" + file;
            if (before.contains(relative))
                EXPECT_EQ(test_support::read_text(moved / file), before.at(relative)) << relative;
        }
        if (fs::is_symlink(root / c.swapped)) {
            fs::remove(root / c.swapped);
            fs::rename(moved, root / c.swapped);
        }
        fs::remove_all(outside.outside());
        // Each case starts from the project as it was, whatever a case before it left.
        for (const auto& [relative, bytes] : before)
            test_support::write_text(root / relative, bytes);
    }
    EXPECT_EQ(revision(), 0u);
}

// A folder that is a link when the tool comes to change it is refused with the tool's text for a
// path that leads out of the project, and nothing is written through it.
TEST_F(ProjectFsSwappedFolder, ARollbackWhoseFolderBecameALinkIsRefusedAndWritesNothingThere)
{
    start(FrontEnd::Silent);
    auto outside = race();
    const fs::path code = root / "code" / "intro.js";
    outside.swap("code");
    const auto preserved = tool->preserve_valid_project(true, code, std::string(pixi_source("before")));
    ASSERT_FALSE(preserved);
    EXPECT_EQ(preserved.error(), "Path code/intro.js resolves outside the active project.");
    EXPECT_EQ(outside.reached(), std::vector<std::string> {});
}

// The solver's run is the moment between the materialization's reads and its write of the scene
// file: a worker that swaps "scenes" before it runs the real one.
TEST_F(ProjectFsSwappedFolder, AScenesFolderSwappedWhileTheSolverRunsGetsNoSceneFile)
{
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string error_starts;
    };
    const std::string refusal = project::own_folder_refusal(root / "scenes");
    const std::vector<Case> cases {
        {"through the tool",
            [this]() {
                return error_of(write_call(
                    "code/orbit.js", "// a comment changes the code's hash\n" + read("code/orbit.js")));
            },
            // The model is told paths relative to the project.
            "The Three solver edit was rolled back because editor materialization failed: "
                + project::own_folder_refusal("scenes")},
        {"materialized on its own",
            [this]() {
                auto written
                    = project::materialize_three_scene_file_at(root, "scenes/orbit.json", std::nullopt);
                return written ? std::string("(written)") : written.error();
            },
            refusal},
    };
    start(FrontEnd::Answers);
    const auto before = snapshot();
    test_support::TempDir scripts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outside = race();
        const fs::path script = scripts.path() / "worker.sh";
        std::ofstream(script) << "#!/bin/sh\nmv '" << (root / "scenes").string() << "' '"
                              << (root / "scenes.moved").string() << "' && ln -s '"
                              << outside.outside().string() << "' '" << (root / "scenes").string()
                              << "'\nexec '" << KESTROVAN_EXECUTABLE << "' \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
        three_materializer::set_worker_executable(script);
        const std::string reply = c.run();
        three_materializer::set_worker_executable(KESTROVAN_EXECUTABLE);

        ASSERT_TRUE(fs::is_symlink(root / "scenes"));
        EXPECT_EQ(outside.reached(), std::vector<std::string> {});
        EXPECT_THAT(reply, StartsWith(c.error_starts));
        EXPECT_EQ(
            test_support::read_text(root / "scenes.moved" / "orbit.json"), before.at("scenes/orbit.json"));
        EXPECT_EQ(test_support::read_text(root / "code" / "orbit.js"), before.at("code/orbit.js"));
        fs::remove(root / "scenes");
        fs::rename(root / "scenes.moved", root / "scenes");
        fs::remove_all(outside.outside());
        for (const auto& [relative, bytes] : before)
            test_support::write_text(root / relative, bytes);
    }
    EXPECT_EQ(revision(), 0u);
}

} // namespace
} // namespace agent_fs_test
