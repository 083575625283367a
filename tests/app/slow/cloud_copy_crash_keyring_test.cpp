// Keeping the local project as a separate cloud copy, run in the built command driver signed in
// through the real Secret Service (this binary runs under platform/credentials/keyring/run_with_keyring.sh)
// against the fake cloud on 127.0.0.1. The driver is killed while the new workspace is committed
// and once it is, before the project is pointed at it; afterwards the project opens with its own
// files, its local edit kept, and a new driver finishes. A scene saved from a second driver while
// the copy is committed stays. Downloading the cloud copy into a sibling folder, killed halfway,
// leaves the open project as it was and no half copy under the copy's name. The crash tries of both
// run on the native file system and on one without exchange or links, and again with a second fault
// on top of each (a full disk included).

#include "platform/crypto.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "support/cloud_drivers.h"
#include "support/crash_points.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/history_world.h"
#include "support/listed_scene_checks.h"
#include "support/lock_waiters.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::FakeSyncCloud;
using test_support::finish;
using test_support::HistoryWorld;
using test_support::InvokeFrontEnd;
using test_support::kill_and_wait;
using test_support::open_in;
using test_support::outcome;
using test_support::read_text;
using test_support::sign_in_drivers;
using test_support::start_cloud_driver;
using test_support::SyncWorld;
using test_support::tree_of;
using test_support::waits_for_lock;

constexpr std::string_view operation_id = "5c1e7a3b-2d4f-4a6e-8b9c-0d1e2f3a4b5c";

using Files = std::map<std::string, std::string>;

json::Value manifest_of(const fs::path& root)
{
    return json::parse(read_text(root / "project.json")).value();
}

// The files of the user's project a copy must leave as they are: all but the link (the
// manifest's workspace id and the sidecar).
Files copy_crash_user_files(const fs::path& root)
{
    Files files = tree_of(root, {".kestrovan"});
    files.erase("project.json");
    // The temporary file of a write the kill cut short is no file of the user's.
    std::erase_if(
        files, [](const auto& file) { return fs::path(file.first).filename().string().starts_with(".tmp"); });
    return files;
}

constexpr std::string_view copy_crash_no_conflict_text
    = "A separate Cloud project is only needed when both Desktop and Cloud changed.";

// A linked project whose local files and cloud head both moved since the last sync, on a cloud that
// names the revisions it commits itself.
struct ConflictSetup {
    HistoryWorld world {{"intro"}, {{"logo.svg", std::string(2000, 'L')}}};
    std::string old_workspace;

    ConflictSetup()
    {
        old_workspace = world.workspace_id();
        world.sync().name_revisions();
        world.publish_code_change("published by another device");
        auto manifest = project::read_project_manifest(root() / "project.json").value();
        manifest.name = "Edited locally";
        test_support::write_manifest(root(), manifest);
        // The lock's folder exists, as in any project changed before.
        (void)project::lock_project(root());
    }
    fs::path root() const { return world.root(); }
    void send_keep_local(InvokeFrontEnd& driver, const std::string& id = "keep")
    {
        driver.send(id, "cloud_keep_local_as_cloud_copy",
            json::Object {{"operationId", std::string(operation_id)}, {"onProgress", "$channel"}});
    }
    // The project opens with its local edit, linked to the old workspace or to one the cloud holds.
    std::string expect_whole()
    {
        auto loaded = project::load_project_from_root(root());
        EXPECT_TRUE(loaded) << loaded.error();
        const json::Value manifest = manifest_of(root());
        EXPECT_EQ(manifest.find("name")->as_string(), "Edited locally");
        const std::string workspace = manifest.find("workspaceId")->as_string();
        EXPECT_TRUE(world.sync().workspace(workspace).has_value()) << "linked to a workspace the cloud lacks";
        return workspace;
    }
    void edit_code(std::string_view marker)
    {
        HistoryWorld::append_comment(root() / "code" / "intro.js", std::string(marker));
    }
    // The project follows the one copy the cloud holds, its sidecar naming the copy's head as the
    // cloud named it, with `revisions` revisions, and no attempt is left.
    void expect_linked_to_one_copy(size_t workspaces, size_t revisions)
    {
        const std::string copy = expect_whole();
        EXPECT_NE(copy, old_workspace);
        EXPECT_EQ(world.sync().workspace_count(), workspaces + 1);
        const auto stored = world.sync().workspace(copy).value().revisions;
        ASSERT_EQ(stored.size(), revisions);
        const auto sidecar = json::parse(read_text(root() / ".kestrovan" / "sync.json")).value();
        EXPECT_EQ(sidecar.find("workspaceId")->as_string(), copy);
        EXPECT_EQ(sidecar.find("lastSyncedRevisionId")->as_string(), stored.back().id);
        EXPECT_TRUE(stored.back().id.starts_with("cloud-revision-")) << stored.back().id;
        EXPECT_FALSE(fs::exists(root() / ".kestrovan" / "cloud-copy-attempt.json"));
    }
};

