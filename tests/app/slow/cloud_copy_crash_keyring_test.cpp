// Keeping the local project as a separate cloud copy, run in the built command driver signed in
// through the real Secret Service (this binary runs under platform/credentials/keyring/run_with_keyring.sh)
// against the fake cloud on 127.0.0.1. The driver is killed while the new workspace is committed
// and once it is, before the project is pointed at it; afterwards the project opens with its own
// files, its local edit kept, and a new driver finishes. A scene saved from a second driver while
// the copy is committed stays. Downloading the cloud copy into a sibling folder, killed halfway,
// leaves the open project as it was and no half copy under the copy's name.

#include "platform/crypto.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "support/cloud_drivers.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/history_world.h"
#include "support/lock_waiters.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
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

json::Value manifest_of(const fs::path& root)
{
    return json::parse(read_text(root / "project.json")).value();
}

// A linked project whose local files and cloud head both moved since the last sync, on a cloud that
// names the revisions it commits itself.
struct ConflictSetup {
    HistoryWorld world;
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
    void send_keep_local(InvokeFrontEnd& driver)
    {
        driver.send("keep", "cloud_keep_local_as_cloud_copy",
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

TEST(CloudKeepLocalCrash, ADriverKilledAfterEachRenameThatLinksTheCopyLeavesARetryThatAnswersForIt)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    // The changes of a driver that keeps the local project, once committed: "project.json" (1), the
    // sidecar (2), the attempt record's removal (3). Frozen before change `stop`, it is killed just
    // after the rename before it.
    struct Kill {
        int stop;
        bool edit_before_retry;
        std::string label;
    };
    const std::vector<Kill> kills {
        {2, false, "after the manifest's rename"},
        {2, true, "after the manifest's rename, and edited before the retry"},
        {3, false, "after the sidecar's rename"},
        {3, true, "after the sidecar's rename, and edited before the retry"},
    };
    for (const auto& [stop, edit_before_retry, label] : kills) {
        SCOPED_TRACE("killed " + label);
        test_support::TempDir home;
        ConflictSetup setup;
        const size_t workspaces = setup.world.sync().workspace_count();
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud, stop);
            open_in(*driver, setup.root());
            setup.send_keep_local(*driver);
            ASSERT_TRUE(test_support::stopped(driver->pid())) << driver->err();
            kill_and_wait(*driver);
        }
        const std::string copy = manifest_of(setup.root()).find("workspaceId")->as_string();
        ASSERT_NE(copy, setup.old_workspace);
        const auto sidecar = json::parse(read_text(setup.root() / ".kestrovan" / "sync.json")).value();
        EXPECT_EQ(sidecar.find("workspaceId")->as_string(), stop == 2 ? setup.old_workspace : copy);
        ASSERT_TRUE(fs::exists(setup.root() / ".kestrovan" / "cloud-copy-attempt.json"));
        if (edit_before_retry) setup.edit_code("edited before the retry");
        const std::string code = read_text(setup.root() / "code" / "intro.js");

        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        setup.send_keep_local(*next);
        EXPECT_EQ(outcome(*next, "keep"), "(ok)") << next->err();
        finish(*next);
        // An edit made before the link is committed on top of the copy; one made after it stays a
        // local change of the linked project.
        setup.expect_linked_to_one_copy(workspaces, stop == 2 && edit_before_retry ? 2u : 1u);
        EXPECT_EQ(manifest_of(setup.root()).find("workspaceId")->as_string(), copy);
        EXPECT_EQ(read_text(setup.root() / "code" / "intro.js"), code);
    }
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
struct DownloadSetup {
    HistoryWorld world {{"intro"}, {{"logo.svg", std::string(20'000, 'L')}}};
    std::string wave = std::string(600'000, 'W');
    std::map<std::string, std::string> open_files;

    DownloadSetup()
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
        if (!fs::exists(copy())) return;
        auto loaded = project::load_project_from_root(copy());
        EXPECT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(read_text(copy() / "assets" / "wave.svg"), wave);
        EXPECT_EQ(
            read_text(copy() / "code" / "intro.js"), read_text(world.copy_root() / "code" / "intro.js"));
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

} // namespace
