// Projects created in the built command driver, frozen and killed before each step of making the
// folder, and created at one path by two drivers at once: the path is then absent or a whole
// project that opens, and the hidden folder a killed creation built in is gone after the next one.

#include "platform/json/reader.h"
#include "project/load.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::InvokeFrontEnd;
using ::testing::HasSubstr;

constexpr const char* create_stop_variable = "KESTROVAN_TEST_STOP_BEFORE_CHANGE";

using test_support::stopped;

json::Object new_project_args(const fs::path& parent, const std::string& name)
{
    return json::Object {{"parentPath", parent.string()}, {"name", name}, {"width", 1280}, {"height", 720}};
}

// The error sentence of a finished call; a note when the call succeeded or never replied.
std::string create_error_of(InvokeFrontEnd& driver, const std::string& id)
{
    const auto reply = driver.reply(id);
    if (!reply) return "(no reply: " + driver.err() + ")";
    const json::Value* error = reply->find("error");
    return error && error->is_string() ? error->as_string() : "(no error: " + json::to_compact(*reply) + ")";
}

bool succeeded(InvokeFrontEnd& driver, const std::string& id)
{
    const auto reply = driver.reply(id);
    return reply && reply->find("reply");
}

// The names in `parent`, sorted.
std::vector<std::string> folders_in(const fs::path& parent)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(CreateProjectCrash, ADriverKilledBeforeAnyStepLeavesNothingHalfMadeThatBlocksSilently)
{
    test_support::TempDir home;
    // The hidden folder, six subfolders, the manifest, the assets manifest, the move into place;
    // and once more past the last.
    constexpr int changes = 10;
    std::string outcomes;
    for (int stop = 1; stop <= changes + 1; ++stop) {
        SCOPED_TRACE("killed before change " + std::to_string(stop));
        const fs::path parent = home / fmt::format("parent-{}", stop);
        fs::create_directories(parent);
        const fs::path root = parent / "launch";
        {
            InvokeFrontEnd driver(
                KESTROVAN_INVOKE, home.path(), {{create_stop_variable, std::to_string(stop)}});
            driver.send("create", "create_project", new_project_args(parent, "Launch"));
            if (stop <= changes) {
                ASSERT_TRUE(stopped(driver.pid()))
                    << "the driver never reached change " << stop << driver.err();
                driver.kill_now();
                ASSERT_TRUE(driver.wait_exit());
                EXPECT_FALSE(driver.reply("create", std::chrono::seconds(0)));
            } else {
                ASSERT_TRUE(succeeded(driver, "create")) << create_error_of(driver, "create");
            }
        }

        InvokeFrontEnd retry(KESTROVAN_INVOKE, home.path());
        if (!fs::exists(root)) {
            outcomes += fmt::format(" {}:absent", stop);
            // Nothing was made, so a new attempt makes the whole project, and removes what the
            // killed one built in.
            retry.send("again", "create_project", new_project_args(parent, "Launch"));
            ASSERT_TRUE(succeeded(retry, "again")) << create_error_of(retry, "again");
            ASSERT_TRUE(project::load_project_from_root(root));
            EXPECT_EQ(folders_in(parent), std::vector<std::string> {"launch"});
            continue;
        }
        const auto loaded = project::load_project_from_root(root);
        retry.send("open", "open_project", json::Object {{"projectPath", root.string()}});
        if (loaded) {
            outcomes += fmt::format(" {}:project", stop);
            EXPECT_EQ(loaded->manifest.name, "Launch");
            EXPECT_TRUE(succeeded(retry, "open")) << create_error_of(retry, "open");
        } else {
            ADD_FAILURE() << "a half-made folder under the project's name";
            outcomes += fmt::format(" {}:leftover", stop);
            // The folder is not passed off as a project, and a new attempt says why it cannot go on.
            EXPECT_FALSE(succeeded(retry, "open"));
            EXPECT_THAT(create_error_of(retry, "open"), HasSubstr("project"));
        }
        retry.send("again", "create_project", new_project_args(parent, "Launch"));
        EXPECT_THAT(create_error_of(retry, "again"),
            HasSubstr(fmt::format("A folder named \"launch\" already exists in {}.", parent.string())));
        // Another name in the same place still works.
        retry.send("other", "create_project", new_project_args(parent, "Launch Two"));
        EXPECT_TRUE(succeeded(retry, "other")) << create_error_of(retry, "other");
        EXPECT_TRUE(project::load_project_from_root(parent / "launch-two"));
        EXPECT_EQ(folders_in(parent), (std::vector<std::string> {"launch", "launch-two"}));
    }
    std::cout << "after a kill before each change:" << outcomes << "\n";
}

