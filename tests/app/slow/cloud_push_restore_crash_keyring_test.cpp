// The push, which rewrites the project's cloud link after its commit, and the restore of an older
// cloud revision followed by the pull that brings it into the folder, run in the built command
// driver signed in through the real Secret Service (this binary runs under
// platform/credentials/keyring/run_with_keyring.sh) against the fake cloud on 127.0.0.1. The driver is
// killed at seeded and at named moments; afterwards the project opens, its link names a revision
// the cloud has with the files' own content or the one it had before, everything a reply called
// done is there, and a new driver finishes. Second drivers save or unlink while either runs.

#include "cloud/sync/project_pull.h"
#include "cloud/sync/project_push.h"
#include "cloud/sync/sync_metadata.h"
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
#include "support/stopped_process.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::asset_bytes;
using test_support::FakeSyncCloud;
using test_support::finish;
using test_support::HistoryWorld;
using test_support::InvokeFrontEnd;
using test_support::kept_somewhere;
using test_support::kill_and_wait;
using test_support::open_in;
using test_support::outcome;
using test_support::read_text;
using test_support::reply_value;
using test_support::sign_in_drivers;
using test_support::start_cloud_driver;
using test_support::stopped;
using test_support::SyncWorld;
using test_support::tree_of;
using Files = std::map<std::string, std::string>;

// The sidecar as it stands: whole and readable whenever it is there.
std::optional<cloud::SyncMetadata> sidecar_of(const fs::path& root)
{
    auto sidecar = cloud::read_sync_metadata(root);
    EXPECT_TRUE(sidecar) << "the sidecar is torn: " << sidecar.error();
    return sidecar ? *sidecar : std::nullopt;
}

// The revision and snapshot hash the sidecar names; "(none)" without one.
std::pair<std::string, std::string> synced(const fs::path& root)
{
    const auto sidecar = sidecar_of(root);
    if (!sidecar) return {"(none)", "(none)"};
    return {sidecar->last_synced_revision_id, sidecar->last_synced_snapshot_hash};
}

std::string workspace_of(const fs::path& root)
{
    const auto manifest = project::read_project_manifest(root / "project.json");
    EXPECT_TRUE(manifest) << manifest.error();
    return manifest && manifest->workspace_id ? *manifest->workspace_id : std::string();
}

// A text member of the call's reply; empty when the call failed.
std::string reply_member(InvokeFrontEnd& driver, const std::string& id, std::string_view key)
{
    const json::Value reply = reply_value(driver, id);
    const json::Value* member = reply.is_object() ? reply.find(key) : nullptr;
    return member && member->is_string() ? member->as_string() : std::string();
}

void expect_opens(const fs::path& root)
{
    auto loaded = project::load_project_from_root(root);
    EXPECT_TRUE(loaded) << loaded.error();
}

// The preflight, then the push of what it approved, in `driver`; the push's outcome.
std::string preflight_and_push(InvokeFrontEnd& driver, const std::string& id = "push")
{
    driver.send("preflight-" + id, "cloud_project_preflight");
    const json::Value preflight = reply_value(driver, "preflight-" + id);
    if (!preflight.find("snapshotHash")) return "(no preflight) " + outcome(driver, "preflight-" + id);
    driver.send(id, "cloud_push_project",
        json::Object {{"operationId", std::string(test_support::push_operation_id)},
            {"expectedSnapshotHash", preflight.find("snapshotHash")->as_string()},
            {"onProgress", "$channel"}});
    return outcome(driver, id);
}

void send_pull(InvokeFrontEnd& driver)
{
    driver.send("pull", "cloud_pull_project",
        json::Object {
            {"operationId", std::string(test_support::pull_operation_id)}, {"onProgress", "$channel"}});
}

struct Changes {
    bool local = true;
    bool cloud = true;
    bool conflict = true;
    friend bool operator==(const Changes&, const Changes&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Changes& c)
    {
        return out << "local " << c.local << ", cloud " << c.cloud << ", conflict " << c.conflict;
    }
};