enum class CopyMoment { AtTheCommit, CommittedWaitingForTheLock, AfterTheReply };

struct CopyKill {
    CopyMoment moment;
    bool edit_before_retry = false;
    std::string label;
};

TEST(CloudKeepLocalCrash,
    ADriverKilledWhileKeepingTheLocalCopyLeavesTheProjectLinkedAndANewDriverFinishesWithOneCopy)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    const std::vector<CopyKill> kills {
        {CopyMoment::AtTheCommit, false, "while the commit is answered"},
        {CopyMoment::AtTheCommit, true, "while the commit is answered, and edited before the retry"},
        {CopyMoment::CommittedWaitingForTheLock, false, "committed, waiting to point the project at it"},
        {CopyMoment::CommittedWaitingForTheLock, true,
            "committed, waiting to point the project at it, and edited before the retry"},
        {CopyMoment::AfterTheReply, false, "after the reply"},
    };
    for (const auto& [moment, edit_before_retry, label] : kills) {
        SCOPED_TRACE("killed " + label);
        test_support::TempDir home;
        ConflictSetup setup;
        const size_t workspaces = setup.world.sync().workspace_count();
        std::optional<project::ProjectLock> held;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud);
            open_in(*driver, setup.root());
            const size_t commits = setup.world.sync().count("POST", FakeSyncCloud::commit_path);
            if (moment != CopyMoment::AfterTheReply) setup.world.sync().hold_commit();
            setup.send_keep_local(*driver);
            switch (moment) {
            case CopyMoment::AtTheCommit:
                ASSERT_TRUE(setup.world.sync().wait_for("POST", FakeSyncCloud::commit_path, commits + 1));
                break;
            case CopyMoment::CommittedWaitingForTheLock:
                ASSERT_TRUE(setup.world.sync().wait_for("POST", FakeSyncCloud::commit_path, commits + 1));
                held.emplace(project::lock_project(setup.root()));
                setup.world.sync().release();
                ASSERT_TRUE(test_support::eventually([&] { return waits_for_lock(driver->pid()); }));
                break;
            case CopyMoment::AfterTheReply:
                ASSERT_EQ(outcome(*driver, "keep"), "(ok)") << driver->err();
                break;
            }
            kill_and_wait(*driver);
            held.reset();
            setup.world.sync().release();
        }
        const std::string linked = setup.expect_whole();
        if (moment == CopyMoment::AfterTheReply) {
            EXPECT_NE(linked, setup.old_workspace);
            EXPECT_EQ(setup.world.sync().workspace_count(), workspaces + 1);
            continue;
        }
        EXPECT_EQ(linked, setup.old_workspace);
        // The killed driver's commit reaches the cloud: the copy is there, named by nothing local.
        EXPECT_TRUE(
            test_support::eventually([&] { return setup.world.sync().workspace_count() == workspaces + 1; }));
        if (edit_before_retry) setup.edit_code("edited before the retry");

        // The conflict is still there; a new driver keeps the local copy and the project follows
        // it, to the copy the killed driver made rather than a second one.
        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        setup.send_keep_local(*next);
        EXPECT_EQ(outcome(*next, "keep"), "(ok)") << next->err();
        finish(*next);
        setup.expect_linked_to_one_copy(workspaces, edit_before_retry ? 2u : 1u);
    }
}

