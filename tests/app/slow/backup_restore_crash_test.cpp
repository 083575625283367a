// Restoring a local backup and unlinking a project in the built command driver, killed before each
// of their changes on disk (and once after the last), with each of their flushes failing, and
// restored while a second driver process changes the same project: the project opens afterwards,
// it is wholly one state or the other, the replaced state is kept, nothing a reply called done is
// lost, and a failure reply leaves the project as it was. The crash tries run on the native file
// system and on one without exchange or links, and again with a second fault on top of each.

#include "cloud/sync/sync_metadata.h"
#include "platform/files.h"
#include "platform/json/reader.h"
#include "project/load.h"
#include "support/crash_points.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/invoke_front_end.h"
#include "support/listed_scene_checks.h"
#include "support/lock_waiters.h"
#include "support/sample_project.h"
#include "support/stopped_process.h"
#include "support/temp_dir.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::InvokeFrontEnd;

constexpr std::string_view workspace = "0b7e2c1a-5d4f-4e3a-9c2b-1a2b3c4d5e6f";
constexpr const char* stop_variable = "KESTROVAN_TEST_STOP_BEFORE_CHANGE";

json::Value reply_of(InvokeFrontEnd& driver, const std::string& id)
{
    auto reply = driver.reply(id);
    return reply ? *reply : json::Value();
}

// The reply's value, or an empty text with the failure recorded.
json::Value must_reply(InvokeFrontEnd& driver, const std::string& id)
{
    const json::Value line = reply_of(driver, id);
    const json::Value* reply = line.find("reply");
    EXPECT_TRUE(reply) << id << ": " << json::to_compact(line) << driver.err();
    return reply ? *reply : json::Value();
}

std::string error_of(InvokeFrontEnd& driver, const std::string& id)
{
    const json::Value line = reply_of(driver, id);
    const json::Value* error = line.find("error");
    return error && error->is_string() ? error->as_string() : "(no error: " + json::to_compact(line) + ")";
}

using test_support::stopped;

std::vector<std::string> scene_ids(const fs::path& root)
{
    auto loaded = project::load_project_from_root(root);
    EXPECT_TRUE(loaded) << root << ": " << (loaded ? "" : loaded.error());
    std::vector<std::string> ids;
    if (loaded)
        for (const auto& scene : loaded->scenes)
            ids.push_back(scene.scene.id);
    return ids;
}

std::vector<fs::path> entries_named(const fs::path& folder, const std::string& pattern)
{
    std::vector<fs::path> found;
    std::error_code error;
    const std::regex match(pattern);
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (std::regex_match(entry->path().filename().string(), match)) found.push_back(entry->path());
    return found;
}

fs::path backups_of(const fs::path& root)
{
    return root / ".kestrovan" / "backups";
}

void open_restore_project(InvokeFrontEnd& driver, const fs::path& root)
{
    driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    must_reply(driver, "open");
}

// A project "current" in `home` with one scene of that id, holding a backup whose one scene is
// "older".
struct RestorePaths {
    fs::path home;
    fs::path root = home / "project";
    fs::path backup = backups_of(root) / "before-cloud-0123456789abcdef0123456789abcdef";

    void write() const
    {
        fs::create_directories(backup);
        test_support::write_sample_project(root, {test_support::sample_scene("current")});
        test_support::write_sample_project(backup, {test_support::sample_scene("older")});
    }

    // The hidden siblings a restore stages its folders in.
    std::vector<fs::path> staging() const { return entries_named(home, "\\.project\\.kestrovan-.*"); }

    // The "before-local-restore-…" folders of the project.
    std::vector<fs::path> kept() const
    {
        return entries_named(backups_of(root), "before-local-restore-[0-9a-f]{32}");
    }
};

struct RestoreWorld {
    test_support::TempDir home;
    RestorePaths paths {home.path()};
    const fs::path& root = paths.root;
    const fs::path& backup = paths.backup;

    RestoreWorld() { paths.write(); }
    std::vector<fs::path> staging() const { return paths.staging(); }
    std::vector<fs::path> kept_in(const fs::path&) const { return paths.kept(); }
};

void send_restore(InvokeFrontEnd& driver, const std::string& id, const fs::path& backup)
{
    driver.send(id, "cloud_restore_local_backup", json::Object {{"backupPath", backup.string()}});
}

// Where names cannot be exchanged, a kill between the two renames of a restore leaves no project at
// its path (no reply called that done): an open in a new driver puts the old one back.
void open_restored_if_missing(const test_support::CrashPoints& points, const fs::path& home,
    const fs::path& root, const std::optional<json::Value>& reply)
{
    if (fs::exists(root)) return;
    EXPECT_FALSE(test_support::reply_ok(reply)) << "a done restore left no project";
    auto opener = points.start(home, {});
    open_restore_project(*opener, root);
}

