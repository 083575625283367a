// The two cloud operations that replace a project folder, a pull and a managed run's install, run
// in the built command driver as the editor runs them: signed in through the real Secret Service
// (this binary runs under platform/credentials/keyring/run_with_keyring.sh) against the fake cloud on
// 127.0.0.1. Each is killed before every change it makes on disk (and once after its last) and run
// with each of its flushes failing; afterwards the project opens in a new driver, lists only whole
// files, holds wholly the old files or wholly the new ones, every old file is still somewhere the
// user can find it, and the new driver finishes the operation. Both run on the native file system
// and on one without exchange or links (the old project is renamed aside, then the new one into
// its place: an open after a kill between the two finds the project), and with a second fault: a
// kill inside each undo, a kill of each recovering open, a full disk at each write. A second
// driver saving into the folder while a pull goes keeps its save.

#include "cloud/managed_runs/managed_agent_install.h"
#include "cloud/sync/project_pull.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "support/asset_manifest_checks.h"
#include "support/cloud_drivers.h"
#include "support/crash_points.h"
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
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::asset_bytes;
using test_support::CrashPoints;
using test_support::DriverEnv;
using test_support::finish;
using test_support::HistoryWorld;
using test_support::InvokeFrontEnd;
using test_support::kept_by_open;
using test_support::kept_somewhere;
using test_support::leftovers;
using test_support::ManagedRunWorld;
using test_support::open_in;
using test_support::outcome;
using test_support::pull_operation_id;
using test_support::read_text;
using test_support::reply_ok;
using test_support::reply_text;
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

// The old files are in one of the install backups inside the project, where a done install
// keeps them.
bool kept_in_backups(const fs::path& root, const Files& old_files)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan" / "backups", ignored))
        if (tree_of(entry.path(), {".kestrovan"}) == old_files) return true;
    return false;
}

// Every scene and code file the project lists is there, and every listed asset with its bytes.
void expect_listed_files_whole(const fs::path& root)
{
    const auto manifest = project::read_project_manifest(root / "project.json");
    ASSERT_TRUE(manifest) << manifest.error();
    for (const auto& scene : manifest->scenes) {
        EXPECT_TRUE(fs::is_regular_file(root / scene.scene_path))
            << scene.scene_path << " is listed but missing";
        EXPECT_TRUE(fs::is_regular_file(root / scene.code_path))
            << scene.code_path << " is listed but missing";
    }
    test_support::expect_whole(root);
}

// No install mark is left in the project once an open settled it.
void expect_no_install_mark(const fs::path& root)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan", ignored))
        EXPECT_FALSE(entry.path().filename().string().starts_with("installing-")) << entry.path();
}

// Where names cannot be exchanged, a kill between the two renames of a swap leaves no project at
// its path (no reply called that done): an open in a new driver puts the old one back.
void open_swapped_if_missing(const CrashPoints& points, const fs::path& home, const fs::path& root,
    const std::optional<json::Value>& reply)
{
    if (fs::exists(root)) return;
    EXPECT_FALSE(reply_ok(reply)) << "a done swap left no project: " << reply_text(reply);
    auto opener = points.start(home, {});
    open_in(*opener, root);
    finish(*opener);
}

// A crash try's project: a copy of the prepared folder, inside a folder of its own so that its
// hidden siblings are the operation's alone.
fs::path try_root(const fs::path& home)
{
    return home / "projects" / "project";
}

void lay_copy(const fs::path& from, const fs::path& home)
{
    fs::create_directories(try_root(home).parent_path());
    fs::copy(from, try_root(home), fs::copy_options::recursive);
}

// ---- pull -----------------------------------------------------------------------------------