// The keep-local command as the crash harness drives it, on `file_system`, with `faults`.
void try_keep_local(
    test_support::FileSystem file_system, test_support::Faults faults, test_support::Share share = {})
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    // Each try starts from a conflict of its own, in a cloud of its own.
    std::unique_ptr<ConflictSetup> setup;
    size_t workspaces = 0;
    Files user_files;
    test_support::CrashPoints points;
    points.start = [&](const fs::path& home, test_support::DriverEnv env) {
        return start_cloud_driver(home, setup->world.cloud, std::move(env));
    };
    points.prepare = [&](const fs::path&) {
        setup.reset();
        setup = std::make_unique<ConflictSetup>();
        workspaces = setup->world.sync().workspace_count();
        user_files = copy_crash_user_files(setup->root());
    };
    points.before = [&](InvokeFrontEnd& driver, const fs::path&) { open_in(driver, setup->root()); };
    points.command
        = [&](InvokeFrontEnd& driver, const fs::path&) { setup->send_keep_local(driver, "command"); };
    points.check = [&](const fs::path& home, const std::optional<json::Value>& reply) {
        // The project opens with its local edit and every file the user had.
        const std::string linked = setup->expect_whole();
        test_support::expect_listed_scenes_whole(setup->root());
        EXPECT_TRUE(copy_crash_user_files(setup->root()) == user_files) << "the user's files changed";
        const auto sidecar = json::parse(read_text(setup->root() / ".kestrovan" / "sync.json")).value();
        const bool follows_copy
            = linked != setup->old_workspace && sidecar.find("workspaceId")->as_string() == linked;
        const bool attempt_left = fs::exists(setup->root() / ".kestrovan" / "cloud-copy-attempt.json");
        // Done means the project follows its copy; a failure leaves it linked as it was.
        if (test_support::reply_ok(reply)) {
            EXPECT_TRUE(follows_copy);
            EXPECT_FALSE(attempt_left);
        } else if (reply) {
            EXPECT_EQ(linked, setup->old_workspace) << test_support::reply_text(reply);
            EXPECT_EQ(sidecar.find("workspaceId")->as_string(), setup->old_workspace)
                << test_support::reply_text(reply);
        }
        // A killed commit is in the cloud once at most, named by nothing local until a retry.
        const size_t now = setup->world.sync().workspace_count();
        EXPECT_LE(now, workspaces + 1);
        const bool copy_made = now == workspaces + 1;

        // An edit before the retry: committed on top of a copy the project does not follow yet,
        // a local change of one it follows.
        setup->edit_code("edited before the retry");
        const std::string code = read_text(setup->root() / "code" / "intro.js");
        auto next = points.start(home, {});
        open_in(*next, setup->root());
        setup->send_keep_local(*next);
        // A copy the project follows with no attempt left is a finished command: the conflict is
        // gone. One whose attempt was left answers for the copy it made.
        if (follows_copy && !attempt_left)
            EXPECT_EQ(outcome(*next, "keep"), copy_crash_no_conflict_text) << next->err();
        else
            EXPECT_EQ(outcome(*next, "keep"), "(ok)") << next->err();
        finish(*next);
        setup->expect_linked_to_one_copy(workspaces, !follows_copy && copy_made ? 2u : 1u);
        EXPECT_EQ(read_text(setup->root() / "code" / "intro.js"), code);
        test_support::expect_listed_scenes_whole(setup->root());
    };
    test_support::run_on(points, file_system);
    test_support::try_faults(points, faults, share);
}

// A whole sweep took most of an entry's limit beside a busy machine: each part is an entry.
constexpr long copy_crash_parts = 3;

KESTROVAN_SWEEP_IN_PARTS(CloudKeepLocalCrash,
    AKeepKilledAtEachChangeOrFailingEachFlushLeavesTheProjectLinkedAndARetryFinishes, copy_crash_parts)
{
    try_keep_local(test_support::FileSystem::Native, test_support::Faults::One, share());
}

KESTROVAN_SWEEP_IN_PARTS(CloudKeepLocalCrashWithoutExchange,
    AKeepKilledAtEachChangeOrFailingEachFlushLeavesTheProjectLinkedAndARetryFinishes, copy_crash_parts)
{
    try_keep_local(test_support::FileSystem::NoExchangeOrLink, test_support::Faults::One, share());
}

// The keep's second faults take longer than one ctest entry may: each part runs in a suite (an
// entry) of its own.
constexpr long keep_local_parts = 16;

KESTROVAN_SWEEP_IN_PARTS(CloudKeepLocalSecondFault,
    AKeepWithAKillInItsUndoOrItsRecoveringOpenOrAFullDiskLeavesTheProjectLinkedAndARetryFinishes,
    keep_local_parts)
{
    try_keep_local(test_support::FileSystem::Native, test_support::Faults::Two, share());
}