// The restore of the world's backup as the crash harness drives it.
test_support::CrashPoints restore_points()
{
    test_support::CrashPoints points;
    points.prepare = [](const fs::path& home) { RestorePaths {home}.write(); };
    points.before = [](InvokeFrontEnd& driver, const fs::path& home) {
        open_restore_project(driver, RestorePaths {home}.root);
    };
    points.command = [](InvokeFrontEnd& driver, const fs::path& home) {
        send_restore(driver, "command", RestorePaths {home}.backup);
    };
    return points;
}

} // namespace

#if defined(KESTROVAN_TEST_HOOKS)

// The restore as the crash harness drives it, on `file_system`, with its check: the project opens
// whole, in one state or the other as a reply says, and a new driver finishes or goes back.
void restore_crash_points(test_support::CrashPoints& points, test_support::FileSystem file_system)
{
    points = restore_points();
    points.check = [&points](const fs::path& home, const std::optional<json::Value>& reply) {
        const RestorePaths world {home};
        open_restored_if_missing(points, home, world.root, reply);
        // The project opens, wholly before or wholly after the swap; a reply says which.
        const auto ids = scene_ids(world.root);
        ASSERT_EQ(ids.size(), 1u);
        const bool swapped = ids.front() == "older";
        test_support::expect_listed_scenes_whole(world.root);
        if (test_support::reply_ok(reply)) {
            EXPECT_TRUE(swapped);
            const json::Value* kept = reply->find("reply")->find("displacedBackupPath");
            ASSERT_TRUE(kept);
            EXPECT_EQ(scene_ids(kept->as_string()), std::vector<std::string> {"current"});
        } else if (reply) {
            EXPECT_FALSE(swapped) << "a failed restore left the backup in place: "
                                  << test_support::reply_text(reply);
            EXPECT_TRUE(fs::is_directory(world.backup)) << test_support::reply_text(reply);
        }

        // The next process to open it puts the cut-short restore's folders in their places.
        auto driver = points.start(home, {});
        InvokeFrontEnd& next = *driver;
        open_restore_project(next, world.root);
        EXPECT_EQ(world.staging(), std::vector<fs::path> {});
        EXPECT_EQ(entries_named(backups_of(world.root), "\\.restoring-.*"), std::vector<fs::path> {});
        if (swapped) {
            // The replaced project is a backup of the restored one; the chosen backup was used up.
            const auto kept = world.kept();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(scene_ids(kept[0]), std::vector<std::string> {"current"});
            test_support::expect_listed_scenes_whole(kept[0]);
            send_restore(next, "again", world.backup);
            EXPECT_TRUE(error_of(next, "again").starts_with("Could not access the selected local backup: "));
            // Restoring the kept project goes back.
            send_restore(next, "back", kept[0]);
            must_reply(next, "back");
            EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"current"});
            ASSERT_EQ(world.kept().size(), 1u);
            EXPECT_EQ(scene_ids(world.kept()[0]), std::vector<std::string> {"older"});
            return;
        }
        // The backup is where it was, and the restore goes through now.
        ASSERT_TRUE(fs::is_directory(world.backup));
        EXPECT_EQ(scene_ids(world.backup), std::vector<std::string> {"older"});
        send_restore(next, "retry", world.backup);
        const json::Value retried = must_reply(next, "retry");
        EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"older"});
        const auto kept = world.kept();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(retried.find("displacedBackupPath")->as_string(), kept[0].string());
        EXPECT_EQ(scene_ids(kept[0]), std::vector<std::string> {"current"});
        EXPECT_EQ(world.staging(), std::vector<fs::path> {});
    };
    test_support::run_on(points, file_system);
}

TEST(BackupRestoreCrash, ARestoreKilledAtEachChangeOrFailingEachFlushLeavesOneWholeStateAndARetryFinishes)
{
    test_support::CrashPoints points;
    restore_crash_points(points, test_support::FileSystem::Native);
    test_support::try_every_crash_point(points);
}

TEST(BackupRestoreCrashWithoutExchange,
    ARestoreKilledAtEachChangeOrFailingEachFlushLeavesOneWholeStateAndARetryFinishes)
{
    test_support::CrashPoints points;
    restore_crash_points(points, test_support::FileSystem::NoExchangeOrLink);
    test_support::try_every_crash_point(points);
}

// Every try of the second faults flushes at each of its points, which a busy disk slows most: each
// part runs in a suite (a ctest entry) of its own.
constexpr long restore_parts = 6;

void try_restore_second_faults(test_support::Share share)
{
    test_support::CrashPoints points;
    restore_crash_points(points, test_support::FileSystem::Native);
    test_support::try_every_second_fault(points, share);
}

