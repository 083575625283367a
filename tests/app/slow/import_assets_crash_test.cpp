// Importing media in the built command driver while a second driver works on the same project: the
// importing driver is frozen before one of its writes (the test build stops it there on request)
// with the project lock held, the second driver's scene save and import wait for that lock, and
// the first driver is then killed or let go. Afterwards the project opens, every asset its manifest
// lists is whole, nothing a reply called done is missing, and a new driver finishes a killed import.

#include "platform/crypto.h"
#include "project/stale_temporaries.h"
#include "support/asset_manifest_checks.h"
#include "support/driver_calls.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/lock_waiters.h"
#include "support/sample_project.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::entries_with;
using test_support::InvokeFrontEnd;
using test_support::outcome;
using test_support::read_text;

// Three pictures, so the import renames three copies into place: one stop point before each.
constexpr int pictures = 3;

struct ImportWorld {
    test_support::TempDir home;
    fs::path root = home / "project";
    std::vector<fs::path> picked;
    std::vector<std::string> hashes;
    fs::path second_picture = home / "picked-second" / "second.svg";
    std::string second_bytes = test_support::asset_bytes(7'000, 'S');

    ImportWorld()
    {
        fs::create_directories(root);
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        fs::create_directories(home / "picked");
        for (int i = 0; i < pictures; ++i) {
            const std::string bytes = test_support::asset_bytes(400'000 + 1'000 * size_t(i), char('a' + i));
            picked.push_back(home / "picked" / ("picture-" + std::to_string(i) + ".svg"));
            test_support::write_text(picked.back(), bytes);
            hashes.push_back(crypto::sha256_hex(bytes));
        }
        fs::create_directories(second_picture.parent_path());
        test_support::write_text(second_picture, second_bytes);
    }

    std::unique_ptr<InvokeFrontEnd> driver(const std::string& name, int stop = 0)
    {
        std::vector<std::pair<std::string, std::string>> env;
        if (stop > 0) env.emplace_back("KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(stop));
        auto started = std::make_unique<InvokeFrontEnd>(KESTROVAN_INVOKE, home / name, std::move(env));
        test_support::open_in(*started, root);
        return started;
    }
    void send_import(InvokeFrontEnd& driver)
    {
        json::Array paths;
        for (const auto& path : picked)
            paths.push_back(path.string());
        driver.send("import", "import_assets", json::Object {{"sourcePaths", std::move(paths)}});
    }

    // Files below the project with a temporary name: a copy cut short.
    std::vector<fs::path> temporaries() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (project::is_temporary_file_name(entry.path().filename().native()))
                found.push_back(entry.path());
        return found;
    }
};

struct Round {
    int stop;
    bool killed; // or let go to finish
};

TEST(ImportAssetsCrash, ASecondDriverWaitsBesideAnImportFrozenBeforeAWriteAndKeepsItsWorkWhateverBecomesOfIt)
{
#if !defined(KESTROVAN_TEST_HOOKS)
    GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
#endif
    // Killed before each of the three renames; let go at one seeded stop, so a failing one can be
    // run again.
    std::mt19937 random(20261219);
    std::vector<Round> rounds;
    for (int stop = 1; stop <= pictures; ++stop)
        rounds.push_back({stop, true});
    rounds.push_back({std::uniform_int_distribution<int>(1, pictures)(random), false});

    for (const auto& round : rounds) {
        SCOPED_TRACE(
            (round.killed ? "killed before change " : "let go at change ") + std::to_string(round.stop));
        ImportWorld world;
        auto second = world.driver("second");
        auto importer = world.driver("importer", round.stop);
        world.send_import(*importer);
        ASSERT_TRUE(test_support::stopped(importer->pid())) << "never reached change " << round.stop;

        // The second window saves a scene and imports a picture of its own: both wait for the lock.
        const std::string code
            = read_text(world.root / "code" / "intro.js") + "// saved by the second window\n";
        second->send("save", "save_scene_code", json::Object {{"sceneId", "intro"}, {"code", code}});
        second->send("import-second", "import_assets",
            json::Object {{"sourcePaths", json::Array {world.second_picture.string()}}});
        ASSERT_TRUE(test_support::eventually([&] { return test_support::waits_for_lock(second->pid()); }));
        EXPECT_FALSE(second->reply("save", std::chrono::seconds(0)))
            << "the save did not wait for the import";

        if (round.killed) {
            test_support::kill_and_wait(*importer);
        } else {
            ::kill(importer->pid(), SIGCONT);
            EXPECT_EQ(outcome(*importer, "import"), "(ok)") << importer->err();
            test_support::finish(*importer);
        }
        EXPECT_EQ(outcome(*second, "save"), "(ok)") << second->err();
        EXPECT_EQ(outcome(*second, "import-second"), "(ok)") << second->err();
        test_support::finish(*second);

        // Everything listed is whole; the second window's work is there; a finished import is too.
        test_support::expect_whole(world.root);
        EXPECT_EQ(read_text(world.root / "code" / "intro.js"), code);
        EXPECT_EQ(entries_with(world.root, crypto::sha256_hex(world.second_bytes)), 1u);
        for (const auto& hash : world.hashes) {
            const size_t listed = entries_with(world.root, hash);
            if (round.killed)
                EXPECT_LE(listed, 1u);
            else
                EXPECT_EQ(listed, 1u);
        }

        // A new driver opens the project (which clears a cut-short copy) and imports again after a
        // kill: every picture is then listed, whole.
        auto next = world.driver("next");
        if (round.killed) {
            world.send_import(*next);
            EXPECT_EQ(outcome(*next, "import"), "(ok)") << next->err();
        }
        test_support::finish(*next);
        EXPECT_TRUE(world.temporaries().empty()) << world.temporaries().front();
        test_support::expect_whole(world.root);
        for (const auto& hash : world.hashes)
            EXPECT_GE(entries_with(world.root, hash), 1u);
        EXPECT_EQ(read_text(world.root / "code" / "intro.js"), code);
    }
}

} // namespace