TEST(CloudKeepLocalCrash, ARetryKilledAtItsOwnCommitAfterAnEditLeavesTheNextDriverOnTheSameCopy)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    ConflictSetup setup;
    auto& sync = setup.world.sync();
    const size_t workspaces = sync.workspace_count();
    // The first two commits to arrive stop at a gate each; later ones go through.
    test_support::Gate gates[2];
    std::atomic<size_t> arrived {0};
    sync.on_commit([&] {
        if (const size_t n = arrived++; n < std::size(gates)) gates[n].stop_here();
    });
    const auto kill_at_the_commit = [&](const fs::path& driver_home, test_support::Gate& gate) {
        auto driver = start_cloud_driver(driver_home, setup.world.cloud);
        open_in(*driver, setup.root());
        setup.send_keep_local(*driver);
        ASSERT_TRUE(gate.wait_arrived());
        kill_and_wait(*driver);
        // The commit goes on without the driver that sent it.
        gate.let_go();
    };
    // The first attempt's commit, then the retry's on top of it after an edit, both applied after
    // their drivers are gone.
    kill_at_the_commit(home / "first", gates[0]);
    ASSERT_TRUE(test_support::eventually([&] { return sync.workspace_count() == workspaces + 1; }));
    EXPECT_EQ(setup.expect_whole(), setup.old_workspace);
    setup.edit_code("edited before the first retry");
    kill_at_the_commit(home / "second", gates[1]);
    const std::string copy = json::parse(read_text(setup.root() / ".kestrovan" / "cloud-copy-attempt.json"))
                                 .value()
                                 .find("workspaceId")
                                 ->as_string();
    ASSERT_TRUE(test_support::eventually([&] {
        const auto workspace = sync.workspace(copy);
        return workspace && workspace->revisions.size() == 2;
    }));
    EXPECT_EQ(setup.expect_whole(), setup.old_workspace);
    setup.edit_code("edited before the second retry");

    auto last = start_cloud_driver(home / "last", setup.world.cloud);
    open_in(*last, setup.root());
    setup.send_keep_local(*last);
    EXPECT_EQ(outcome(*last, "keep"), "(ok)") << last->err();
    finish(*last);
    setup.expect_linked_to_one_copy(workspaces, 3);
}

TEST(CloudKeepLocalCrash, TwoDriversKeepingTheLocalProjectAtOnceMakeOneCopy)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    for (const bool edited_between : {false, true}) {
        SCOPED_TRACE(edited_between ? "edited between the two" : "the same files");
        test_support::TempDir home;
        ConflictSetup setup;
        auto& sync = setup.world.sync();
        const size_t workspaces = sync.workspace_count();
        const size_t commits = sync.count("POST", FakeSyncCloud::commit_path);
        sync.hold_commit();
        auto first = start_cloud_driver(home / "first", setup.world.cloud);
        open_in(*first, setup.root());
        setup.send_keep_local(*first);
        ASSERT_TRUE(sync.wait_for("POST", FakeSyncCloud::commit_path, commits + 1));
        if (edited_between) setup.edit_code("edited while the first commits");
        auto second = start_cloud_driver(home / "second", setup.world.cloud);
        open_in(*second, setup.root());
        setup.send_keep_local(*second);
        ASSERT_TRUE(sync.wait_for("POST", FakeSyncCloud::commit_path, commits + 2));
        sync.release();

        EXPECT_EQ(outcome(*first, "keep"), "(ok)") << first->err();
        EXPECT_EQ(outcome(*second, "keep"), "(ok)") << second->err();
        finish(*first);
        finish(*second);
        const std::string copy = setup.expect_whole();
        EXPECT_NE(copy, setup.old_workspace);
        EXPECT_EQ(sync.workspace_count(), workspaces + 1);
        EXPECT_EQ(sync.workspace(copy)->revisions.size(), edited_between ? 2u : 1u);
    }
}