KESTROVAN_SWEEP_IN_PARTS(BackupRestoreSecondFault,
    ARestoreWithAKillInItsUndoOrItsRecoveringOpenOrAFullDiskLeavesOneWholeState, restore_parts)
{
    try_restore_second_faults(share());
}

TEST(BackupRestoreCrash, AKillAfterTheRestoreRepliedLosesNothingItReported)
{
    RestoreWorld world;
    {
        InvokeFrontEnd driver(KESTROVAN_INVOKE, world.home.path());
        open_restore_project(driver, world.root);
        send_restore(driver, "restore", world.backup);
        const json::Value reply = must_reply(driver, "restore");
        driver.kill_now();
        ASSERT_TRUE(driver.wait_exit());
        EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"older"});
        ASSERT_TRUE(reply.find("displacedBackupPath"));
        EXPECT_EQ(
            scene_ids(reply.find("displacedBackupPath")->as_string()), std::vector<std::string> {"current"});
    }
    EXPECT_EQ(world.staging(), std::vector<fs::path> {});
}

// A linked project in `home`: its receipt names the manifest's workspace id.
struct LinkedPaths {
    fs::path home;
    fs::path root = home / "project";

    void write() const
    {
        fs::create_directories(root);
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        EXPECT_TRUE(cloud::write_sync_metadata(root,
            {"kestrovan.sync.v1", std::string(workspace), "cloud-7", "rev-3", std::string(64, 'a'),
                "2025-03-01T10:15:30+00:00"}));
    }
    std::string receipt() const
    {
        return files::read_file(root / ".kestrovan" / "sync.json", test_support::max_read_bytes).value();
    }
    std::string workspace_id() const
    {
        return json::parse(files::read_file(root / "project.json", test_support::max_read_bytes).value())
            .value()
            .find("workspaceId")
            ->as_string();
    }
    std::vector<fs::path> archives() const
    {
        return entries_named(backups_of(root), "unlinked-sync-[0-9a-f]{32}\\.json");
    }
    bool linked() const { return fs::exists(root / ".kestrovan" / "sync.json"); }
};

// The unlink as the crash harness drives it, on `file_system`, with its check: the project opens
// linked as before or unlinked with its receipt kept, and a new driver finishes. `receipt` is the
// one every try starts from: the one the harness's first try writes.
void unlink_crash_points(
    test_support::CrashPoints& points, std::string& receipt, test_support::FileSystem file_system)
{
    points.prepare = [&receipt](const fs::path& home) {
        const LinkedPaths world {home};
        world.write();
        if (receipt.empty()) receipt = world.receipt();
        EXPECT_EQ(world.receipt(), receipt);
    };
    points.before = [](InvokeFrontEnd& driver, const fs::path& home) {
        open_restore_project(driver, LinkedPaths {home}.root);
    };
    points.command
        = [](InvokeFrontEnd& driver, const fs::path&) { driver.send("command", "cloud_unlink_project"); };
    points.check = [&points, &receipt](const fs::path& home, const std::optional<json::Value>& reply) {
        const LinkedPaths world {home};
        // The project opens; it is linked as before, or its receipt is kept in the backups folder.
        EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"intro"});
        test_support::expect_listed_scenes_whole(world.root);
        if (world.linked()) {
            EXPECT_EQ(world.receipt(), receipt);
            EXPECT_EQ(world.workspace_id(), workspace);
            EXPECT_EQ(world.archives(), std::vector<fs::path> {});
        } else {
            ASSERT_EQ(world.archives().size(), 1u);
            EXPECT_EQ(files::read_file(world.archives()[0], test_support::max_read_bytes).value(), receipt);
        }
        const bool finished = !world.linked() && world.workspace_id() != workspace;
        // Done means unlinked; a failure that says so leaves the link as it was.
        if (test_support::reply_ok(reply)) {
            EXPECT_TRUE(finished);
        } else if (reply) {
            EXPECT_TRUE(world.linked()) << test_support::reply_text(reply);
        }

        auto driver = points.start(home, {});
        InvokeFrontEnd& next = *driver;
        open_restore_project(next, world.root);
        next.send("retry", "cloud_unlink_project");
        if (finished) {
            EXPECT_EQ(error_of(next, "retry"), "This local project is not linked to Kestrovan Cloud.");
        } else {
            const json::Value retried = must_reply(next, "retry");
            ASSERT_EQ(world.archives().size(), 1u);
            EXPECT_EQ(retried.find("archivedSyncPath")->as_string(), world.archives()[0].string());
        }
        // Unlinked for good: no receipt, a new identity, the old receipt kept once.
        EXPECT_FALSE(world.linked());
        EXPECT_NE(world.workspace_id(), workspace);
        ASSERT_EQ(world.archives().size(), 1u);
        EXPECT_EQ(files::read_file(world.archives()[0], test_support::max_read_bytes).value(), receipt);
        EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"intro"});
    };
    test_support::run_on(points, file_system);
}

