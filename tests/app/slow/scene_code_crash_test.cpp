// Scene code saved in the built command driver, killed at seeded moments while saves of one scene
// and of scenes sharing the code folder go on, and saved by two drivers on one project at once:
// every code file is wholly one saved text, every answered save is on disk, the project opens.

#include "platform/json/reader.h"
#include "project/load.h"
#include "support/call_changes.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/sample_project.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::InvokeFrontEnd;

const std::vector<std::string> code_scene_ids {"intro", "outro", "title"};
constexpr const char* code_stop_variable = "KESTROVAN_TEST_STOP_BEFORE_CHANGE";

using test_support::stopped;

// More than a page, so that a write cut in the middle could not pass for a whole text; each text
// differs from every other in its first line and in its filler. All the saves a frozen driver is
// sent must fit in its input pipe.
std::string code_text(const std::string& scene, const std::string& writer, int number)
{
    return fmt::format("function drawPixiFrame(app) {{ /* {} {} {} */ }}\n// {}\n", scene, writer, number,
        std::string(5 * 1024 + number, static_cast<char>('a' + number % 26)));
}

fs::path code_file(const fs::path& root, const std::string& scene)
{
    return root / "code" / (scene + ".js");
}

void open_code_project_in(InvokeFrontEnd& driver, const fs::path& root)
{
    driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    const auto reply = driver.reply("open");
    ASSERT_TRUE(reply && reply->find("reply")) << (reply ? json::to_compact(*reply) : driver.err());
}

void send_save(
    InvokeFrontEnd& driver, const std::string& id, const std::string& scene, const std::string& code)
{
    driver.send(id, "save_scene_code", json::Object {{"sceneId", scene}, {"code", code}});
}

// The project loads and shows each scene with the code its file holds.
void expect_project_opens_with_files(const fs::path& root)
{
    auto loaded = project::load_project_from_root(root);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->scenes.size(), code_scene_ids.size());
    for (const auto& scene : loaded->scenes)
        EXPECT_EQ(scene.code, test_support::read_text(code_file(root, scene.scene.id))) << scene.scene.id;
}

} // namespace

TEST(SceneCodeCrash, ADriverKilledWhileSavingCodeLeavesEachFileWholeWithEveryAnsweredSave)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    test_support::write_project_of_scenes(root, code_scene_ids);

    // Repeated saves of one scene, and saves of the three scenes whose code shares one folder.
    const std::vector<std::string> order {
        "intro", "intro", "outro", "intro", "title", "outro", "outro", "intro", "title", "title"};
    std::map<std::string, std::string> reported;
    for (const auto& id : code_scene_ids)
        reported[id] = test_support::read_text(code_file(root, id));

    // Seeded, so a failing moment can be run again: each round's driver freezes itself just before
    // one of the changes on disk of one of its saves and is killed there. The changes are counted
    // from the driver's start, and opening the project makes some too (more when a kill left
    // something to clear away): a driver with the change log counts them first on a copy.
    std::mt19937 random(20261215);
    for (int round = 0; round < 10; ++round) {
        std::vector<std::string> sent;
        for (size_t i = 0; i < order.size(); ++i)
            sent.push_back(code_text(order[i], fmt::format("round{}", round), static_cast<int>(i)));
        std::vector<test_support::DriverCall> saves;
        for (size_t i = 0; i < order.size(); ++i)
            saves.push_back([&, i](InvokeFrontEnd& driver, const fs::path&, const std::string& id) {
                send_save(driver, id, order[i], sent[i]);
            });
        const auto counted = test_support::count_call_changes(root, open_code_project_in, saves);
        if (HasFailure()) return;
        std::uniform_int_distribution<long> stop_among(counted.before + 1, counted.total());
        const long stop = stop_among(random);
        SCOPED_TRACE(fmt::format("round {}, killed before change {} ({})", round, stop,
            counted.log.changes[static_cast<size_t>(stop - 1)]));
        // For each scene, the texts that may be on disk: the last answered one and any sent later.
        std::map<std::string, std::set<std::string>> allowed;
        {
            InvokeFrontEnd driver(
                KESTROVAN_INVOKE, home.path(), {{code_stop_variable, std::to_string(stop)}});
            open_code_project_in(driver, root);
            for (size_t i = 0; i < order.size(); ++i)
                send_save(driver, fmt::format("save-{}", i), order[i], sent[i]);
            ASSERT_TRUE(stopped(driver.pid())) << "the driver never reached change " << stop << driver.err();
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
            size_t answered = 0;
            for (; answered < order.size(); ++answered) {
                const auto reply = driver.reply(fmt::format("save-{}", answered), std::chrono::seconds(0));
                if (!reply) break;
                ASSERT_TRUE(reply->find("reply")) << json::to_compact(*reply);
                reported[order[answered]] = sent[answered];
            }
            // Saves run one at a time, so the saves before the frozen one have all replied.
            EXPECT_EQ(answered, counted.replied_before(stop));
            for (const auto& id : code_scene_ids)
                allowed[id].insert(reported[id]);
            for (size_t i = answered; i < order.size(); ++i)
                allowed[order[i]].insert(sent[i]);
        }

        for (const auto& id : code_scene_ids) {
            const std::string stored = test_support::read_text(code_file(root, id));
            EXPECT_TRUE(allowed[id].contains(stored))
                << id << " holds " << stored.size() << " bytes starting " << stored.substr(0, 60);
            reported[id] = stored;
        }
        expect_project_opens_with_files(root);
        if (HasFailure()) return;
    }
}

