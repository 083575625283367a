// The two cloud operations that replace a project folder, a pull and a managed run's install, run
// in the built command driver as the editor runs them: signed in through the real Secret Service
// (this binary runs under platform/credentials/keyring/run_with_keyring.sh) against the fake cloud on
// 127.0.0.1. The driver is killed at chosen moments of each; afterwards the project opens, holds
// wholly the old files or wholly the new ones, every old file is still somewhere the user can
// find it, and a new driver finishes the operation. A second driver saving into the folder while a
// pull goes keeps its save.

#include "cloud/managed_runs/managed_agent_install.h"
#include "cloud/sync/project_pull.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "support/cloud_drivers.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/history_world.h"
#include "support/lock_waiters.h"
#include "support/managed_run_world.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::asset_bytes;
using test_support::finish;
using test_support::HistoryWorld;
using test_support::InvokeFrontEnd;
using test_support::kept_by_open;
using test_support::kept_somewhere;
using test_support::kill_and_wait;
using test_support::leftovers;
using test_support::ManagedRunWorld;
using test_support::open_in;
using test_support::outcome;
using test_support::pull_operation_id;
using test_support::read_text;
using test_support::sign_in_drivers;
using test_support::start_cloud_driver;
using test_support::tree_of;
using test_support::waits_for_lock;
using Files = std::map<std::string, std::string>;

constexpr std::string_view already_matches = "Desktop already matches the active Cloud revision.";

std::string names(const Files& files)
{
    std::string out;
    for (const auto& [name, bytes] : files)
        out += name + " (" + std::to_string(bytes.size()) + ") ";
    return out;
}

enum class State { Old, New };

// The project at `root` opens and holds exactly `old_files` or `new_files` outside ".kestrovan";
// when new, the old files are kept in a backup or a folder beside it.
std::optional<State> whole_state(const fs::path& root, const Files& old_files, const Files& new_files)
{
    if (!fs::is_directory(root)) {
        ADD_FAILURE() << "the project folder is gone";
        return std::nullopt;
    }
    const Files now = tree_of(root, {".kestrovan"});
    auto loaded = project::load_project_from_root(root);
    EXPECT_TRUE(loaded) << loaded.error();
    if (now == old_files) return State::Old;
    if (now == new_files) {
        EXPECT_TRUE(kept_somewhere(root, old_files)) << "the replaced files are nowhere";
        return State::New;
    }
    ADD_FAILURE() << "a mix of two states: " << names(now);
    return std::nullopt;
}

// ---- pull -----------------------------------------------------------------------------------