TEST(CloudKeepLocalCrash, ASceneSavedFromASecondDriverWhileTheCopyIsCommittedStays)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    ConflictSetup setup;
    auto keeper = start_cloud_driver(home / "keeper", setup.world.cloud);
    open_in(*keeper, setup.root());
    const size_t commits = setup.world.sync().count("POST", FakeSyncCloud::commit_path);
    setup.world.sync().hold_commit();
    setup.send_keep_local(*keeper);
    ASSERT_TRUE(setup.world.sync().wait_for("POST", FakeSyncCloud::commit_path, commits + 1));

    auto second = start_cloud_driver(home / "second", setup.world.cloud);
    open_in(*second, setup.root());
    const std::string code
        = read_text(setup.root() / "code" / "intro.js") + "// saved by the second window\n";
    second->send("save", "save_scene_code", json::Object {{"sceneId", "intro"}, {"code", code}});
    ASSERT_EQ(outcome(*second, "save"), "(ok)") << second->err();
    setup.world.sync().release();

    EXPECT_EQ(outcome(*keeper, "keep"), "(ok)") << keeper->err();
    finish(*keeper);
    finish(*second);
    EXPECT_EQ(read_text(setup.root() / "code" / "intro.js"), code);
    EXPECT_NE(setup.expect_whole(), setup.old_workspace);
}

// ---- download the cloud copy ----------------------------------------------------------------

// A linked project whose copy published a head with a new asset while the project's name changed
// locally.
// `with_logo` false: the head's one asset is the new one, so that the download makes the same
// changes in the same order every time (two assets download side by side).
struct DownloadSetup {
    HistoryWorld world;
    std::string wave;
    std::map<std::string, std::string> open_files;

    explicit DownloadSetup(size_t wave_bytes = 600'000, bool with_logo = true)
        : world({"intro"},
            with_logo
                ? std::vector<std::pair<std::string, std::string>> {{"logo.svg", std::string(20'000, 'L')}}
                : std::vector<std::pair<std::string, std::string>> {})
        , wave(wave_bytes, 'W')
    {
        world.publish_from_copy([&] {
            HistoryWorld::append_comment(world.copy_root() / "code" / "intro.js", "published by the copy");
            world.import({{"wave.svg", wave}});
        });
        auto manifest = project::read_project_manifest(root() / "project.json").value();
        manifest.name = "Local edit";
        test_support::write_manifest(root(), manifest);
        (void)project::lock_project(root());
        open_files = tree_of(root());
    }
    fs::path root() const { return world.root(); }
    fs::path copy() const { return root().parent_path() / "project-cloud-copy"; }
    void send_download(InvokeFrontEnd& driver)
    {
        driver.send("copy", "cloud_download_cloud_copy",
            json::Object {{"operationId", std::string(operation_id)}, {"onProgress", "$channel"}});
    }
    // The open project is as it was; a copy folder, when there, is the whole head and opens.
    void expect_whole()
    {
        EXPECT_TRUE(tree_of(root()) == open_files) << "the open project changed";
        if (fs::exists(copy())) expect_copy_whole(copy());
    }
    void expect_copy_whole(const fs::path& folder)
    {
        auto loaded = project::load_project_from_root(folder);
        EXPECT_TRUE(loaded) << loaded.error();
        test_support::expect_listed_scenes_whole(folder);
        EXPECT_EQ(read_text(folder / "assets" / "wave.svg"), wave);
        EXPECT_EQ(
            read_text(folder / "code" / "intro.js"), read_text(world.copy_root() / "code" / "intro.js"));
    }
    // The copy folders beside the project ("project-cloud-copy", "project-cloud-copy-2", ...).
    std::vector<fs::path> copies() const
    {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(root().parent_path()))
            if (entry.path().filename().string().starts_with("project-cloud-copy"))
                out.push_back(entry.path());
        return out;
    }
    // The staging folders of downloads that never finished.
    std::vector<std::string> staged() const
    {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(root().parent_path()))
            if (entry.path().filename().string().find(".kestrovan-cloud-copy-") != std::string::npos)
                out.push_back(entry.path().filename().string());
        return out;
    }
};

TEST(CloudDownloadCopyCrash,
    ADriverKilledWhileDownloadingTheCloudCopyLeavesTheProjectAsItWasAndANewDriverFinishes)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    for (const bool halfway : {true, false}) {
        SCOPED_TRACE(halfway ? "killed halfway through the new asset" : "killed after the reply");
        test_support::TempDir home;
        DownloadSetup setup;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud);
            open_in(*driver, setup.root());
            if (halfway)
                setup.world.sync().script_storage(crypto::sha256_hex(setup.wave), {.hold_body = true});
            setup.send_download(*driver);
            if (halfway)
                ASSERT_TRUE(setup.world.sync().wait_for_held_body());
            else
                ASSERT_EQ(outcome(*driver, "copy"), "(ok)") << driver->err();
            kill_and_wait(*driver);
            setup.world.sync().release();
        }
        EXPECT_EQ(fs::exists(setup.copy()), !halfway);
        setup.expect_whole();
        if (!halfway) continue;

        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        setup.send_download(*next);
        EXPECT_EQ(outcome(*next, "copy"), "(ok)") << next->err();
        finish(*next);
        ASSERT_TRUE(fs::exists(setup.copy()));
        setup.expect_whole();
    }
}

