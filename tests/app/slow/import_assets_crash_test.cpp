// Importing media in the built command driver, killed before each change the import makes on disk
// and with each of its flushes failing, and frozen before a copy takes its name while a second
// driver works on the same project: afterwards the project opens, every asset its manifest lists
// is whole, nothing a reply called done is missing, a failure reply leaves no new asset listed or
// unlisted, and a new driver finishes a killed import.

#include "platform/crypto.h"
#include "project/asset_import.h"
#include "project/change_guards.h"
#include "project/load.h"
#include "project/stale_temporaries.h"
#include "support/asset_manifest_checks.h"
#include "support/asset_project.h"
#include "support/crash_points.h"
#include "support/driver_calls.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/listed_scene_checks.h"
#include "support/lock_waiters.h"
#include "support/sample_project.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::entries_with;
using test_support::InvokeFrontEnd;
using test_support::outcome;
using test_support::read_text;

// Files below the project with a temporary name: a copy cut short.
std::vector<fs::path> import_temporaries_below(const fs::path& root)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (project::is_temporary_file_name(entry.path().filename().native())) found.push_back(entry.path());
    return found;
}

// The files below "assets" that are not temporaries, as the manifest names them ("assets/...").
std::set<std::string> import_asset_files_below(const fs::path& root)
{
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root / "assets"))
        if (entry.is_regular_file() && !project::is_temporary_file_name(entry.path().filename().native()))
            found.insert(fs::relative(entry.path(), root).string());
    return found;
}

std::set<std::string> import_listed_paths(const fs::path& root)
{
    std::set<std::string> paths;
    for (const auto& [path, sha] : test_support::manifest_entries(root))
        paths.insert(path);
    return paths;
}