// A linked project whose copy published a newer head: the intro scene's code changed and three
// assets added beside the one both have.
struct PullSetup {
    HistoryWorld world {{"intro", "chart"}, {{"logo.svg", asset_bytes(40'000, 'L')}}};
    std::string head;
    std::string head_hash;
    std::vector<std::string> asset_hashes;
    Files old_files;
    Files new_files;
    std::string old_sidecar;

    PullSetup()
    {
        world.publish_from_copy([&] {
            HistoryWorld::append_comment(world.copy_root() / "code" / "intro.js", "published by the copy");
            world.import({{"wave.svg", asset_bytes(300'000, 'W')}, {"grid.svg", asset_bytes(200'000, 'G')},
                {"dots.svg", asset_bytes(250'000, 'D')}});
        });
        const auto workspace = *world.sync().workspace(world.workspace());
        head = workspace.revisions.back().id;
        head_hash = workspace.revisions.back().snapshot_hash;
        for (const auto& entry :
            workspace.revisions.back().snapshot.find("assetsManifest")->find("assets")->as_array())
            asset_hashes.push_back(entry.find("sha256")->as_string());
        old_files = tree_of(world.root(), {".kestrovan"});
        new_files = tree_of(world.copy_root(), {".kestrovan"});
        old_sidecar = *world.sidecar_text();
    }

    fs::path root() const { return world.root(); }
    size_t requests_so_far() { return world.sync().requests().size(); }

    void send_pull(InvokeFrontEnd& driver)
    {
        driver.send("pull", "cloud_pull_project",
            json::Object {{"operationId", std::string(pull_operation_id)}, {"onProgress", "$channel"}});
    }

    // The sidecar names the revision the files are of.
    void expect_sidecar(State state)
    {
        const auto text = world.sidecar_text();
        ASSERT_TRUE(text);
        if (state == State::Old) {
            EXPECT_EQ(*text, old_sidecar);
            return;
        }
        const auto sidecar = json::parse(*text).value();
        EXPECT_EQ(sidecar.find("lastSyncedRevisionId")->as_string(), head);
        EXPECT_EQ(sidecar.find("lastSyncedSnapshotHash")->as_string(), head_hash);
    }
};

enum class PullMoment {
    HeldRequest,
    HalfADownload,
    WaitingForTheLock,
    AsTheLockGoes,
    AfterTheSwap,
    AfterTheReply
};

struct PullKill {
    PullMoment moment;
    size_t request = 0; // HeldRequest: the pull's request number, 1 for the status call
    size_t asset = 0; // HalfADownload: which granted asset
    std::optional<State> expected; // none when either state may result
    std::string label;
};

// Sends the pull and lets it run until, every asset downloaded and the revision staged, it waits
// for the project lock that the test holds in `held`: the moment right before the swap. The pull
// takes that lock once before (to read the local hash), so the test takes it only while the grant
// call is held, after that first hold is over.
void pull_up_to_the_lock(PullSetup& setup, InvokeFrontEnd& driver, std::optional<project::ProjectLock>& held)
{
    const size_t gets = setup.world.sync().count("GET", test_support::FakeSyncCloud::storage_prefix);
    setup.world.sync().hold_request(setup.requests_so_far() + 3);
    setup.send_pull(driver);
    ASSERT_TRUE(setup.world.sync().wait_for_held_request());
    ASSERT_EQ(setup.world.sync().requests().back().path, test_support::FakeSyncCloud::download_path);
    held.emplace(project::lock_project(setup.root()));
    setup.world.sync().let_go();
    ASSERT_TRUE(test_support::eventually([&] { return waits_for_lock(driver.pid()); }));
    EXPECT_EQ(setup.world.sync().count("GET", test_support::FakeSyncCloud::storage_prefix),
        gets + setup.asset_hashes.size());
}

// Kills a driver pulling `setup`'s head at `kill`'s moment; returns the state left behind.
std::optional<State> pull_and_kill(PullSetup& setup, const PullKill& kill, const fs::path& home)
{
    std::optional<project::ProjectLock> held;
    auto driver = start_cloud_driver(home, setup.world.cloud);
    open_in(*driver, setup.root());
    const auto ended = [&] { return driver->reply("pull", std::chrono::seconds(0)).has_value(); };
    switch (kill.moment) {
    case PullMoment::HeldRequest:
        setup.world.sync().hold_request(setup.requests_so_far() + kill.request);
        setup.send_pull(*driver);
        EXPECT_TRUE(setup.world.sync().wait_for_held_request());
        break;
    case PullMoment::HalfADownload:
        setup.world.sync().script_storage(setup.asset_hashes.at(kill.asset), {.hold_body = true});
        setup.send_pull(*driver);
        EXPECT_TRUE(setup.world.sync().wait_for_held_body());
        break;
    case PullMoment::WaitingForTheLock:
    case PullMoment::AsTheLockGoes:
        EXPECT_NO_FATAL_FAILURE(pull_up_to_the_lock(setup, *driver, held));
        if (kill.moment == PullMoment::AsTheLockGoes) held.reset();
        break;
    case PullMoment::AfterTheSwap:
        setup.send_pull(*driver);
        EXPECT_TRUE(test_support::eventually(
            [&] { return fs::exists(setup.root() / ".kestrovan" / "backups") || ended(); }));
        break;
    case PullMoment::AfterTheReply:
        setup.send_pull(*driver);
        EXPECT_EQ(outcome(*driver, "pull"), "(ok)") << driver->err();
        break;
    }
    kill_and_wait(*driver);
    held.reset();
    setup.world.sync().let_go();
    setup.world.sync().release();
    return whole_state(setup.root(), setup.old_files, setup.new_files);
}

TEST(CloudFolderSwap, ADriverKilledDuringAPullLeavesTheOldOrTheNewProjectAndANewDriverFinishesThePull)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();

    // Seeded, so a failing moment can be run again.
    std::mt19937 random(20261215);
    const size_t request = std::uniform_int_distribution<size_t>(4, 7)(random); // one of the four downloads
    const size_t asset = std::uniform_int_distribution<size_t>(0, 3)(random);
    const std::vector<PullKill> kills {
        {PullMoment::HeldRequest, 1, 0, State::Old, "at the status call"},
        {PullMoment::HeldRequest, 3, 0, State::Old, "at the grant call"},
        {PullMoment::HeldRequest, request, 0, State::Old, "at download request " + std::to_string(request)},
        {PullMoment::HalfADownload, 0, asset, State::Old, "halfway through asset " + std::to_string(asset)},
        {PullMoment::WaitingForTheLock, 0, 0, State::Old, "staged, waiting to swap"},
        {PullMoment::AsTheLockGoes, 0, 0, std::nullopt, "as the swap begins"},
        {PullMoment::AfterTheSwap, 0, 0, State::New, "once the backup is there"},
        {PullMoment::AfterTheReply, 0, 0, State::New, "after the reply"},
    };
    int staging_removed = 0;
    for (const auto& kill : kills) {
        SCOPED_TRACE("killed " + kill.label);
        test_support::TempDir home;
        PullSetup setup;
        const auto state = pull_and_kill(setup, kill, home / "first");
        ASSERT_TRUE(state);
        if (kill.expected) {
            EXPECT_EQ(*state, *kill.expected);
        }
        setup.expect_sidecar(*state);
        const auto left = leftovers(setup.root());

        // A new driver pulls again; a folder already new has nothing to do.
        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        setup.send_pull(*next);
        const std::string retried = outcome(*next, "pull");
        EXPECT_EQ(retried, *state == State::Old ? "(ok)" : std::string(already_matches)) << next->err();
        EXPECT_EQ(whole_state(setup.root(), setup.old_files, setup.new_files), State::New);
        setup.expect_sidecar(State::New);
        // Opening removed the staging folder of the killed driver; a swap's other project stays,
        // and the new pull left nothing more.
        EXPECT_EQ(leftovers(setup.root()), kept_by_open(left));
        if (kept_by_open(left) != left) ++staging_removed;
        finish(*next);
    }
    // The kills while the revision downloads left a staging folder each.
    EXPECT_GE(staging_removed, 4);
}

// Waits for the pull's reply; the driver is told to end afterwards.
std::string finish_pull(InvokeFrontEnd& driver)
{
    const std::string text = outcome(driver, "pull");
    finish(driver);
    return text;
}

void save_chart(InvokeFrontEnd& driver, const std::string& code)
{
    driver.send("save", "save_scene_code", json::Object {{"sceneId", "chart"}, {"code", code}});
}

// A driver whose pull is held while the last asset's body downloads.
std::unique_ptr<InvokeFrontEnd> start_held_pull(const fs::path& home, PullSetup& setup)
{
    setup.world.sync().script_storage(setup.asset_hashes.back(), {.hold_body = true});
    auto puller = start_cloud_driver(home, setup.world.cloud);
    open_in(*puller, setup.root());
    setup.send_pull(*puller);
    return puller;
}

TEST(CloudFolderSwap, ASaveFromASecondDriverWhileAPullDownloadsStopsThePullAndStays)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    PullSetup setup;
    auto puller = start_held_pull(home / "puller", setup);
    ASSERT_TRUE(setup.world.sync().wait_for_held_body());

    auto saver = start_cloud_driver(home / "saver", setup.world.cloud);
    open_in(*saver, setup.root());
    const fs::path chart = setup.root() / "code" / "chart.js";
    const std::string saved = read_text(chart) + "// saved by the second window\n";
    save_chart(*saver, saved);
    ASSERT_EQ(outcome(*saver, "save"), "(ok)") << saver->err();
    setup.world.sync().release();

    EXPECT_EQ(finish_pull(*puller), std::string(cloud::both_changed_text));
    EXPECT_EQ(read_text(chart), saved);
    EXPECT_EQ(read_text(setup.root() / "code" / "intro.js"), setup.old_files.at("code/intro.js"));
    setup.expect_sidecar(State::Old);
    EXPECT_FALSE(fs::exists(setup.root() / ".kestrovan" / "backups"));
    EXPECT_TRUE(leftovers(setup.root()).empty());
    auto loaded = project::load_project_from_root(setup.root());
    EXPECT_TRUE(loaded) << loaded.error();
}

TEST(CloudFolderSwap, OpeningTheProjectElsewhereWhileAPullDownloadsLeavesItsStagingFolderAlone)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    PullSetup setup;
    auto puller = start_held_pull(home / "puller", setup);
    ASSERT_TRUE(setup.world.sync().wait_for_held_body());
    const auto staging = leftovers(setup.root());
    ASSERT_EQ(staging.size(), 1u);
    // The other downloads go on meanwhile, so the folder's files change; the folder is the same.
    struct stat before { };
    ASSERT_EQ(::stat((setup.root().parent_path() / staging.front()).c_str(), &before), 0);

    auto other = start_cloud_driver(home / "other", setup.world.cloud);
    open_in(*other, setup.root());
    EXPECT_EQ(leftovers(setup.root()), staging);
    struct stat after { };
    ASSERT_EQ(::stat((setup.root().parent_path() / staging.front()).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    setup.world.sync().release();

    EXPECT_EQ(finish_pull(*puller), "(ok)");
    EXPECT_EQ(whole_state(setup.root(), setup.old_files, setup.new_files), State::New);
    setup.expect_sidecar(State::New);
    EXPECT_TRUE(leftovers(setup.root()).empty());
    other->close_input();
    EXPECT_TRUE(other->wait_exit());
}

TEST(CloudFolderSwap, ASaveWaitingForTheLockWhileAPullSwapsIsKeptWhicheverGoesFirst)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    PullSetup setup;

    // Both drivers queue behind a lock this test holds: the pull with its revision staged, the save
    // with its code in hand. Either may go first once it is dropped.
    std::optional<project::ProjectLock> held;
    auto puller = start_cloud_driver(home / "puller", setup.world.cloud);
    auto saver = start_cloud_driver(home / "saver", setup.world.cloud);
    open_in(*puller, setup.root());
    open_in(*saver, setup.root());
    ASSERT_NO_FATAL_FAILURE(pull_up_to_the_lock(setup, *puller, held));
    const fs::path chart = setup.root() / "code" / "chart.js";
    const std::string saved = read_text(chart) + "// saved by the second window\n";
    save_chart(*saver, saved);
    ASSERT_TRUE(test_support::eventually([&] { return waits_for_lock(saver->pid()); }));
    held.reset();

    const std::string save = outcome(*saver, "save");
    const std::string pull = finish_pull(*puller);
    ASSERT_EQ(save, "(ok)") << saver->err();
    // The save is in the project folder: before the pull (which then stops) or after it.
    EXPECT_EQ(read_text(chart), saved);
    auto loaded = project::load_project_from_root(setup.root());
    ASSERT_TRUE(loaded) << loaded.error();
    const std::string intro = read_text(setup.root() / "code" / "intro.js");
    if (pull == "(ok)") {
        EXPECT_EQ(intro, setup.new_files.at("code/intro.js"));
        EXPECT_TRUE(kept_somewhere(setup.root(), setup.old_files));
    } else {
        EXPECT_EQ(pull, std::string(cloud::both_changed_text));
        EXPECT_EQ(intro, setup.old_files.at("code/intro.js"));
    }
    EXPECT_TRUE(leftovers(setup.root()).empty());
}

// ---- managed run install --------------------------------------------------------------------

// A project with six assets whose managed run ends well on its first poll, and the files its
// install must leave (the real install run on a copy of the folder).
struct ManagedSetup {
    ManagedRunWorld world {{"intro"}, [] {
                               std::vector<std::pair<std::string, std::string>> assets;
                               for (char c : std::string("abcdef"))
                                   assets.emplace_back(
                                       std::string("asset-") + c + ".svg", asset_bytes(200'000, c));
                               return assets;
                           }()};
    model::MotionAgentResult result = test_support::returned_result(world.root());
    Files old_files = tree_of(world.root(), {".kestrovan"});
    Files new_files;
    test_support::Gate first_poll;
    bool hold_first_poll = false;

    explicit ManagedSetup(bool hold)
        : hold_first_poll(hold)
    {
        const fs::path copy = world.harness.home() / "expected" / "project";
        fs::create_directories(copy.parent_path());
        fs::copy(world.root(), copy, fs::copy_options::recursive);
        auto installed = cloud::install_managed_agent_project(copy, result.project);
        EXPECT_TRUE(installed) << installed.error();
        new_files = tree_of(copy, {".kestrovan"});
        EXPECT_NE(new_files, old_files);
        world.agent().state_with(ManagedRunWorld::finished(result));
        world.agent().on_state([this](size_t index) {
            if (index == 0 && hold_first_poll) first_poll.stop_here();
        });
    }
    ~ManagedSetup() { first_poll.let_go(); }

    fs::path root() const { return world.root(); }
    void send_run(InvokeFrontEnd& driver)
    {
        const auto project = project::load_project_from_root(root()).value();
        driver.send("run", "cloud_run_managed_agent",
            json::Object {{"request", test_support::sample_agent_request().serialize()},
                {"project", project.to_json()}, {"onEvent", "$channel"}});
    }
};

// The install's staging folder beside `root`, when there is one.
std::optional<fs::path> managed_staging(const fs::path& root)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root.parent_path(), ignored))
        if (entry.path().filename().string().find(".kestrovan-managed-") != std::string::npos)
            return entry.path();
    return std::nullopt;
}

size_t staged_assets(const fs::path& staging)
{
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(staging / "assets", ignored))
        count += entry.path().extension() == ".svg";
    return count;
}

// The install backups under the project's ".kestrovan/backups"; a backup that holds backups of
// its own is an install repeated over an earlier one.
size_t install_backups(const fs::path& root)
{
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan" / "backups", ignored)) {
        ++count;
        EXPECT_FALSE(fs::exists(entry.path() / ".kestrovan" / "backups"))
            << "nested backups in " << entry.path();
    }
    return count;
}

enum class RunMoment {
    HeldPoll,
    StagedAssets,
    WaitingForTheLock,
    AsTheLockGoes,
    AfterTheSwap,
    AfterTheReply
};

struct RunKill {
    RunMoment moment;
    size_t assets = 0; // StagedAssets: how many copied
    std::optional<State> expected;
    std::string label;
};

TEST(CloudFolderSwap, ADriverKilledDuringAManagedInstallLeavesTheOldOrTheNewProjectAndAResumeInstallsIt)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();

    std::mt19937 random(20261216);
    const size_t copied = std::uniform_int_distribution<size_t>(1, 5)(random);
    const std::vector<RunKill> kills {
        {RunMoment::HeldPoll, 0, State::Old, "while the cloud answers the poll"},
        {RunMoment::StagedAssets, copied, std::nullopt, "with " + std::to_string(copied) + " assets staged"},
        {RunMoment::WaitingForTheLock, 0, State::Old, "waiting for the lock to install"},
        {RunMoment::AsTheLockGoes, 0, std::nullopt, "as the install begins"},
        {RunMoment::AfterTheSwap, 0, State::New, "once the backup is there"},
        {RunMoment::AfterTheReply, 0, State::New, "after the reply"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE("killed " + kill.label);
        test_support::TempDir home;
        ManagedSetup setup(kill.moment == RunMoment::HeldPoll);
        std::optional<project::ProjectLock> held;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud);
            open_in(*driver, setup.root());
            if (kill.moment == RunMoment::WaitingForTheLock || kill.moment == RunMoment::AsTheLockGoes)
                held.emplace(project::lock_project(setup.root()));
            setup.send_run(*driver);
            const auto ended = [&] { return driver->reply("run", std::chrono::seconds(0)).has_value(); };
            switch (kill.moment) {
            case RunMoment::HeldPoll:
                EXPECT_TRUE(setup.first_poll.wait_arrived());
                break;
            case RunMoment::StagedAssets:
                // The copy may be over before it is seen; then the kill lands later.
                EXPECT_TRUE(test_support::eventually([&] {
                    const auto staging = managed_staging(setup.root());
                    return (staging && staged_assets(*staging) >= kill.assets)
                        || fs::exists(setup.root() / ".kestrovan" / "backups") || ended();
                }));
                break;
            case RunMoment::WaitingForTheLock:
            case RunMoment::AsTheLockGoes:
                EXPECT_TRUE(test_support::eventually([&] { return waits_for_lock(driver->pid()); }));
                if (kill.moment == RunMoment::AsTheLockGoes) held.reset();
                break;
            case RunMoment::AfterTheSwap:
                EXPECT_TRUE(test_support::eventually(
                    [&] { return fs::exists(setup.root() / ".kestrovan" / "backups") || ended(); }));
                break;
            case RunMoment::AfterTheReply:
                EXPECT_EQ(outcome(*driver, "run"), "(ok)") << driver->err();
                break;
            }
            kill_and_wait(*driver);
            held.reset();
            setup.first_poll.let_go();
        }
        const auto state = whole_state(setup.root(), setup.old_files, setup.new_files);
        ASSERT_TRUE(state);
        if (kill.expected) {
            EXPECT_EQ(*state, *kill.expected);
        }
        EXPECT_FALSE(fs::exists(setup.root() / ".kestrovan" / "sync.json"));
        const auto left = leftovers(setup.root());
        const size_t backups = install_backups(setup.root());

        // The run is over in the cloud; a new driver follows it again and installs its result,
        // unless the killed driver's install was already done.
        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        next->send("resume", "cloud_resume_managed_agent",
            json::Object {{"runId", "run-1"}, {"onEvent", "$channel"}});
        EXPECT_EQ(outcome(*next, "resume"), "(ok)") << next->err();
        EXPECT_EQ(whole_state(setup.root(), setup.old_files, setup.new_files), State::New);
        EXPECT_EQ(install_backups(setup.root()), *state == State::New ? backups : backups + 1);
        EXPECT_EQ(leftovers(setup.root()), kept_by_open(left));
        finish(*next);
    }
}

} // namespace