TEST(CreateProjectCrash, TwoDriversCreatingOneProjectPathAtOnceLetExactlyOneSucceed)
{
    test_support::TempDir home;
    // {change both drivers are held before until both are there}: 1 lets both pass the check for an
    // existing folder before either makes it; 0 lets them run free.
    for (const int hold : {1, 0, 0}) {
        static int round = 0;
        SCOPED_TRACE(fmt::format("round {}, held before change {}", round, hold));
        const fs::path parent = home / fmt::format("parent-{}", round++);
        fs::create_directories(parent);
        const fs::path root = parent / "launch";
        InvokeFrontEnd first(KESTROVAN_INVOKE, home.path(), {{create_stop_variable, std::to_string(hold)}});
        InvokeFrontEnd second(KESTROVAN_INVOKE, home.path(), {{create_stop_variable, std::to_string(hold)}});
        first.send("create", "create_project", new_project_args(parent, "Launch"));
        second.send("create", "create_project", new_project_args(parent, "Launch"));
        if (hold > 0) {
            ASSERT_TRUE(stopped(first.pid())) << first.err();
            ASSERT_TRUE(stopped(second.pid())) << second.err();
            ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
            ASSERT_EQ(::kill(second.pid(), SIGCONT), 0);
        }
        const bool first_won = succeeded(first, "create");
        const bool second_won = succeeded(second, "create");
        EXPECT_NE(first_won, second_won);
        InvokeFrontEnd& loser = first_won ? second : first;
        EXPECT_THAT(create_error_of(loser, "create"),
            HasSubstr(fmt::format("A folder named \"launch\" already exists in {}.", parent.string())));
        const auto loaded = project::load_project_from_root(root);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->manifest.name, "Launch");
        // The one that lost opens what the other made.
        loser.send("open", "open_project", json::Object {{"projectPath", root.string()}});
        EXPECT_TRUE(succeeded(loser, "open")) << create_error_of(loser, "open");
    }
}

TEST(CreateProjectCrash, ACreationInProgressKeepsItsFolderWhileAnotherOfTheSameNameCleansUp)
{
    test_support::TempDir home;
    const fs::path parent = home / "parent";
    fs::create_directories(parent);
    // A creation frozen while it builds (its hidden folder made, a subfolder in it), one killed at
    // the same point, then a second creation of the same name.
    {
        InvokeFrontEnd killed(KESTROVAN_INVOKE, home.path(), {{create_stop_variable, "3"}});
        killed.send("create", "create_project", new_project_args(parent, "Launch"));
        ASSERT_TRUE(stopped(killed.pid())) << killed.err();
        killed.kill_now();
        ASSERT_TRUE(killed.wait_exit());
    }
    ASSERT_EQ(folders_in(parent).size(), 1u);
    const std::string dead = folders_in(parent).front();
    InvokeFrontEnd frozen(KESTROVAN_INVOKE, home.path(), {{create_stop_variable, "3"}});
    frozen.send("create", "create_project", new_project_args(parent, "Launch"));
    ASSERT_TRUE(stopped(frozen.pid())) << frozen.err();
    auto building = folders_in(parent);
    std::erase(building, dead);
    ASSERT_EQ(building.size(), 1u);
    const fs::path live = parent / building.front();
    const auto live_before = test_support::entries_below(live);

    InvokeFrontEnd second(KESTROVAN_INVOKE, home.path());
    second.send("create", "create_project", new_project_args(parent, "Launch"));
    ASSERT_TRUE(succeeded(second, "create")) << create_error_of(second, "create");
    // The dead one went; the one being built is as it was.
    EXPECT_EQ(folders_in(parent), (std::vector<std::string> {building.front(), "launch"}));
    EXPECT_EQ(test_support::entries_below(live), live_before);

    // Let go, the frozen creation finds the name taken, says so and takes its folder away.
    ASSERT_EQ(::kill(frozen.pid(), SIGCONT), 0);
    EXPECT_THAT(create_error_of(frozen, "create"),
        HasSubstr(fmt::format("A folder named \"launch\" already exists in {}.", parent.string())))
        << "driver status: "
        << (frozen.wait_exit(std::chrono::seconds(0)) ? frozen.wait_exit(std::chrono::seconds(0))->text()
                                                      : "running");
    EXPECT_EQ(folders_in(parent), std::vector<std::string> {"launch"});
    EXPECT_TRUE(project::load_project_from_root(parent / "launch"));
}