// The changes the driver's status reports for the open project.
Changes changes(InvokeFrontEnd& driver)
{
    // A driver's replies are found by call id: each status call gets its own.
    static int calls = 0;
    const std::string id = "status-" + std::to_string(++calls);
    driver.send(id, "cloud_workspace_status");
    const json::Value status = reply_value(driver, id);
    EXPECT_TRUE(status.is_object()) << outcome(driver, id) << driver.err();
    if (!status.is_object()) return {};
    return {status.find("localHasChanges")->as_bool(), status.find("cloudHasChanges")->as_bool(),
        status.find("conflict")->as_bool()};
}

constexpr Changes in_sync {false, false, false};

// ---- push -----------------------------------------------------------------------------------

// A linked project with local edits since its last push: a scene's code and two new assets, so
// that the push uploads before it commits.
struct PushSetup {
    SyncWorld world {{"intro", "chart"}, {{"logo.svg", asset_bytes(20'000, 'L')}}};
    std::string base;
    std::string old_sidecar;
    std::string hash;
    Files files;

    PushSetup()
    {
        auto linked = world.push_now();
        EXPECT_TRUE(linked.reply) << linked.reply.error();
        base = linked.reply->find("revisionId")->as_string();
        old_sidecar = *world.sidecar_text();
        HistoryWorld::append_comment(root() / "code" / "intro.js", "edited before the push");
        world.import({{"wave.svg", asset_bytes(300'000, 'W')}, {"grid.svg", asset_bytes(200'000, 'G')}});
        (void)project::lock_project(root());
        hash = world.preflight_hash();
        files = tree_of(root(), {".kestrovan"});
    }

    fs::path root() const { return world.root(); }
    size_t requests_so_far() { return world.sync().requests().size(); }
    std::vector<FakeSyncCloud::Revision> revisions()
    {
        return world.sync().workspace(world.workspace_id())->revisions;
    }
    void send_push(InvokeFrontEnd& driver, const std::string& id = "push")
    {
        driver.send(id, "cloud_push_project",
            json::Object {{"operationId", std::string(test_support::push_operation_id)},
                {"expectedSnapshotHash", hash}, {"onProgress", "$channel"}});
    }

    // The folder's files are as they were, the project opens, and the sidecar is whole: the old one,
    // or one naming a revision of the cloud whose content is the folder's.
    void expect_whole()
    {
        EXPECT_TRUE(tree_of(root(), {".kestrovan"}) == files) << "the push changed the project's files";
        expect_opens(root());
        const auto sidecar = sidecar_of(root());
        ASSERT_TRUE(sidecar) << "the sidecar is gone";
        if (read_text(root() / ".kestrovan" / "sync.json") == old_sidecar) return;
        EXPECT_EQ(sidecar->last_synced_snapshot_hash, hash);
        bool known = false;
        for (const auto& revision : revisions())
            known |= revision.id == sidecar->last_synced_revision_id && revision.snapshot_hash == hash;
        EXPECT_TRUE(known) << "the sidecar names a revision the cloud lacks";
    }
};

enum class PushMoment { HeldRequest, DuringTheUploads, CommitReached, AfterTheReply };

struct PushKill {
    PushMoment moment;
    size_t request = 0; // HeldRequest: the push's request number, 1 for the preflight
    bool committed = false; // whether the cloud holds the pushed version afterwards
    std::string label;
};

TEST(CloudPushCrash, ADriverKilledDuringAPushLeavesAWholeLinkAndANewDriverFinishesThePush)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();

    // Seeded, so a failing moment can be run again: one of the preflight, the upload grants and the
    // two uploads.
    std::mt19937 random(20261217);
    const size_t request = std::uniform_int_distribution<size_t>(1, 4)(random);
    const std::vector<PushKill> kills {
        {PushMoment::HeldRequest, 1, false, "at the preflight"},
        {PushMoment::HeldRequest, request, false, "at request " + std::to_string(request)},
        {PushMoment::DuringTheUploads, 0, false, "while the assets upload"},
        {PushMoment::CommitReached, 0, true, "as the commit reaches the cloud"},
        {PushMoment::AfterTheReply, 0, true, "after the reply"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE("killed " + kill.label);
        test_support::TempDir home;
        PushSetup setup;
        std::string replied;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud);
            open_in(*driver, setup.root());
            switch (kill.moment) {
            case PushMoment::HeldRequest:
                setup.world.sync().hold_request(setup.requests_so_far() + kill.request);
                setup.send_push(*driver);
                ASSERT_TRUE(setup.world.sync().wait_for_held_request());
                break;
            case PushMoment::DuringTheUploads:
                setup.world.sync().script_storage(
                    crypto::sha256_hex(asset_bytes(300'000, 'W')), {.hold = true});
                setup.send_push(*driver);
                ASSERT_TRUE(setup.world.sync().wait_for("PUT", FakeSyncCloud::storage_prefix, 1));
                break;
            case PushMoment::CommitReached:
                setup.world.sync().hold_commit();
                setup.send_push(*driver);
                ASSERT_TRUE(setup.world.sync().wait_for("POST", FakeSyncCloud::commit_path, 2));
                break;
            case PushMoment::AfterTheReply:
                setup.send_push(*driver);
                ASSERT_EQ(outcome(*driver, "push"), "(ok)") << driver->err();
                replied = reply_member(*driver, "push", "revisionId");
                break;
            }
            kill_and_wait(*driver);
            // A commit that reached the cloud is applied there although nobody reads its reply.
            setup.world.sync().let_go();
            setup.world.sync().release();
        }
        if (kill.committed) {
            ASSERT_TRUE(test_support::eventually([&] { return setup.revisions().size() == 2; }));
        }
        const auto revisions = setup.revisions();
        EXPECT_EQ(revisions.size(), kill.committed ? 2u : 1u);
        EXPECT_EQ(
            revisions.back().snapshot_hash, kill.committed ? setup.hash : revisions.front().snapshot_hash);
        setup.expect_whole();
        if (!replied.empty()) {
            EXPECT_EQ(synced(setup.root()).first, replied);
            EXPECT_EQ(revisions.back().id, replied);
        }

        // A head that holds the folder's files is no conflict, whatever the sidecar names.
        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        const Changes before = changes(*next);
        EXPECT_FALSE(before.conflict) << before;
        EXPECT_EQ(before.local, replied.empty());

        // A new driver pushes again (or, once, pulls): the project ends linked to a head that
        // holds its files, with nothing left to sync and no second revision for a version the
        // cloud already had.
        std::string synced_to;
        if (kill.moment == PushMoment::CommitReached) {
            send_pull(*next);
            EXPECT_EQ(outcome(*next, "pull"), std::string(cloud::already_matches_text)) << next->err();
            synced_to = setup.revisions().back().id;
        } else {
            EXPECT_EQ(preflight_and_push(*next), "(ok)") << next->err();
            synced_to = reply_member(*next, "push", "revisionId");
        }
        EXPECT_EQ(changes(*next), in_sync);
        finish(*next);
        setup.expect_whole();
        EXPECT_EQ(synced(setup.root()).first, synced_to);
        EXPECT_EQ(setup.revisions().back().id, synced_to);
        // Only a push that had already reported its revision leaves the retry a new one to publish.
        EXPECT_EQ(setup.revisions().size(), replied.empty() ? 2u : 3u);
    }
}

// The push, on `file_system` with `faults`, killed at each change it makes once committed (its link write)
// and with each of its flushes failing: the link is whole, the old one or one naming the committed revision
// as a reply said, and a new driver pushes again to a head that holds the folder's files.
void try_push(test_support::FileSystem file_system, test_support::Faults faults)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    std::unique_ptr<PushSetup> setup;
    test_support::CrashPoints points;
    points.start = [&](const fs::path& home, test_support::DriverEnv env) {
        return start_cloud_driver(home, setup->world.cloud, std::move(env));
    };
    points.prepare = [&](const fs::path&) {
        setup.reset();
        setup = std::make_unique<PushSetup>();
    };
    points.before = [&](InvokeFrontEnd& driver, const fs::path&) { open_in(driver, setup->root()); };
    points.command = [&](InvokeFrontEnd& driver, const fs::path&) { setup->send_push(driver, "command"); };
    points.check = [&](const fs::path& home, const std::optional<json::Value>& reply) {
        setup->expect_whole();
        test_support::expect_listed_scenes_whole(setup->root());
        // The commit reached the cloud before the link is written, whatever became of the driver.
        const auto revisions = setup->revisions();
        ASSERT_EQ(revisions.size(), 2u);
        EXPECT_EQ(revisions.back().snapshot_hash, setup->hash);
        const bool old_link = read_text(setup->root() / ".kestrovan" / "sync.json") == setup->old_sidecar;
        if (test_support::reply_ok(reply)) {
            EXPECT_EQ(synced(setup->root()).first, reply->find("reply")->find("revisionId")->as_string());
        } else if (reply) {
            EXPECT_TRUE(old_link) << "a failed push left its link: " << test_support::reply_text(reply);
        }

        // A head that holds the folder's files is no conflict, whatever the link names; a new
        // driver pushes again and ends linked to the head, with nothing left to sync and no
        // second revision for a version the cloud already had.
        auto next = points.start(home, {});
        open_in(*next, setup->root());
        const Changes before = changes(*next);
        EXPECT_FALSE(before.conflict) << before;
        EXPECT_EQ(before.local, old_link);
        EXPECT_EQ(preflight_and_push(*next), "(ok)") << next->err();
        const std::string synced_to = reply_member(*next, "push", "revisionId");
        EXPECT_EQ(changes(*next), in_sync);
        finish(*next);
        setup->expect_whole();
        EXPECT_EQ(synced(setup->root()).first, synced_to);
        EXPECT_EQ(setup->revisions().back().id, synced_to);
        EXPECT_EQ(setup->revisions().size(), old_link ? 2u : 3u);
    };
    test_support::run_on(points, file_system);
    test_support::try_faults(points, faults);
}

TEST(CloudPushCrash, APushKilledAtEachChangeOrFailingEachFlushLeavesAWholeLinkAndANewDriverFinishes)
{
    try_push(test_support::FileSystem::Native, test_support::Faults::One);
}

TEST(CloudPushCrashWithoutExchange,
    APushKilledAtEachChangeOrFailingEachFlushLeavesAWholeLinkAndANewDriverFinishes)
{
    try_push(test_support::FileSystem::NoExchangeOrLink, test_support::Faults::One);
}

TEST(CloudPushSecondFault, APushWithAKillInItsUndoOrItsRecoveringOpenOrAFullDiskLeavesAWholeLink)
{
    try_push(test_support::FileSystem::Native, test_support::Faults::Two);
}

TEST(CloudPushCrash, ASaveFromASecondDriverDuringTheUploadStaysAndIsLeftToPushNext)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    PushSetup setup;
    setup.world.sync().script_storage(crypto::sha256_hex(asset_bytes(300'000, 'W')), {.hold = true});

    // The link made by the setup uploaded already: the save must wait for an upload of this push,
    // which comes only after the push approved what it publishes.
    size_t uploads_before = 0;
    for (const auto& request : setup.world.sync().requests())
        uploads_before += request.method == "PUT" && request.path.starts_with(FakeSyncCloud::storage_prefix);
    auto pusher = start_cloud_driver(home / "pusher", setup.world.cloud);
    open_in(*pusher, setup.root());
    setup.send_push(*pusher);
    ASSERT_TRUE(setup.world.sync().wait_for("PUT", FakeSyncCloud::storage_prefix, uploads_before + 1));

    auto saver = start_cloud_driver(home / "saver", setup.world.cloud);
    open_in(*saver, setup.root());
    const fs::path chart = setup.root() / "code" / "chart.js";
    const std::string saved = read_text(chart) + "// saved by the second window\n";
    saver->send("save", "save_scene_code", json::Object {{"sceneId", "chart"}, {"code", saved}});
    ASSERT_EQ(outcome(*saver, "save"), "(ok)") << saver->err();
    setup.world.sync().release();

    ASSERT_EQ(outcome(*pusher, "push"), "(ok)") << pusher->err();
    finish(*pusher);
    // The push published what it had approved; the save is in the folder and counts as a local change.
    EXPECT_EQ(read_text(chart), saved);
    expect_opens(setup.root());
    EXPECT_EQ(synced(setup.root()).second, setup.hash);
    EXPECT_EQ(changes(*saver), (Changes {true, false, false}));

    EXPECT_EQ(preflight_and_push(*saver, "push-again"), "(ok)") << saver->err();
    finish(*saver);
    const auto head = setup.revisions().back();
    bool has_save = false;
    for (const json::Value& scene : head.snapshot.find("scenes")->as_array())
        has_save |= scene.find("code")->as_string() == saved;
    EXPECT_TRUE(has_save) << "the saved code is not in the pushed revision";
    EXPECT_EQ(synced(setup.root()).first, head.id);
}

TEST(CloudPushCrash, TwoDriversPushingTheSameFolderAtOnceBothEndLinkedToTheOneRevisionAdded)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    PushSetup setup;
    // Both commits wait until both have reached the cloud; the one applied second finds the head
    // moved on to the very snapshot it carries.
    setup.world.sync().hold_commit();
    auto first = start_cloud_driver(home / "first", setup.world.cloud);
    auto second = start_cloud_driver(home / "second", setup.world.cloud);
    open_in(*first, setup.root());
    open_in(*second, setup.root());
    setup.send_push(*first);
    setup.send_push(*second);
    ASSERT_TRUE(setup.world.sync().wait_for("POST", FakeSyncCloud::commit_path, 3));
    setup.world.sync().release();

    EXPECT_EQ(outcome(*first, "push"), "(ok)") << first->err();
    EXPECT_EQ(outcome(*second, "push"), "(ok)") << second->err();
    const auto revisions = setup.revisions();
    ASSERT_EQ(revisions.size(), 2u);
    EXPECT_EQ(reply_member(*first, "push", "revisionId"), revisions.back().id);
    EXPECT_EQ(reply_member(*second, "push", "revisionId"), revisions.back().id);
    EXPECT_EQ(changes(*second), in_sync);
    finish(*first);
    finish(*second);
    setup.expect_whole();
    EXPECT_EQ(synced(setup.root()).first, revisions.back().id);
}

TEST(CloudPushCrash, AnUnlinkFromASecondDriverDuringThePushLeavesTheFolderUnlinked)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    PushSetup setup;
    const std::string linked_workspace = setup.world.workspace_id();
    setup.world.sync().hold_commit();

    auto pusher = start_cloud_driver(home / "pusher", setup.world.cloud);
    open_in(*pusher, setup.root());
    setup.send_push(*pusher);
    ASSERT_TRUE(setup.world.sync().wait_for("POST", FakeSyncCloud::commit_path, 2));

    auto unlinker = start_cloud_driver(home / "unlinker", setup.world.cloud);
    open_in(*unlinker, setup.root());
    unlinker->send("unlink", "cloud_unlink_project");
    ASSERT_EQ(outcome(*unlinker, "unlink"), "(ok)") << unlinker->err();
    finish(*unlinker);
    const std::string detached = workspace_of(setup.root());
    ASSERT_NE(detached, linked_workspace);
    setup.world.sync().release();

    // The commit went through, but the link it would write back belongs to the old identity.
    EXPECT_EQ(outcome(*pusher, "push"), std::string(cloud::unlinked_during_push_text)) << pusher->err();
    finish(*pusher);
    EXPECT_EQ(workspace_of(setup.root()), detached);
    EXPECT_FALSE(sidecar_of(setup.root())) << "a link to the old workspace beside the new identity";
    expect_opens(setup.root());
}

// ---- restoring a cloud revision, then pulling it --------------------------------------------

// A linked project pushed twice: the first revision holds the intro scene before its edit and
// without the wave asset, the second (the head, which the folder matches) with both.
struct RestoreSetup {
    HistoryWorld world {{"intro", "chart"}, {{"logo.svg", asset_bytes(40'000, 'L')}}};
    std::string first;
    Files first_files;
    Files head_files;
    std::string old_sidecar;

    RestoreSetup()
    {
        first = world.sync().workspace(world.workspace())->revisions.back().id;
        first_files = tree_of(root(), {".kestrovan"});
        HistoryWorld::append_comment(root() / "code" / "intro.js", "edited after the first push");
        world.import({{"wave.svg", asset_bytes(300'000, 'W')}});
        auto pushed = world.push_now();
        EXPECT_TRUE(pushed.reply) << pushed.reply.error();
        (void)project::lock_project(root());
        head_files = tree_of(root(), {".kestrovan"});
        old_sidecar = *world.sidecar_text();
    }

    fs::path root() const { return world.root(); }
    size_t requests_so_far() { return world.sync().requests().size(); }
    std::vector<FakeSyncCloud::Revision> revisions()
    {
        return world.sync().workspace(world.workspace())->revisions;
    }
    void send_restore(InvokeFrontEnd& driver)
    {
        driver.send("restore", "cloud_restore_revision", json::Object {{"selectedRevisionId", first}});
    }
    // Whether the cloud's head is a restore of the first revision.
    bool restored()
    {
        const auto head = revisions().back();
        return head.restored_from == first && head.snapshot_hash == revisions().front().snapshot_hash;
    }
};

enum class RestoreMoment { HeldRequest, AfterTheRestore, AfterThePull };

struct RestoreKill {
    RestoreMoment moment;
    size_t request = 0; // HeldRequest: 1 to 3 the restore's, from 4 the pull's that follows it
    std::string label;
};

TEST(CloudRestoreCrash, ADriverKilledWhileRestoringARevisionLeavesTheFolderWholeAndANewDriverBringsItIn)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();

    // Each of the restore's three requests (head look-up, publish, listing), and one of the pull's
    // that follows (head look-up, revision fetch, download grants), seeded so a failing moment can
    // be run again.
    std::mt19937 random(20261218);
    const size_t request = std::uniform_int_distribution<size_t>(4, 6)(random);
    const std::vector<RestoreKill> kills {
        {RestoreMoment::HeldRequest, 1, "at the head look-up"},
        {RestoreMoment::HeldRequest, 2, "as the restore reaches the cloud"},
        {RestoreMoment::HeldRequest, 3, "at the listing after the restore"},
        {RestoreMoment::HeldRequest, request, "at request " + std::to_string(request) + ", the pull's"},
        {RestoreMoment::AfterTheRestore, 0, "after the restore's reply"},
        {RestoreMoment::AfterThePull, 0, "after the pull's reply"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE("killed " + kill.label);
        test_support::TempDir home;
        RestoreSetup setup;
        std::string restored_id;
        bool pulled = false;
        {
            auto driver = start_cloud_driver(home / "first", setup.world.cloud);
            open_in(*driver, setup.root());
            if (kill.moment == RestoreMoment::HeldRequest)
                setup.world.sync().hold_request(setup.requests_so_far() + kill.request);
            setup.send_restore(*driver);
            if (kill.moment != RestoreMoment::HeldRequest || kill.request > 3) {
                ASSERT_EQ(outcome(*driver, "restore"), "(ok)") << driver->err();
                restored_id = reply_member(*driver, "restore", "revisionId");
            }
            if (kill.moment == RestoreMoment::AfterThePull || (kill.request > 3)) send_pull(*driver);
            if (kill.moment == RestoreMoment::HeldRequest) {
                ASSERT_TRUE(setup.world.sync().wait_for_held_request());
            }
            if (kill.moment == RestoreMoment::AfterThePull) {
                ASSERT_EQ(outcome(*driver, "pull"), "(ok)") << driver->err();
                pulled = true;
            }
            kill_and_wait(*driver);
            setup.world.sync().let_go();
            setup.world.sync().release();
        }
        // A restore that reached the cloud is applied there although nobody reads its reply.
        if (kill.moment == RestoreMoment::HeldRequest && kill.request == 2) {
            ASSERT_TRUE(test_support::eventually([&] { return setup.revisions().size() == 3; }));
        }

        // The folder holds the head it had, or (once a pull said so) the restored files; the old
        // files are then kept in a backup. Its link is whole and names what it holds.
        const auto sidecar = sidecar_of(setup.root());
        ASSERT_TRUE(sidecar);
        expect_opens(setup.root());
        const Files now = tree_of(setup.root(), {".kestrovan"});
        if (pulled) {
            EXPECT_TRUE(now == setup.first_files) << "the pull did not leave the restored files";
            EXPECT_TRUE(kept_somewhere(setup.root(), setup.head_files));
            EXPECT_EQ(sidecar->last_synced_revision_id, restored_id);
        } else {
            EXPECT_TRUE(now == setup.head_files) << "the folder changed before a pull finished";
            EXPECT_EQ(read_text(setup.root() / ".kestrovan" / "sync.json"), setup.old_sidecar);
        }
        // The cloud holds one restore at most; one that a reply reported is its head.
        EXPECT_LE(setup.revisions().size(), 3u);
        if (setup.revisions().size() == 3) {
            EXPECT_TRUE(setup.restored());
        }
        if (!restored_id.empty()) {
            EXPECT_EQ(setup.revisions().back().id, restored_id);
        }

        // A new driver restores when the cloud has no restore yet, then pulls the restored head.
        auto next = start_cloud_driver(home / "next", setup.world.cloud);
        open_in(*next, setup.root());
        if (setup.revisions().size() == 2) {
            setup.send_restore(*next);
            EXPECT_EQ(outcome(*next, "restore"), "(ok)") << next->err();
        }
        send_pull(*next);
        const std::string retried = outcome(*next, "pull");
        EXPECT_EQ(retried, pulled ? std::string(cloud::already_matches_text) : "(ok)") << next->err();
        finish(*next);
        EXPECT_EQ(setup.revisions().size(), 3u);
        EXPECT_TRUE(setup.restored());
        EXPECT_TRUE(tree_of(setup.root(), {".kestrovan"}) == setup.first_files);
        EXPECT_TRUE(kept_somewhere(setup.root(), setup.head_files)) << "the replaced files are nowhere";
        EXPECT_EQ(synced(setup.root()).first, setup.revisions().back().id);
        expect_opens(setup.root());
    }
}

TEST(CloudRestoreCrash, ASaveFromASecondDriverDuringARestoreStaysAndThePullThatFollowsIsRefused)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    sign_in_drivers();
    test_support::TempDir home;
    RestoreSetup setup;
    setup.world.sync().hold_request(setup.requests_so_far() + 2);

    auto restorer = start_cloud_driver(home / "restorer", setup.world.cloud);
    open_in(*restorer, setup.root());
    setup.send_restore(*restorer);
    ASSERT_TRUE(setup.world.sync().wait_for_held_request());

    auto saver = start_cloud_driver(home / "saver", setup.world.cloud);
    open_in(*saver, setup.root());
    const fs::path chart = setup.root() / "code" / "chart.js";
    const std::string saved = read_text(chart) + "// saved by the second window\n";
    saver->send("save", "save_scene_code", json::Object {{"sceneId", "chart"}, {"code", saved}});
    ASSERT_EQ(outcome(*saver, "save"), "(ok)") << saver->err();
    finish(*saver);
    setup.world.sync().let_go();

    // The restore only moves the cloud's head; the pull that would bring it in finds both sides
    // changed and leaves the folder with the save.
    ASSERT_EQ(outcome(*restorer, "restore"), "(ok)") << restorer->err();
    EXPECT_TRUE(setup.restored());
    send_pull(*restorer);
    EXPECT_EQ(outcome(*restorer, "pull"), std::string(cloud::both_changed_text));
    finish(*restorer);
    EXPECT_EQ(read_text(chart), saved);
    EXPECT_EQ(read_text(setup.root() / "code" / "intro.js"), setup.head_files.at("code/intro.js"));
    EXPECT_EQ(read_text(setup.root() / ".kestrovan" / "sync.json"), setup.old_sidecar);
    EXPECT_FALSE(fs::exists(setup.root() / ".kestrovan" / "backups"));
    EXPECT_TRUE(test_support::leftovers(setup.root()).empty());
    expect_opens(setup.root());
}

} // namespace