TEST(UnlinkCrash, AnUnlinkKilledAtEachChangeOrFailingEachFlushKeepsTheReceiptAndARetryFinishes)
{
    std::string receipt;
    test_support::CrashPoints points;
    unlink_crash_points(points, receipt, test_support::FileSystem::Native);
    test_support::try_every_crash_point(points);
}

TEST(UnlinkCrashWithoutExchange, AnUnlinkKilledAtEachChangeOrFailingEachFlushKeepsTheReceiptAndARetryFinishes)
{
    std::string receipt;
    test_support::CrashPoints points;
    unlink_crash_points(points, receipt, test_support::FileSystem::NoExchangeOrLink);
    test_support::try_every_crash_point(points);
}

TEST(UnlinkSecondFault, AnUnlinkWithAKillInItsUndoOrItsRecoveringOpenOrAFullDiskKeepsTheReceipt)
{
    std::string receipt;
    test_support::CrashPoints points;
    unlink_crash_points(points, receipt, test_support::FileSystem::Native);
    test_support::try_every_second_fault(points);
}

TEST(BackupRestoreSecondProcess, ScenesAnotherProcessAddsAroundARestoreAreInTheRestoredProjectOrItsBackup)
{
    // The restore's changes, counted once: the driver is frozen before the first (holding the
    // project's lock) and before the one after the swap (the restored folder now at the project's
    // path).
    const test_support::CrashSpan span = test_support::count_crash_points(restore_points());
    ASSERT_FALSE(HasFailure());
    long after_swap = 0;
    for (long change = span.changes_before; change < span.changes_before + span.changes; ++change)
        if (span.log.changes[static_cast<size_t>(change)].find(" exchange ") != std::string::npos)
            after_swap = change + 2;
    ASSERT_GT(after_swap, 0) << "the restore made no exchange";
    ASSERT_LE(after_swap, span.changes_before + span.changes) << "the exchange is the restore's last change";
    // The other driver's addition waits for the restore either way.
    for (const long stop : {span.changes_before + 1, after_swap}) {
        SCOPED_TRACE("frozen before change " + std::to_string(stop));
        RestoreWorld world;
        InvokeFrontEnd other(KESTROVAN_INVOKE, world.home.path());
        open_restore_project(other, world.root);
        other.send("early", "add_scene",
            json::Object {{"input", json::Object {{"name", "Early"}, {"durationFrames", 30}}}});
        must_reply(other, "early");

        InvokeFrontEnd restorer(KESTROVAN_INVOKE, world.home.path(), {{stop_variable, std::to_string(stop)}});
        open_restore_project(restorer, world.root);
        send_restore(restorer, "restore", world.backup);
        ASSERT_TRUE(stopped(restorer.pid())) << restorer.err();

        other.send("late", "add_scene",
            json::Object {{"input", json::Object {{"name", "Late"}, {"durationFrames", 30}}}});
        ASSERT_TRUE(test_support::eventually([&] { return test_support::waits_for_lock(other.pid()); }))
            << "the second process did not wait for the restore";
        ASSERT_EQ(::kill(restorer.pid(), SIGCONT), 0);
        const json::Value restored = must_reply(restorer, "restore");
        const json::Value late = must_reply(other, "late");

        // The addition made before the restore is in the replaced project, now a backup; the one
        // made after it is in the restored project, which opens whole.
        const auto kept = world.kept_in(world.root);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(restored.find("displacedBackupPath")->as_string(), kept[0].string());
        EXPECT_EQ(scene_ids(kept[0]), (std::vector<std::string> {"current", "early"}));
        EXPECT_EQ(scene_ids(world.root), (std::vector<std::string> {"older", "late"}));
        ASSERT_TRUE(late.find("manifest"));
        EXPECT_EQ(json::to_compact(*late.find("root")), json::to_compact(json::Value(world.root.string())));
        EXPECT_EQ(world.staging(), std::vector<fs::path> {});

        // A change to a scene only the replaced project has is refused with the reason.
        other.send("code", "save_scene_code",
            json::Object {{"sceneId", "current"}, {"code", test_support::sample_scene("current").code}});
        EXPECT_FALSE(error_of(other, "code").starts_with("(no error"));
        EXPECT_EQ(scene_ids(world.root), (std::vector<std::string> {"older", "late"}));
    }
}

#else

TEST(BackupRestoreCrash, NeedsTheTestHooks)
{
    GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
}

#endif
