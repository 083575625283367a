// A managed run's result meets a project that another editor window changed while the cloud
// worked: a driver process of its own (kestrovan-invoke) saves while the fake cloud holds the run.
// The result is not installed over that change and the change stays as it was made; a resume of the
// run then installs the result, keeping the changed project in the backups.

#include "cloud/managed_runs/managed_agent_install.h"
#include "support/invoke_driver.h"
#include "support/managed_run_world.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::FakeManagedAgentCloud;
using test_support::ManagedRunWorld;
using test_support::read_text;

const std::string changed_meanwhile = std::string(cloud::managed_install_failed_prefix)
    + std::string(cloud::managed_install_project_changed_text);

// Another window: opens `root` and runs one command there; its error text, or "(ok)".
std::string in_another_window(const fs::path& root, const std::string& command, json::Object args)
{
    const test_support::TempDir home;
    const auto run = test_support::run_driver(KESTROVAN_INVOKE, home.path(),
        {ManagedRunWorld::line("open", "open_project", {{"projectPath", root.string()}}),
            ManagedRunWorld::line("act", command, std::move(args))});
    for (const auto& line : run.replies) {
        const json::Value* id = line.find("id");
        if (!id || id->as_string() != "act") continue;
        if (const json::Value* error = line.find("error")) return error->as_string();
        return "(ok)";
    }
    return "(no reply from the other window: " + run.err + ")";
}

std::vector<fs::path> backups_in(const fs::path& root)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan" / "backups", ignored))
        found.push_back(entry.path());
    return found;
}

bool staging_left_beside(const fs::path& root)
{
    for (const auto& entry : fs::directory_iterator(root.parent_path()))
        if (entry.path().filename().string().find(".kestrovan-managed-") != std::string::npos) return true;
    return false;
}

// What the other window does, and how to tell afterwards that it stands.
struct WindowChange {
    const char* what;
    std::function<std::string(const fs::path& root)> make; // its outcome
    std::function<void(const fs::path& project)> stands;
};

const std::string saved_code = "// saved by the other window\n";

std::vector<WindowChange> window_changes()
{
    return {
        {"saves the intro scene's code",
            [](const fs::path& root) {
                return in_another_window(root, "save_scene_code",
                    {{"sceneId", "intro"}, {"code", read_text(root / "code" / "intro.js") + saved_code}});
            },
            [](const fs::path& project) {
                EXPECT_TRUE(read_text(project / "code" / "intro.js").ends_with(saved_code));
            }},
        {"adds a scene",
            [](const fs::path& root) {
                return in_another_window(root, "add_scene",
                    {{"input", json::Object {{"name", "Closing"}, {"durationFrames", 90}}}});
            },
            [](const fs::path& project) {
                EXPECT_NE(read_text(project / "project.json").find("Closing"), std::string::npos);
            }},
    };
}

TEST(ManagedRunBesideAnotherWindow, AChangeSavedWhileTheRunWentIsNotReplacedAndAResumeInstallsOverIt)
{
    for (const auto& change : window_changes()) {
        SCOPED_TRACE(change.what);
        ManagedRunWorld world;
        const fs::path root = world.root();
        world.agent().state_with(ManagedRunWorld::running());
        world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
        std::string made;
        world.agent().on_state([&](size_t index) {
            if (index == 0) made = change.make(root);
        });

        const auto call = world.run();
        ASSERT_EQ(made, "(ok)");
        ASSERT_FALSE(call.reply);
        EXPECT_EQ(call.reply.error(), changed_meanwhile);
        change.stands(root);
        EXPECT_FALSE(read_text(root / "code" / "intro.js").ends_with(test_support::agent_change));
        EXPECT_TRUE(backups_in(root).empty());
        EXPECT_FALSE(staging_left_beside(root));
        for (const auto& event : call.events)
            EXPECT_NE(event.find("type")->as_string(), "projectChanged");

        // The result stays installable: the user resumes the run and it goes over the change, which
        // is kept in the backups.
        world.agent().on_state({});
        const auto resumed = world.resume();
        ASSERT_TRUE(resumed.reply) << resumed.reply.error();
        EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
        const auto backups = backups_in(root);
        ASSERT_EQ(backups.size(), 1u);
        change.stands(backups.front());
    }
}

TEST(ManagedRunBesideAnotherWindow, AWindowThatOnlyReadsTheProjectLeavesTheResultInstalled)
{
    ManagedRunWorld world;
    const fs::path root = world.root();
    world.agent().state_with(ManagedRunWorld::running());
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
    std::string made;
    world.agent().on_state([&](size_t index) {
        if (index == 0) made = in_another_window(root, "list_assets", {});
    });

    const auto call = world.run();
    ASSERT_EQ(made, "(ok)");
    ASSERT_TRUE(call.reply) << call.reply.error();
    EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
    EXPECT_EQ(backups_in(root).size(), 1u);
}

TEST(ManagedRunBesideAnotherWindow, AResumeOfARunThisProcessLostComparesWithTheRunsStart)
{
    for (const auto& change : window_changes()) {
        SCOPED_TRACE(change.what);
        ManagedRunWorld world;
        const fs::path root = world.root();
        // The run's command loses the run at its second poll; the cloud goes on and finishes it.
        world.agent().state_with(ManagedRunWorld::running());
        world.agent().state_with({503, R"({"message":"Run store is down."})"});
        world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(root)));
        const auto lost = world.run();
        ASSERT_FALSE(lost.reply);
        ASSERT_EQ(lost.reply.error(), "Run store is down.");

        ASSERT_EQ(change.make(root), "(ok)");
        const auto resumed = world.resume();
        ASSERT_FALSE(resumed.reply);
        EXPECT_EQ(resumed.reply.error(), changed_meanwhile);
        change.stands(root);
        EXPECT_TRUE(backups_in(root).empty());
        EXPECT_FALSE(staging_left_beside(root));

        const auto again = world.resume();
        ASSERT_TRUE(again.reply) << again.reply.error();
        EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
        ASSERT_EQ(backups_in(root).size(), 1u);
        change.stands(backups_in(root).front());
    }
}

} // namespace
