// Scene settings changed in the built command driver, killed at seeded moments while the changes
// go on: the project opens afterwards and holds the last name a reply reported, or a later one
// that was on its way.

#include "platform/json/reader.h"
#include "project/load.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/sample_project.h"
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
    int differing = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> sent;
        {
            InvokeFrontEnd driver(KESTROVAN_INVOKE, home.path());
            driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
            ASSERT_TRUE(driver.reply("open") && driver.reply("open")->find("reply"));
            for (int change = 0; change < changes_per_process; ++change) {
                sent.push_back(name_of(round, change));
                driver.send(fmt::format("change-{}", change), "update_scene_settings",
                    json::Object {{"input",
                        json::Object {{"sceneId", "intro"}, {"name", sent.back()}, {"vibe", "calm"},
                            {"assetPaths", json::Array {}}}}});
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

        // The last reported name, or one sent after it, in the manifest and in the scene's file.
        auto loaded = project::load_project_from_root(root);
        ASSERT_TRUE(loaded) << loaded.error();
        std::set<std::string> allowed {reported};
        const auto from = std::find(sent.begin(), sent.end(), reported);
        allowed.insert(from == sent.end() ? sent.begin() : from, sent.end());
        ASSERT_EQ(loaded->manifest.scenes.size(), 1u);
        const std::string listed = loaded->manifest.scenes[0].name;
        const auto metadata = json::parse(test_support::read_text(root / "scenes" / "intro.json")).value();
        const std::string stored = metadata.find("name")->as_string();
        EXPECT_TRUE(allowed.contains(listed)) << listed << " (last reported: " << reported << ")";
        EXPECT_TRUE(allowed.contains(stored)) << stored << " (last reported: " << reported << ")";
        if (listed != stored) ++differing;
        reported = listed;
    }
    EXPECT_GT(mid_work, 0);
    std::cout << mid_work << " of 8 kills in the middle of the changes; " << differing
              << " left the scene's file and the manifest with different names\n";
}