// A linked project whose copy published a newer head: the intro scene's code changed and an asset
// added beside the one both have.
struct PullSetup {
    HistoryWorld world {{"intro", "chart"}, {{"logo.svg", asset_bytes(3'000, 'L')}}};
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
            world.import({{"wave.svg", asset_bytes(5'000, 'W')}});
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

    static void send_pull(InvokeFrontEnd& driver, const std::string& id = "pull")
    {
        driver.send(id, "cloud_pull_project",
            json::Object {{"operationId", std::string(pull_operation_id)}, {"onProgress", "$channel"}});
    }

    // The sidecar of the project at `root` names the revision its files are of.
    void expect_sidecar(const fs::path& root, State state) const
    {
        const fs::path path = root / ".kestrovan" / "sync.json";
        ASSERT_TRUE(fs::exists(path));
        const std::string text = read_text(path);
        if (state == State::Old) {
            EXPECT_EQ(text, old_sidecar);
            return;
        }
        const auto sidecar = json::parse(text).value();
        EXPECT_EQ(sidecar.find("lastSyncedRevisionId")->as_string(), head);
        EXPECT_EQ(sidecar.find("lastSyncedSnapshotHash")->as_string(), head_hash);
    }
    void expect_sidecar(State state) const { expect_sidecar(root(), state); }
};

// Sends the pull and lets it run until, every asset downloaded and the revision staged, it waits
// for the project lock that the test holds in `held`: the moment right before the swap. The pull
// takes that lock once before (to read the local hash), so the test takes it only while the grant
// call is held, after that first hold is over.
void pull_up_to_the_lock(PullSetup& setup, InvokeFrontEnd& driver, std::optional<project::ProjectLock>& held)
{
    const size_t gets = setup.world.sync().count("GET", test_support::FakeSyncCloud::storage_prefix);
    setup.world.sync().hold_request(setup.world.sync().requests().size() + 3);
    setup.send_pull(driver);
    ASSERT_TRUE(setup.world.sync().wait_for_held_request());
    ASSERT_EQ(setup.world.sync().requests().back().path, test_support::FakeSyncCloud::download_path);
    held.emplace(project::lock_project(setup.root()));
    setup.world.sync().let_go();
    ASSERT_TRUE(test_support::eventually([&] { return waits_for_lock(driver.pid()); }));
    EXPECT_EQ(setup.world.sync().count("GET", test_support::FakeSyncCloud::storage_prefix),
        gets + setup.asset_hashes.size());
}

// The pull as the crash harness drives it, on `file_system`. `staging_removed` counts the checks
// whose open removed a staging folder of the killed driver.
void pull_points(
    CrashPoints& points, PullSetup& setup, test_support::FileSystem file_system, int& staging_removed)
{
    const fs::path prepared = setup.root();
    points.start = [&setup](const fs::path& home, DriverEnv env) {
        return start_cloud_driver(home, setup.world.cloud, std::move(env));
    };
    points.prepare = [prepared](const fs::path& home) { lay_copy(prepared, home); };
    points.before = [](InvokeFrontEnd& driver, const fs::path& home) { open_in(driver, try_root(home)); };
    points.command = [](InvokeFrontEnd& driver, const fs::path&) { PullSetup::send_pull(driver, "command"); };
    points.check = [&points, &setup, &staging_removed](
                       const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = try_root(home);
        open_swapped_if_missing(points, home, root, reply);
        const auto state = whole_state(root, setup.old_files, setup.new_files);
        ASSERT_TRUE(state);
        expect_listed_files_whole(root);
        setup.expect_sidecar(root, *state);
        // Done means installed, with the replaced project in the backups where the reply says; a
        // failure leaves the project as it was.
        if (reply_ok(reply)) {
            EXPECT_EQ(*state, State::New);
            const fs::path backup = reply->find("reply")->find("backupPath")->as_string();
            ASSERT_TRUE(fs::is_directory(backup)) << reply_text(reply);
            EXPECT_EQ(tree_of(backup, {".kestrovan"}), setup.old_files);
            EXPECT_TRUE(kept_in_backups(root, setup.old_files))
                << "the replaced project is not in the backups";
        } else if (reply) {
            EXPECT_EQ(*state, State::Old) << reply_text(reply);
        }
        const auto left = leftovers(root);

        // A new driver pulls again; a folder already new has nothing to do.
        auto next = points.start(home, {});
        open_in(*next, root);
        PullSetup::send_pull(*next);
        EXPECT_EQ(outcome(*next, "pull"), *state == State::Old ? "(ok)" : std::string(already_matches))
            << next->err();
        EXPECT_EQ(whole_state(root, setup.old_files, setup.new_files), State::New);
        expect_listed_files_whole(root);
        setup.expect_sidecar(root, State::New);
        // The replaced project is in the backups, wherever the kill left it.
        EXPECT_TRUE(kept_in_backups(root, setup.old_files)) << "the replaced project is not in the backups";
        expect_no_install_mark(root);
        // Opening removed the staging folder of the killed driver and settled a swap's other
        // project; the new pull left nothing more.
        EXPECT_EQ(leftovers(root), kept_by_open(left));
        if (kept_by_open(left) != left) ++staging_removed;
        finish(*next);
    };
    test_support::run_on(points, file_system);
}

void try_pull_crash_points(test_support::FileSystem file_system)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    PullSetup setup;
    int staging_removed = 0;
    CrashPoints points;
    pull_points(points, setup, file_system, staging_removed);
    test_support::try_every_crash_point(points);
    // The kills while the revision is staged left a staging folder each.
    EXPECT_GE(staging_removed, 4);
}

TEST(CloudFolderSwap, APullKilledAtEachChangeOrFailingEachFlushLeavesTheOldOrTheNewProjectWhole)
{
    try_pull_crash_points(test_support::FileSystem::Native);
}

TEST(CloudPullSwapWithoutExchange, APullKilledAtEachChangeOrFailingEachFlushLeavesTheOldOrTheNewProjectWhole)
{
    try_pull_crash_points(test_support::FileSystem::NoExchangeOrLink);
}

// The pull's second faults, part `share` of them: the tries of a whole pull take longer than one
// ctest entry may, so each part runs in a suite (an entry) of its own.
void try_pull_second_faults(test_support::Share share)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    PullSetup setup;
    int staging_removed = 0;
    CrashPoints points;
    pull_points(points, setup, test_support::FileSystem::Native, staging_removed);
    test_support::try_every_second_fault(points, share);
}

constexpr long pull_parts = 56;

KESTROVAN_SWEEP_IN_PARTS(CloudPullSecondFault,
    APullWithAKillInItsUndoOrItsRecoveringOpenOrAFullDiskLeavesAWholeProject, pull_parts)
{
    try_pull_second_faults(share());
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

// A project with one small asset whose managed run ends well on its first poll, and the files its
// install must leave (the real install run on a copy of the folder).
struct ManagedSetup {
    ManagedRunWorld world {{"intro"}, {{"asset-a.svg", asset_bytes(3'000, 'a')}}};
    model::MotionAgentResult result = test_support::returned_result(world.root());
    Files old_files = tree_of(world.root(), {".kestrovan"});
    Files new_files;

    ManagedSetup()
    {
        const fs::path copy = world.harness.home() / "expected" / "project";
        fs::create_directories(copy.parent_path());
        fs::copy(world.root(), copy, fs::copy_options::recursive);
        auto installed = cloud::install_managed_agent_project(copy, result.project);
        EXPECT_TRUE(installed) << installed.error();
        new_files = tree_of(copy, {".kestrovan"});
        EXPECT_NE(new_files, old_files);
        world.agent().state_with(ManagedRunWorld::finished(result));
    }

    fs::path root() const { return world.root(); }
    static void send_run(InvokeFrontEnd& driver, const fs::path& root, const std::string& id)
    {
        const auto project = project::load_project_from_root(root).value();
        driver.send(id, "cloud_run_managed_agent",
            json::Object {{"request", test_support::sample_agent_request().serialize()},
                {"project", project.to_json()}, {"onEvent", "$channel"}});
    }
};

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

// The managed run and its install as the crash harness drives them, on `file_system`.
void managed_points(CrashPoints& points, ManagedSetup& setup, test_support::FileSystem file_system)
{
    const fs::path prepared = setup.root();
    points.start = [&setup](const fs::path& home, DriverEnv env) {
        return start_cloud_driver(home, setup.world.cloud, std::move(env));
    };
    points.prepare = [prepared](const fs::path& home) { lay_copy(prepared, home); };
    points.before = [](InvokeFrontEnd& driver, const fs::path& home) { open_in(driver, try_root(home)); };
    points.command = [](InvokeFrontEnd& driver, const fs::path& home) {
        ManagedSetup::send_run(driver, try_root(home), "command");
    };
    points.check = [&points, &setup](const fs::path& home, const std::optional<json::Value>& reply) {
        const fs::path root = try_root(home);
        open_swapped_if_missing(points, home, root, reply);
        const auto state = whole_state(root, setup.old_files, setup.new_files);
        ASSERT_TRUE(state);
        expect_listed_files_whole(root);
        EXPECT_FALSE(fs::exists(root / ".kestrovan" / "sync.json"));
        // Done means installed; a failure leaves the project as it was.
        if (reply_ok(reply)) {
            EXPECT_EQ(*state, State::New);
            EXPECT_TRUE(kept_in_backups(root, setup.old_files))
                << "the replaced project is not in the backups";
        } else if (reply) {
            EXPECT_EQ(*state, State::Old) << reply_text(reply);
        }
        const auto left = leftovers(root);

        // The run is over in the cloud; a new driver follows it again and installs its result,
        // unless the killed driver's install was already done.
        auto next = points.start(home, {});
        open_in(*next, root);
        next->send("resume", "cloud_resume_managed_agent",
            json::Object {{"runId", "run-1"}, {"onEvent", "$channel"}});
        EXPECT_EQ(outcome(*next, "resume"), "(ok)") << next->err();
        EXPECT_EQ(whole_state(root, setup.old_files, setup.new_files), State::New);
        expect_listed_files_whole(root);
        // One install replaced the old project, which is in the backups wherever the kill left it.
        EXPECT_EQ(install_backups(root), 1u);
        EXPECT_TRUE(kept_in_backups(root, setup.old_files)) << "the replaced project is not in the backups";
        expect_no_install_mark(root);
        EXPECT_EQ(leftovers(root), kept_by_open(left));
        finish(*next);
    };
    test_support::run_on(points, file_system);
}

void try_managed_crash_points(test_support::FileSystem file_system, test_support::Share share)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    ManagedSetup setup;
    CrashPoints points;
    managed_points(points, setup, file_system);
    test_support::try_every_crash_point(points, share);
}

// A whole sweep took most of an entry's limit beside a busy machine: each part is an entry.
constexpr long managed_crash_parts = 4;

KESTROVAN_SWEEP_IN_PARTS(CloudManagedInstallSwap,
    AManagedInstallKilledAtEachChangeOrFailingEachFlushLeavesTheOldOrTheNewProjectWhole, managed_crash_parts)
{
    try_managed_crash_points(test_support::FileSystem::Native, share());
}

KESTROVAN_SWEEP_IN_PARTS(CloudManagedInstallSwapWithoutExchange,
    AManagedInstallKilledAtEachChangeOrFailingEachFlushLeavesTheOldOrTheNewProjectWhole, managed_crash_parts)
{
    try_managed_crash_points(test_support::FileSystem::NoExchangeOrLink, share());
}

// The managed install's second faults, part `share` of them, as for the pull.
void try_managed_second_faults(test_support::Share share)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    ManagedSetup setup;
    CrashPoints points;
    managed_points(points, setup, test_support::FileSystem::Native);
    test_support::try_every_second_fault(points, share);
}

constexpr long managed_parts = 52;

KESTROVAN_SWEEP_IN_PARTS(CloudManagedInstallSecondFault,
    AManagedInstallWithAKillInItsUndoOrItsRecoveringOpenOrAFullDiskLeavesAWholeProject, managed_parts)
{
    try_managed_second_faults(share());
}

} // namespace
