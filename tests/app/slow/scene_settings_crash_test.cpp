// Scene settings changed in the built command driver, killed before each of a change's writes and
// at seeded moments while the changes go on: the project opens afterwards and holds, whole, the
// last change a reply reported or a later one that was on its way, under one name in the scene
// list and in the scene's file.

#include "platform/json/reader.h"
#include "project/load.h"
#include "support/call_changes.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/lock_waiters.h"
#include "support/sample_project.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::InvokeFrontEnd;

constexpr int changes_per_process = 12;

std::string name_of(int round, int change)
{
    return fmt::format("Intro {} {}", round, change);
}

// Each change's direction names the change too, so a scene showing one change's name with another's
// direction is caught.
std::string vibe_of(const std::string& name)
{
    return "calm " + name;
}

void send_change(InvokeFrontEnd& driver, const std::string& id, const std::string& name)
{
    driver.send(id, "update_scene_settings",
        json::Object {{"input",
            json::Object {{"sceneId", "intro"}, {"name", name}, {"vibe", vibe_of(name)},
                {"assetPaths", json::Array {}}}}});
}

void open_settings_project_in(InvokeFrontEnd& driver, const fs::path& root)
{
    driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    const auto reply = driver.reply("open");
    ASSERT_TRUE(reply && reply->find("reply")) << (reply ? json::to_compact(*reply) : driver.err());
}

// Opens the project in a new driver, as the editor does after a crash, and checks that the scene
// shows one whole change there, in the scene list and in its file: the name it returns.
std::string expect_one_whole_change(const fs::path& home, const fs::path& root)
{
    {
        InvokeFrontEnd opener(KESTROVAN_INVOKE, home);
        opener.send("open", "open_project", json::Object {{"projectPath", root.string()}});
        const auto reply = opener.reply("open");
        EXPECT_TRUE(reply && reply->find("reply")) << (reply ? json::to_compact(*reply) : opener.err());
    }
    auto loaded = project::load_project_from_root(root);
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded || loaded->scenes.size() != 1u) return {};
    const std::string listed = loaded->manifest.scenes[0].name;
    const auto metadata = json::parse(test_support::read_text(root / "scenes" / "intro.json")).value();
    EXPECT_EQ(metadata.find("name")->as_string(), listed);
    EXPECT_EQ(loaded->scenes[0].metadata.name, listed);
    const std::string vibe = metadata.find("vibe")->as_string();
    if (listed != "Scene intro") {
        EXPECT_EQ(vibe, vibe_of(listed));
    }
    EXPECT_EQ(metadata.find("motionScene")->find("content")->as_string(), listed);
    return listed;
}

} // namespace

TEST(SceneSettingsCrash, ADriverKilledWhileItRenamesASceneLosesNoReportedNameAndTheProjectOpens)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    fs::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});

    // Seeded, so a failing moment can be run again.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> replies_before_kill(0, changes_per_process - 1);
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    std::string reported = "Scene intro";
    int mid_work = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> sent;
        {
            InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
            driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
            ASSERT_TRUE(driver.reply("open") && driver.reply("open")->find("reply"));
            for (int change = 0; change < changes_per_process; ++change) {
                sent.push_back(name_of(round, change));
                send_change(driver, fmt::format("change-{}", change), sent.back());
            }
            const int wait_for = replies_before_kill(random);
            if (wait_for > 0) {
                ASSERT_TRUE(driver.reply(fmt::format("change-{}", wait_for - 1)));
            }
            // Only to spread the kill over the next change's writes.
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
            int answered = 0;
            for (int change = 0; change < changes_per_process; ++change) {
                const auto reply = driver.reply(fmt::format("change-{}", change), std::chrono::seconds(0));
                if (!reply) break;
                ASSERT_TRUE(reply->find("reply")) << json::to_compact(*reply);
                reported = sent[static_cast<size_t>(change)];
                ++answered;
            }
            if (answered < changes_per_process) ++mid_work;
        }

        // The last reported change, or one sent after it, whole, in the manifest and the scene's file.
        std::set<std::string> allowed {reported};
        const auto from = std::find(sent.begin(), sent.end(), reported);
        allowed.insert(from == sent.end() ? sent.begin() : from, sent.end());
        const std::string listed = expect_one_whole_change(home.path(), root);
        EXPECT_TRUE(allowed.contains(listed)) << listed << " (last reported: " << reported << ")";
        if (HasFailure()) return;
        reported = listed;
    }
    EXPECT_GT(mid_work, 0);
}

