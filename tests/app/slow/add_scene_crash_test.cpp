// A scene added in the built command driver, killed before each change it makes on disk and with
// each of its flushes failing: the next open leaves no scene file that the scene list does not
// name, keeps every scene that was whole, and adds the scene again.

#include "project/load.h"
#include "support/crash_points.h"
#include "support/driver_calls.h"
#include "support/files.h"
#include "support/sample_project.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// The stems of the files in `folder` that end with `extension`.
std::set<std::string> add_crash_stems(const fs::path& folder, const std::string& extension)
{
    std::set<std::string> stems;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(extension)) stems.insert(name.substr(0, name.size() - extension.size()));
    }
    return stems;
}

// A scene added to a project of "intro", checked after each try: done means listed, a failure the
// project as it was, and the next open leaves no scene file the list does not name.
test_support::CrashPoints addition_points()
{
    test_support::CrashPoints points;
    points.prepare
        = [](const fs::path& home) { test_support::write_project_of_scenes(home / "project", {"intro"}); };
    points.before = [](test_support::InvokeFrontEnd& driver, const fs::path& home) {
        test_support::open_in(driver, home / "project");
    };
    points.command = [](test_support::InvokeFrontEnd& driver, const fs::path&) {
        driver.send("command", "add_scene",
            json::Object {{"input", json::Object {{"name", "Added"}, {"durationFrames", 60}}}});
    };
    // The check's own drivers start as the tries' do.
    points.check = [points](const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = home / "project";
        auto project = project::load_project_from_root(root);
        ASSERT_TRUE(project) << project.error();
        std::set<std::string> listed;
        for (const auto& scene : project->scenes)
            listed.insert(scene.scene.id);
        EXPECT_TRUE(listed.contains("intro"));
        // Done means listed; a failure that says so leaves the project as it was.
        if (test_support::reply_ok(reply)) {
            EXPECT_EQ(listed.size(), 2u);
        } else if (reply) {
            EXPECT_EQ(listed.size(), 1u) << test_support::reply_text(reply);
        }
        test_support::expect_opens_and_runs_again(points, home);
        // The open left no scene file the list does not name.
        auto reopened = project::load_project_from_root(root);
        ASSERT_TRUE(reopened) << reopened.error();
        std::set<std::string> now;
        for (const auto& scene : reopened->scenes)
            now.insert(scene.scene.id);
        EXPECT_EQ(add_crash_stems(root / "scenes", ".json"), now);
        EXPECT_EQ(add_crash_stems(root / "code", ".js"), now);
    };
    return points;
}

} // namespace

TEST(AddSceneCrash, AnAdditionKilledAtEachChangeOrFailingEachFlushLeavesTheScenesItListsWhole)
{
    test_support::try_every_crash_point(addition_points());
}

// Every try of the second faults flushes at each of its points, which a busy disk slows most: each
// part runs in a suite (a ctest entry) of its own.
constexpr long addition_parts = 9;

KESTROVAN_SWEEP_IN_PARTS(AddSceneSecondFault,
    AnAdditionKilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskLeavesTheScenesItListsWhole,
    addition_parts)
{
    test_support::try_every_second_fault(addition_points(), share());
}
