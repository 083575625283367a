// Projects created in the built command driver, killed before each change the creation makes on
// disk and with each of its flushes failing, and created at one path by two drivers at once: the
// path is then absent (and a new creation makes it) or a whole project that opens, a failure reply
// leaves nothing under the project's name, and the hidden folder a killed creation built in is
// gone after the next one.

#include "platform/json/reader.h"
#include "project/load.h"
#include "support/asset_manifest_checks.h"
#include "support/crash_points.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/listed_scene_checks.h"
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
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::InvokeFrontEnd;
using ::testing::HasSubstr;

constexpr const char* create_stop_variable = "KESTROVAN_TEST_STOP_BEFORE_CHANGE";
// A file the user had beside the new project before the creation.
constexpr const char* kept_file = "notes.txt";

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

// The creation of "Launch" in "home/parent", beside a file the user had there.
test_support::CrashPoints creation_points()
{
    test_support::CrashPoints points;
    points.prepare = [](const fs::path& home) {
        fs::create_directories(home / "parent");
        test_support::write_text(home / "parent" / kept_file, "mine");
    };
    points.before = [](InvokeFrontEnd&, const fs::path&) {};
    points.without_recovering_open = true;
    points.command = [](InvokeFrontEnd& driver, const fs::path& home) {
        driver.send("command", "create_project", new_project_args(home / "parent", "Launch"));
    };
    return points;
}

// The number, counted from the driver's start, of the first change of a whole creation whose log
// line ends with `path_end`.
long creation_change_ending(const test_support::CrashSpan& span, const std::string& path_end)
{
    for (long i = span.changes_before; i < span.changes_before + span.changes; ++i)
        if (span.log.changes[static_cast<size_t>(i)].ends_with(path_end)) return i + 1;
    ADD_FAILURE() << "the creation makes no change ending with " << path_end;
    return 0;
}

// The creation, checked after each try: a failure reply leaves nothing under the project's name,
// done a whole project; either way a new creation of the name or of another one then works.
test_support::CrashPoints checked_creation_points()
{
    auto points = creation_points();
    points.check = [](const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path parent = home / "parent";
        const fs::path root = parent / "launch";
        EXPECT_EQ(test_support::read_text(parent / kept_file), "mine");
        // A failure reply leaves no folder under the project's name; done means a whole project.
        if (reply && !test_support::reply_ok(reply)) {
            EXPECT_FALSE(fs::exists(root)) << test_support::reply_text(reply);
        }
        if (test_support::reply_ok(reply)) {
            EXPECT_TRUE(fs::exists(root));
        }

        InvokeFrontEnd retry(KESTROVAN_INVOKE, home);
        if (!fs::exists(root)) {
            // Nothing under the name, so a new attempt makes the whole project, and removes what
            // the killed or failed one built in.
            retry.send("again", "create_project", new_project_args(parent, "Launch"));
            ASSERT_TRUE(succeeded(retry, "again")) << create_error_of(retry, "again");
            ASSERT_TRUE(project::load_project_from_root(root));
            test_support::expect_whole(root);
            EXPECT_EQ(folders_in(parent), (std::vector<std::string> {"launch", kept_file}));
            return;
        }
        const auto loaded = project::load_project_from_root(root);
        ASSERT_TRUE(loaded) << "a half-made folder under the project's name: " << loaded.error();
        test_support::expect_listed_scenes_whole(root);
        EXPECT_EQ(loaded->manifest.name, "Launch");
        test_support::expect_whole(root);
        retry.send("open", "open_project", json::Object {{"projectPath", root.string()}});
        EXPECT_TRUE(succeeded(retry, "open")) << create_error_of(retry, "open");
        retry.send("again", "create_project", new_project_args(parent, "Launch"));
        EXPECT_THAT(create_error_of(retry, "again"),
            HasSubstr(fmt::format("A folder named \"launch\" already exists in {}.", parent.string())));
        // Another name in the same place still works, and the dead staging folder is gone.
        retry.send("other", "create_project", new_project_args(parent, "Launch Two"));
        EXPECT_TRUE(succeeded(retry, "other")) << create_error_of(retry, "other");
        EXPECT_TRUE(project::load_project_from_root(parent / "launch-two"));
        EXPECT_EQ(folders_in(parent), (std::vector<std::string> {"launch", "launch-two", kept_file}));
    };
    return points;
}

} // namespace