TEST(SceneCodeCrash, TwoDriversSavingDifferentScenesAndTheSameSceneKeepEverySaveTheyReported)
{
    test_support::TempDir home;
    const fs::path root = home / "project";
    test_support::write_project_of_scenes(root, code_scene_ids);

    // Each driver saves its own scene and the shared one, turn about, without waiting.
    struct Writer {
        std::string name;
        std::string own;
        std::vector<std::pair<std::string, std::string>> sent; // {scene, text}
    };
    std::vector<Writer> writers {{"first", "intro", {}}, {"second", "title", {}}};
    constexpr int saves_per_driver = 10;
    std::set<std::string> all_texts;
    for (const auto& id : code_scene_ids)
        all_texts.insert(test_support::read_text(code_file(root, id)));
    for (auto& writer : writers)
        for (int i = 0; i < saves_per_driver; ++i) {
            const std::string scene = i % 2 == 0 ? writer.own : "outro";
            writer.sent.emplace_back(scene, code_text(scene, writer.name, i));
            all_texts.insert(writer.sent.back().second);
        }

    InvokeFrontEnd first(KESTROVAN_INVOKE, home.path());
    InvokeFrontEnd second(KESTROVAN_INVOKE, home.path());
    open_code_project_in(first, root);
    open_code_project_in(second, root);

    // Meanwhile every read of a code file finds one whole text that was saved.
    std::atomic<bool> done {false};
    std::atomic<int> torn {0};
    std::atomic<int> reads {0};
    std::thread reader([&] {
        while (!done) {
            for (const auto& id : code_scene_ids) {
                if (!all_texts.contains(test_support::read_text(code_file(root, id)))) ++torn;
                ++reads;
            }
        }
    });

    std::vector<InvokeFrontEnd*> drivers {&first, &second};
    for (int i = 0; i < saves_per_driver; ++i)
        for (size_t w = 0; w < writers.size(); ++w) {
            const auto& [scene, text] = writers[w].sent[static_cast<size_t>(i)];
            send_save(*drivers[w], fmt::format("save-{}", i), scene, text);
        }
    for (size_t w = 0; w < writers.size(); ++w)
        for (int i = 0; i < saves_per_driver; ++i) {
            const auto reply = drivers[w]->reply(fmt::format("save-{}", i));
            ASSERT_TRUE(reply && reply->find("reply"))
                << writers[w].name << " save " << i << ": "
                << (reply ? json::to_compact(*reply) : drivers[w]->err());
        }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";

    // Each driver's own scene holds its last save; the shared one the last save of one of them,
    // the one whose save ran later.
    EXPECT_EQ(
        test_support::read_text(code_file(root, "intro")), writers[0].sent[saves_per_driver - 2].second);
    EXPECT_EQ(
        test_support::read_text(code_file(root, "title")), writers[1].sent[saves_per_driver - 2].second);
    const std::string shared = test_support::read_text(code_file(root, "outro"));
    EXPECT_TRUE(shared == writers[0].sent[saves_per_driver - 1].second
        || shared == writers[1].sent[saves_per_driver - 1].second)
        << shared.substr(0, 60);
    expect_project_opens_with_files(root);

    // Saved one after the other, the later reply's text is what stays.
    const std::string later = code_text("outro", "second", 99);
    send_save(first, "again", "outro", code_text("outro", "first", 99));
    ASSERT_TRUE(first.reply("again") && first.reply("again")->find("reply"));
    send_save(second, "again", "outro", later);
    ASSERT_TRUE(second.reply("again") && second.reply("again")->find("reply"));
    EXPECT_EQ(test_support::read_text(code_file(root, "outro")), later);
    // The other driver's view of the project reads the same file.
    first.send("reopen", "open_project", json::Object {{"projectPath", root.string()}});
    ASSERT_TRUE(first.reply("reopen") && first.reply("reopen")->find("reply"));
    expect_project_opens_with_files(root);
}