// A version-2 project with one scene and one asset the user had, recorded in its manifest, and a
// picture and a video to import with the video's portable metadata.
struct ImportCase {
    std::string kept_bytes = test_support::asset_bytes(3'000, 'k');
    std::string picture_bytes = test_support::asset_bytes(5'000, 'p');
    std::string video_bytes = test_support::asset_bytes(4'000, 'v');

    void prepare(const fs::path& home) const
    {
        const fs::path root = home / "project";
        test_support::write_project_of_scenes(root, {"intro"});
        test_support::write_text(root / "assets" / "kept.svg", kept_bytes);
        // Opening records the file the manifest missed.
        ASSERT_TRUE(project::load_project_from_root(root));
        ASSERT_EQ(entries_with(root, crypto::sha256_hex(kept_bytes)), 1u);
        fs::create_directories(home / "picked");
        test_support::write_text(home / "picked" / "picture.svg", picture_bytes);
        test_support::write_text(home / "picked" / "clip.mp4", video_bytes);
    }

    static json::Object import_args(const fs::path& home)
    {
        return json::Object {
            {"sourcePaths",
                json::Array {
                    (home / "picked" / "picture.svg").string(), (home / "picked" / "clip.mp4").string()}},
            {"videoMetadata", json::Object {{"clip.mp4", *json::parse(test_support::valid_video_metadata)}}},
        };
    }
};

// An import of a picture and a video, checked after each try: what is listed is whole, done lists
// both, a failure neither, and a new driver finishes a killed import.
test_support::CrashPoints import_points()
{
    const ImportCase import;
    test_support::CrashPoints points;
    points.prepare = [import](const fs::path& home) { import.prepare(home); };
    points.before = [](InvokeFrontEnd& driver, const fs::path& home) {
        test_support::open_in(driver, home / "project");
    };
    points.command = [](InvokeFrontEnd& driver, const fs::path& home) {
        driver.send("command", "import_assets", ImportCase::import_args(home));
    };
    // The check's own drivers start as the tries' do.
    points.check = [points, import](const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = home / "project";
        const std::string kept = crypto::sha256_hex(import.kept_bytes);
        const std::string picture = crypto::sha256_hex(import.picture_bytes);
        const std::string video = crypto::sha256_hex(import.video_bytes);
        if (reply) {
            // As the reply left it: what is listed is whole; done lists both, a failure neither,
            // and leaves no new file under "assets" but temporaries that the next open removes.
            // Either way the disk is as the reply says: the import's record is gone.
            test_support::expect_listed_scenes_whole(root);
            EXPECT_FALSE(fs::exists(root / project::asset_import_record)) << test_support::reply_text(reply);
            if (test_support::reply_ok(reply)) {
                EXPECT_EQ(entries_with(root, picture), 1u);
                EXPECT_EQ(entries_with(root, video), 1u);
            } else {
                EXPECT_EQ(import_listed_paths(root), std::set<std::string> {"assets/kept.svg"})
                    << test_support::reply_text(reply);
                EXPECT_EQ(import_asset_files_below(root), std::set<std::string> {"assets/kept.svg"});
            }
        }
        EXPECT_EQ(read_text(root / "assets" / "kept.svg"), import.kept_bytes);
        EXPECT_LE(entries_with(root, picture), 1u);
        EXPECT_LE(entries_with(root, video), 1u);

        // A kill may leave a video's entry before its file took its name (never a video without
        // its entry, which no rescan could describe): the next open drops that entry and removes
        // the cut-short copies, and then lists only whole files.
        {
            InvokeFrontEnd opener(KESTROVAN_INVOKE, home);
            test_support::open_in(opener, root);
            test_support::finish(opener);
        }
        test_support::expect_listed_scenes_whole(root);
        EXPECT_TRUE(import_temporaries_below(root).empty()) << import_temporaries_below(root).front();
        EXPECT_EQ(read_text(root / "assets" / "kept.svg"), import.kept_bytes);
        // The open settled what a killed import left.
        EXPECT_FALSE(fs::exists(root / project::asset_import_record));
        EXPECT_FALSE(project::held_copies_left(root, project::asset_import_held));

        test_support::expect_opens_and_runs_again(points, home);
        // Opened and imported again: no temporary is left, everything is listed, and whole.
        EXPECT_TRUE(import_temporaries_below(root).empty()) << import_temporaries_below(root).front();
        test_support::expect_listed_whole(root);
        EXPECT_EQ(import_asset_files_below(root), import_listed_paths(root));
        EXPECT_EQ(entries_with(root, kept), 1u);
        EXPECT_GE(entries_with(root, picture), 1u);
        EXPECT_GE(entries_with(root, video), 1u);
        test_support::expect_listed_scenes_whole(root);
        auto loaded = project::load_project_from_root(root);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->scenes.size(), 1u);
    };
    return points;
}

} // namespace

TEST(ImportAssetsCrash, AnImportKilledAtEachChangeOrFailingEachFlushListsOnlyWholeAssets)
{
    test_support::try_every_crash_point(import_points());
}

// A kill inside the undo of a failed flush, a kill of the open that settles a killed import, and a
// full disk at each write: the import's record and its held manifest let the next open take it back
// whole (or leave it kept), so that the project opens listing only whole assets. The undo renames
// the held manifest back, which a full disk cannot stop. Every try flushes at each of its points,
// so a busy disk slows them most: each part runs in a suite (a ctest entry) of its own.
constexpr long import_parts = 24;

KESTROVAN_SWEEP_IN_PARTS(ImportAssetsSecondFault,
    AnImportKilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskListsOnlyWholeAssets, import_parts)
{
    test_support::try_every_second_fault(import_points(), share());
}

// Where the file system refuses links, the manifest is held by a copy made before the first change.
void try_import_second_faults_without_links(test_support::Share share)
{
    auto points = import_points();
    test_support::run_on(points, test_support::FileSystem::NoExchangeOrLink);
    test_support::try_every_second_fault(points, share);
}

KESTROVAN_SWEEP_IN_PARTS(ImportAssetsSecondFaultWithoutLinks,
    AnImportKilledInsideItsUndoOrItsRecoveringOpenOrMeetingAFullDiskListsOnlyWholeAssets, import_parts)
{
    try_import_second_faults_without_links(share());
}

namespace {

// Three pictures, so the import renames three copies into place.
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

    std::unique_ptr<InvokeFrontEnd> driver(const std::string& name, test_support::DriverEnv env = {})
    {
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
};

// The changes, counted from the importing driver's start, at which each picture's copy takes its
// name, when the importer opens the project after a second driver did.
std::vector<long> renames_of_the_copies()
{
    ImportWorld world;
    const fs::path log = world.home / "change.log";
    auto second = world.driver("second");
    auto importer = world.driver("importer", {{"KESTROVAN_TEST_CHANGE_LOG", log.string()}});
    world.send_import(*importer);
    EXPECT_EQ(outcome(*importer, "import"), "(ok)") << importer->err();
    test_support::finish(*importer);
    test_support::finish(*second);
    const auto changes = test_support::ChangeLog::read(log).changes;
    std::vector<long> renames;
    for (int i = 0; i < pictures; ++i) {
        const std::string name = "/picture-" + std::to_string(i) + ".svg";
        for (size_t n = 0; n < changes.size(); ++n)
            if (changes[n].find(" rename ") != std::string::npos && changes[n].ends_with(name))
                renames.push_back(static_cast<long>(n + 1));
    }
    EXPECT_EQ(renames.size(), size_t(pictures)) << "the copies do not each take their name once";
    return renames;
}

struct Round {
    long stop;
    bool killed; // or let go to finish
};

} // namespace

TEST(ImportAssetsCrash, ASecondDriverWaitsBesideAnImportFrozenBeforeAWriteAndKeepsItsWorkWhateverBecomesOfIt)
{
#if !defined(KESTROVAN_TEST_HOOKS)
    GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
#endif
    const std::vector<long> renames = renames_of_the_copies();
    ASSERT_FALSE(HasFailure());
    // Killed before each of the three renames; let go at one seeded, so a failing one can be run
    // again.
    std::mt19937 random(20261219);
    std::vector<Round> rounds;
    for (const long stop : renames)
        rounds.push_back({stop, true});
    rounds.push_back({renames[std::uniform_int_distribution<size_t>(0, pictures - 1)(random)], false});

    for (const auto& round : rounds) {
        SCOPED_TRACE(
            (round.killed ? "killed before change " : "let go at change ") + std::to_string(round.stop));
        ImportWorld world;
        auto second = world.driver("second");
        auto importer
            = world.driver("importer", {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(round.stop)}});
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
        EXPECT_TRUE(import_temporaries_below(world.root).empty())
            << import_temporaries_below(world.root).front();
        test_support::expect_whole(world.root);
        for (const auto& hash : world.hashes)
            EXPECT_GE(entries_with(world.root, hash), 1u);
        EXPECT_EQ(read_text(world.root / "code" / "intro.js"), code);
    }
}