TEST(CreateProjectCrash, ACreationKilledAtEachChangeOrFailingEachFlushLeavesAWholeProjectOrNoneThatBlocks)
{
    test_support::try_every_crash_point(checked_creation_points());
}

// Every try of the second faults flushes at each of its points, which a busy disk slows most: each
// part runs in a suite (a ctest entry) of its own.
constexpr long creation_parts = 12;

KESTROVAN_SWEEP_IN_PARTS(CreateProjectSecondFault,
    ACreationKilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskLeavesAWholeProjectOrNone,
    creation_parts)
{
    test_support::try_every_second_fault(checked_creation_points(), share());
}

TEST(CreateProjectCrash, TwoDriversCreatingOneProjectPathAtOnceLetExactlyOneSucceed)
{
    const auto span = test_support::count_crash_points(creation_points());
    ASSERT_FALSE(HasFailure());
    // Both drivers are held before the creation's first change (its hidden folder) until both are
    // there, which lets both pass the check for an existing folder before either makes it; 0 lets
    // them run free.
    const long first_change = span.changes_before + 1;
    test_support::TempDir home;
    for (const long hold : {first_change, 0L, 0L}) {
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
    // Killed before the hidden folder gets its "code" subfolder: the folder is made, and "scenes"
    // in it.
    const auto points = creation_points();
    const auto span = test_support::count_crash_points(points);
    ASSERT_FALSE(HasFailure());
    const std::string killed_stop = std::to_string(creation_change_ending(span, "/code"));
    ASSERT_FALSE(HasFailure());
    const auto kill_creation = [&](const fs::path& home) {
        InvokeFrontEnd killed(KESTROVAN_INVOKE, home, {{create_stop_variable, killed_stop}});
        points.command(killed, home);
        ASSERT_TRUE(stopped(killed.pid())) << killed.err();
        killed.kill_now();
        ASSERT_TRUE(killed.wait_exit());
    };
    // A creation beside a killed one removes that one's folder first, which are changes too: the
    // same point of a creation that starts beside a killed one, counted.
    test_support::CrashPoints beside_killed = points;
    beside_killed.prepare = [&](const fs::path& home) {
        points.prepare(home);
        kill_creation(home);
    };
    const auto beside_span = test_support::count_crash_points(beside_killed);
    ASSERT_FALSE(HasFailure());
    const std::string building_stop = std::to_string(creation_change_ending(beside_span, "/code"));
    ASSERT_FALSE(HasFailure());

    test_support::TempDir home;
    const fs::path parent = home / "parent";
    // A creation frozen while it builds, one killed at the same point before it, then a second
    // creation of the same name.
    points.prepare(home.path());
    kill_creation(home.path());
    ASSERT_FALSE(HasFailure());
    // What the creations made in the parent, beside the user's file.
    const auto made_in = [&] {
        auto names = folders_in(parent);
        std::erase(names, kept_file);
        return names;
    };
    ASSERT_EQ(made_in().size(), 1u);
    const std::string dead = made_in().front();
    InvokeFrontEnd frozen(KESTROVAN_INVOKE, home.path(), {{create_stop_variable, building_stop}});
    frozen.send("create", "create_project", new_project_args(parent, "Launch"));
    ASSERT_TRUE(stopped(frozen.pid())) << frozen.err();
    auto building = made_in();
    std::erase(building, dead);
    ASSERT_EQ(building.size(), 1u);
    const fs::path live = parent / building.front();
    const auto live_before = test_support::entries_below(live);
    EXPECT_EQ(live_before, std::set<std::string> {"scenes"});

    InvokeFrontEnd second(KESTROVAN_INVOKE, home.path());
    second.send("create", "create_project", new_project_args(parent, "Launch"));
    ASSERT_TRUE(succeeded(second, "create")) << create_error_of(second, "create");
    // The dead one went; the one being built is as it was.
    EXPECT_EQ(made_in(), (std::vector<std::string> {building.front(), "launch"}));
    EXPECT_EQ(test_support::entries_below(live), live_before);

    // Let go, the frozen creation finds the name taken, says so and takes its folder away.
    ASSERT_EQ(::kill(frozen.pid(), SIGCONT), 0);
    EXPECT_THAT(create_error_of(frozen, "create"),
        HasSubstr(fmt::format("A folder named \"launch\" already exists in {}.", parent.string())))
        << "driver status: "
        << (frozen.wait_exit(std::chrono::seconds(0)) ? frozen.wait_exit(std::chrono::seconds(0))->text()
                                                      : "running");
    EXPECT_EQ(made_in(), std::vector<std::string> {"launch"});
    EXPECT_TRUE(project::load_project_from_root(parent / "launch"));
}

// A creation killed before its project takes its name leaves its hidden folder beside the
// project it never made: the next creation of another name in that folder, or the open of another
// project there, removes it, while a creation that is still being built (frozen) keeps its own.
TEST(CreateProjectCrash, AKilledCreationsFolderGoesAtTheNextCreationOrOpenInItsFolderWhateverItsName)
{
    const auto points = creation_points();
    const auto span = test_support::count_crash_points(points);
    ASSERT_FALSE(HasFailure());
    // Before the whole hidden folder takes the project's name; a creation of another name makes
    // the same changes.
    const std::string stop = std::to_string(creation_change_ending(span, "/launch"));
    ASSERT_FALSE(HasFailure());
    enum class Next { CreateAnother, OpenAnother };
    for (const Next next : {Next::CreateAnother, Next::OpenAnother}) {
        SCOPED_TRACE(
            next == Next::CreateAnother ? "a creation of another name" : "an open of another project");
        test_support::TempDir home;
        points.prepare(home.path());
        const fs::path parent = home / "parent";
        // A project the user had there already.
        {
            InvokeFrontEnd maker(KESTROVAN_INVOKE, home.path());
            maker.send("create", "create_project", new_project_args(parent, "Other"));
            ASSERT_TRUE(succeeded(maker, "create")) << create_error_of(maker, "create");
        }
        const auto hidden = [&] {
            std::vector<std::string> names;
            for (const std::string& name : folders_in(parent))
                if (name.starts_with(".")) names.push_back(name);
            return names;
        };
        // A creation still being built, and then one of another name killed at the same point.
        InvokeFrontEnd frozen(KESTROVAN_INVOKE, home.path(), {{create_stop_variable, stop}});
        frozen.send("create", "create_project", new_project_args(parent, "Live"));
        ASSERT_TRUE(stopped(frozen.pid())) << frozen.err();
        const auto live = hidden();
        ASSERT_EQ(live.size(), 1u);
        {
            InvokeFrontEnd killed(KESTROVAN_INVOKE, home.path(), {{create_stop_variable, stop}});
            points.command(killed, home.path());
            ASSERT_TRUE(stopped(killed.pid())) << killed.err();
            killed.kill_now();
            ASSERT_TRUE(killed.wait_exit());
        }
        ASSERT_EQ(hidden().size(), 2u);

        InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
        if (next == Next::CreateAnother) {
            driver.send("next", "create_project", new_project_args(parent, "Third"));
        } else {
            driver.send("next", "open_project", json::Object {{"projectPath", (parent / "other").string()}});
        }
        ASSERT_TRUE(succeeded(driver, "next")) << create_error_of(driver, "next");
        EXPECT_EQ(hidden(), live);

        // Let go, the frozen creation makes its project.
        ASSERT_EQ(::kill(frozen.pid(), SIGCONT), 0);
        EXPECT_TRUE(succeeded(frozen, "create")) << create_error_of(frozen, "create");
        EXPECT_TRUE(hidden().empty());
        EXPECT_TRUE(project::load_project_from_root(parent / "live"));
        EXPECT_TRUE(project::load_project_from_root(parent / "other"));
        EXPECT_FALSE(fs::exists(parent / "launch"));
    }
}