// The download of the cloud copy as the crash harness drives it, on `file_system`, with `faults`.
void try_download_copy(
    test_support::FileSystem file_system, test_support::Faults faults, test_support::Share share = {})
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    // Each try starts from a conflict of its own; the head's one asset is small.
    std::unique_ptr<DownloadSetup> setup;
    test_support::CrashPoints points;
    points.start = [&](const fs::path& home, test_support::DriverEnv env) {
        return start_cloud_driver(home, setup->world.cloud, std::move(env));
    };
    points.prepare = [&](const fs::path&) {
        setup.reset();
        setup = std::make_unique<DownloadSetup>(3000, false);
    };
    points.before = [&](InvokeFrontEnd& driver, const fs::path&) { open_in(driver, setup->root()); };
    points.command = [&](InvokeFrontEnd& driver, const fs::path&) {
        driver.send("command", "cloud_download_cloud_copy",
            json::Object {{"operationId", std::string(operation_id)}, {"onProgress", "$channel"}});
    };
    points.check = [&](const fs::path& home, const std::optional<json::Value>& reply) {
        // The open project is as it was; a copy is there whole or not at all, as the reply says.
        setup->expect_whole();
        const auto copies = setup->copies();
        EXPECT_LE(copies.size(), 1u);
        if (test_support::reply_ok(reply)) {
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(reply->find("reply")->find("projectPath")->as_string(), copies[0].string());
        } else if (reply) {
            EXPECT_TRUE(copies.empty())
                << "a failed download left a copy: " << test_support::reply_text(reply);
        }

        // A new driver downloads again: one more whole copy, the earlier one kept, no staging left.
        auto next = points.start(home, {});
        open_in(*next, setup->root());
        next->send("retry", "cloud_download_cloud_copy",
            json::Object {{"operationId", std::string(operation_id)}, {"onProgress", "$channel"}});
        EXPECT_EQ(outcome(*next, "retry"), "(ok)") << next->err();
        finish(*next);
        setup->expect_whole();
        EXPECT_EQ(setup->copies().size(), copies.size() + 1);
        for (const auto& copy : setup->copies())
            setup->expect_copy_whole(copy);
        EXPECT_EQ(setup->staged(), std::vector<std::string> {});
    };
    test_support::run_on(points, file_system);
    test_support::try_faults(points, faults, share);
}

KESTROVAN_SWEEP_IN_PARTS(CloudDownloadCopyCrash,
    ADownloadKilledAtEachChangeOrFailingEachFlushLeavesNoHalfCopyAndARetryFinishes, copy_crash_parts)
{
    try_download_copy(test_support::FileSystem::Native, test_support::Faults::One, share());
}

KESTROVAN_SWEEP_IN_PARTS(CloudDownloadCopyCrashWithoutExchange,
    ADownloadKilledAtEachChangeOrFailingEachFlushLeavesNoHalfCopyAndARetryFinishes, copy_crash_parts)
{
    try_download_copy(test_support::FileSystem::NoExchangeOrLink, test_support::Faults::One, share());
}

// The download's second faults take longer than one ctest entry may: each part runs in a suite (an
// entry) of its own.
constexpr long download_parts = 24;

KESTROVAN_SWEEP_IN_PARTS(CloudDownloadCopySecondFault,
    ADownloadWithAKillInItsUndoOrItsRecoveringOpenOrAFullDiskLeavesNoHalfCopyAndARetryFinishes,
    download_parts)
{
    try_download_copy(test_support::FileSystem::Native, test_support::Faults::Two, share());
}

} // namespace