namespace {

// What another program does to "assets" while an import is frozen before a copy takes its name.
struct ForeignWrite {
    std::string name;
    // Replaces the import's first copy, already named, with a file of its own bytes too.
    bool replaces_first_copy;
};

} // namespace

// A sync client or the user puts a file at the destination of a copy while the import copies: the
// copy cannot take its name, so the import fails, and its undo removes only the copies that still
// hold the bytes it wrote. The other program's files stay, and the manifest is back as it was.
TEST(ImportAssetsCrash, AFileAnotherProgramPutsAtADestinationWhileTheImportCopiesStays)
{
#if !defined(KESTROVAN_TEST_HOOKS)
    GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
#endif
    const std::vector<long> renames = renames_of_the_copies();
    ASSERT_FALSE(HasFailure());
    const std::vector<ForeignWrite> cases {
        {"a file at the second copy's destination", false},
        {"a file at the second copy's destination, and one over the first copy", true},
    };
    for (const auto& [name, replaces_first_copy] : cases) {
        for (const auto file_system :
            {test_support::FileSystem::Native, test_support::FileSystem::NoExchangeOrLink}) {
            SCOPED_TRACE(name + " on " + test_support::file_system_name(file_system));
            ImportWorld world;
            auto second = world.driver("second");
            test_support::DriverEnv env {{"KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(renames[1])}};
            if (file_system == test_support::FileSystem::NoExchangeOrLink)
                env.emplace_back("KESTROVAN_TEST_NO_EXCHANGE_OR_LINK", "1");
            auto importer = world.driver("importer", std::move(env));
            world.send_import(*importer);
            ASSERT_TRUE(test_support::stopped(importer->pid())) << "never reached change " << renames[1];

            const fs::path first_copy = world.root / "assets" / "picture-0.svg";
            const fs::path second_copy = world.root / "assets" / "picture-1.svg";
            ASSERT_TRUE(fs::exists(first_copy));
            const std::string theirs = test_support::asset_bytes(2'000, 'T');
            test_support::write_text(second_copy, theirs);
            const std::string over_first = test_support::asset_bytes(2'500, 'O');
            if (replaces_first_copy) {
                test_support::write_text(world.home / "over-first.svg", over_first);
                fs::rename(world.home / "over-first.svg", first_copy);
            }
            ::kill(importer->pid(), SIGCONT);
            EXPECT_NE(outcome(*importer, "import"), "(ok)");
            test_support::finish(*importer);
            test_support::finish(*second);

            EXPECT_EQ(read_text(second_copy), theirs);
            if (replaces_first_copy)
                EXPECT_EQ(read_text(first_copy), over_first);
            else
                EXPECT_FALSE(fs::exists(first_copy));
            EXPECT_FALSE(fs::exists(world.root / "assets" / "picture-2.svg"));
            EXPECT_FALSE(fs::exists(world.root / project::asset_import_record));
            EXPECT_FALSE(project::held_copies_left(world.root, project::asset_import_held));
            for (const auto& hash : world.hashes)
                EXPECT_EQ(entries_with(world.root, hash), 0u);

            // The next open lists what the other program wrote, whole.
            auto next = world.driver("next");
            test_support::finish(*next);
            EXPECT_EQ(read_text(second_copy), theirs);
            EXPECT_EQ(entries_with(world.root, crypto::sha256_hex(theirs)), 1u);
            test_support::expect_whole(world.root);
        }
    }
}
