// A managed run resumed by another editor process than the one that started it: a second one while
// the first lost the run, or a new one after the first was killed. Both command drivers are signed in
// through the real Secret Service (throw-away keyring); a third window saves while the run goes on.
// The resume finds where the run started in the project folder and does not install over that save;
// the next resume does, naming the backup that keeps the save.

#include "cloud/managed_runs/managed_agent_install.h"
#include "cloud/managed_runs/managed_agent_run.h"
#include "support/cloud_drivers.h"
#include "support/invoke_driver.h"
#include "support/managed_run_world.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ManagedRunWorld;

// The backups under the project's ".kestrovan/backups".
std::vector<fs::path> resumed_elsewhere_backups(const fs::path& root)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan" / "backups", ignored))
        found.push_back(entry.path());
    return found;
}

struct FirstProcessEnd {
    const char* what;
    bool killed; // else it loses the run at its second poll and goes on
};

TEST(ManagedRunResumedElsewhere, AResumeInAnotherProcessComparesWithTheStartTheRunStoredInTheProject)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    test_support::sign_in_drivers();
    const std::string changed_meanwhile = std::string(cloud::managed_install_failed_prefix)
        + std::string(cloud::managed_install_project_changed_text);
    const std::string saved = "// saved by a third window\n";

    for (const FirstProcessEnd& end :
        {FirstProcessEnd {"by a second process while the first lost the run", false},
            FirstProcessEnd {"by a new process after the first was killed", true}}) {
        SCOPED_TRACE(end.what);
        const test_support::TempDir home;
        ManagedRunWorld world;
        const fs::path root = world.root();
        const auto result = test_support::returned_result(root);
        test_support::Gate first_poll;
        world.agent().state_with(ManagedRunWorld::running());
        if (!end.killed) world.agent().state_with({503, R"({"message":"Run store is down."})"});
        world.agent().state_with(ManagedRunWorld::finished(result));
        world.agent().on_state([&](size_t index) {
            if (index == 0 && end.killed) first_poll.stop_here();
        });

        auto first = test_support::start_cloud_driver(home.path() / "first", world.cloud);
        test_support::open_in(*first, root);
        first->send("run", "cloud_run_managed_agent",
            json::Object {{"request", test_support::sample_agent_request().serialize()},
                {"project", must(project::load_project_from_root(root), "load").to_json()},
                {"onEvent", "$channel"}});
        if (end.killed) {
            ASSERT_TRUE(first_poll.wait_arrived());
            test_support::kill_and_wait(*first);
            first_poll.let_go();
        } else {
            ASSERT_EQ(test_support::outcome(*first, "run"), "Run store is down.") << first->err();
        }

        const auto code = test_support::read_text(root / "code" / "intro.js") + saved;
        const auto made = test_support::in_another_window(
            KESTROVAN_INVOKE, root, "save_scene_code", {{"sceneId", "intro"}, {"code", code}});
        ASSERT_TRUE(made) << made.error();

        auto next = test_support::start_cloud_driver(home.path() / "next", world.cloud);
        test_support::open_in(*next, root);
        next->send("resume", "cloud_resume_managed_agent",
            json::Object {{"runId", "run-1"}, {"onEvent", "$channel"}});
        EXPECT_EQ(test_support::outcome(*next, "resume"), changed_meanwhile) << next->err();
        EXPECT_EQ(test_support::read_text(root / "code" / "intro.js"), code);
        EXPECT_TRUE(resumed_elsewhere_backups(root).empty());

        // As the refusal says, the next resume installs over the save and names where it is kept.
        next->send("again", "cloud_resume_managed_agent",
            json::Object {{"runId", "run-1"}, {"onEvent", "$channel"}});
        ASSERT_EQ(test_support::outcome(*next, "again"), "(ok)") << next->err();
        EXPECT_TRUE(
            test_support::read_text(root / "code" / "intro.js").ends_with(test_support::agent_change));
        const auto backups = resumed_elsewhere_backups(root);
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(test_support::read_text(backups.front() / "code" / "intro.js"), code);
        const json::Value reply = test_support::reply_value(*next, "again");
        const json::Value* message = reply.is_object() ? reply.find("message") : nullptr;
        ASSERT_TRUE(message);
        EXPECT_NE(message->as_string().find(backups.front().filename().string()), std::string::npos)
            << message->as_string();
        test_support::finish(*next);
        if (!end.killed) test_support::finish(*first);
    }
}

} // namespace
