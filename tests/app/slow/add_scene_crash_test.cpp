// A scene added in the built command driver, killed before each of its writes: the next open
// leaves no scene file that the scene list does not name, and keeps every scene that was whole.

#include "project/load.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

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

} // namespace

TEST(AddSceneCrash, ACreationKilledBeforeAnyOfItsWritesLeavesNoSceneFileOnceTheProjectOpens)
{
    struct Moment {
        int stop;
        // What the kill leaves in "scenes" before the next open, and the scenes listed after it.
        size_t files_left;
        size_t scenes_after;
    };
    // Metadata first, then code, then the scene list: killed before the code, the metadata is
    // alone; killed before the list, the pair is whole and the open lists it.
    for (const Moment moment : {Moment {1, 1, 1}, Moment {2, 2, 1}, Moment {3, 2, 2}}) {
        SCOPED_TRACE(fmt::format("killed before change {}", moment.stop));
        test_support::TempDir home;
        const fs::path root = home / "project";
        test_support::write_project_of_scenes(root, {"intro"});
        {
            test_support::InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path(),
                {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(moment.stop)}});
            driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
            const auto opened = driver.reply("open");
            ASSERT_TRUE(opened && opened->find("reply")) << driver.err();
            driver.send("add", "add_scene",
                json::Object {{"input", json::Object {{"name", "Added"}, {"durationFrames", 60}}}});
            ASSERT_TRUE(test_support::stopped(driver.pid())) << driver.err();
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
        }
        EXPECT_EQ(add_crash_stems(root / "scenes", ".json").size(), moment.files_left);

        const auto project = test_support::open_project_at(root);
        ASSERT_TRUE(project) << project.error();
        std::set<std::string> listed;
        for (const auto& scene : project->scenes)
            listed.insert(scene.scene.id);
        EXPECT_EQ(listed.size(), moment.scenes_after);
        EXPECT_EQ(add_crash_stems(root / "scenes", ".json"), listed);
        EXPECT_EQ(add_crash_stems(root / "code", ".js"), listed);
    }
}