TEST(SceneSettingsCrash, ADriverKilledBeforeAnyChangeOnDiskOfAChangeLeavesTheChangeWholeOrNotAtAll)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    fs::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});

    // Three changes of name in one driver, frozen before each change on disk each of them makes, in
    // turn. The changes are counted from the driver's start, and opening the project makes some too
    // (more when a kill left something to settle): a driver with the change log counts them first
    // on a copy of the project as the last try left it.
    constexpr int changes = 3;
    std::string reported = "Scene intro";
    for (long offset = 1;; ++offset) {
        std::vector<std::string> sent;
        std::vector<test_support::DriverCall> calls;
        for (int change = 0; change < changes; ++change) {
            sent.push_back(name_of(static_cast<int>(offset), change));
            calls.push_back([&sent, change](InvokeFrontEnd& driver, const fs::path&, const std::string& id) {
                send_change(driver, id, sent[static_cast<size_t>(change)]);
            });
        }
        const auto counted = test_support::count_call_changes(root, open_settings_project_in, calls);
        if (HasFailure()) return;
        const long stop = counted.before + offset;
        if (stop > counted.total()) break;
        SCOPED_TRACE(fmt::format(
            "killed before change {} ({})", stop, counted.log.changes[static_cast<size_t>(stop - 1)]));
        const size_t frozen = counted.replied_before(stop);
        {
            InvokeFrontEnd driver(
                KESTROVAN_INVOKE, home.path(), {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(stop)}});
            open_settings_project_in(driver, root);
            for (int change = 0; change < changes; ++change)
                send_change(driver, fmt::format("change-{}", change), sent[static_cast<size_t>(change)]);
            ASSERT_TRUE(test_support::stopped(driver.pid()))
                << "never reached change " << stop << driver.err();
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
            const int answered = driver.replies_in_order("change", changes);
            if (answered > 0) reported = sent[static_cast<size_t>(answered - 1)];
            // Changes run one at a time: every change before the frozen one has replied.
            EXPECT_EQ(static_cast<size_t>(answered), frozen);
        }
        // Killed before the frozen change's scene file took its new name: that change is not there;
        // after it: the change is there whole.
        const long started = frozen == 0 ? counted.before : counted.after[frozen - 1];
        const long scene_written = counted.first_change(started, "rename", "scenes/intro.json");
        ASSERT_GT(scene_written, started) << "the change never wrote the scene's file";
        const std::string expected = stop <= scene_written ? reported : sent[frozen];
        EXPECT_EQ(expect_one_whole_change(home.path(), root), expected);
        EXPECT_FALSE(fs::exists(root / ".kestrovan" / "scene-rename.json"));
        if (HasFailure()) return;
        reported = expected;
    }
}

TEST(SceneSettingsCrash, ASecondDriverOpeningDuringACutShortChangeShowsItWholeOnceTheFirstIsKilled)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    fs::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});

    // The first driver is frozen with the scene's file written and "project.json" not yet, holding
    // the project; the second one's open waits for it.
    const test_support::DriverCall rename
        = [](InvokeFrontEnd& driver, const fs::path&, const std::string& id) {
              send_change(driver, id, "Renamed by the first");
          };
    const auto counted = test_support::count_call_changes(root, open_settings_project_in, {rename});
    ASSERT_FALSE(HasFailure());
    const long scene_written = counted.first_change(counted.before, "rename", "scenes/intro.json");
    const long manifest_written = counted.first_change(scene_written, "rename", "project/project.json");
    ASSERT_GT(scene_written, counted.before);
    ASSERT_GT(manifest_written, scene_written);
    InvokeFrontEnd first(KESTROVAN_INVOKE, home.path(),
        {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(manifest_written)}});
    open_settings_project_in(first, root);
    rename(first, root, "change");
    ASSERT_TRUE(test_support::stopped(first.pid())) << first.err();

    InvokeFrontEnd second(KESTROVAN_INVOKE, home.path());
    second.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    ASSERT_TRUE(test_support::eventually([&] { return test_support::waits_for_lock(second.pid()); }));
    first.kill_now();
    ASSERT_TRUE(first.wait_exit());

    const auto reply = second.reply("open");
    ASSERT_TRUE(reply && reply->find("reply")) << second.err();
    const json::Value& project = *reply->find("reply");
    EXPECT_EQ(project.find("manifest")->find("scenes")->as_array()[0].find("name")->as_string(),
        "Renamed by the first");
    EXPECT_EQ(expect_one_whole_change(home.path(), root), "Renamed by the first");
    EXPECT_FALSE(fs::exists(root / ".kestrovan" / "scene-rename.json"));
}
