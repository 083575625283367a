// Restoring a local backup and unlinking a project in the built command driver, killed between any
// two of their folder changes (the test build freezes the driver there on request), and restored
// while a second driver process changes the same project: the project opens afterwards, it is
// wholly one state or the other, the replaced state is kept, and nothing a reply called done is
// lost.

#include "cloud/sync/sync_metadata.h"
#include "platform/files.h"
#include "platform/json/reader.h"
#include "project/load.h"
#include "support/eventually.h"
#include "support/invoke_front_end.h"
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

// A project "current" with one scene of that id, holding a backup whose one scene is "older".
struct RestoreWorld {
    test_support::TempDir home;
    fs::path root = home / "project";
    fs::path backup = backups_of(root) / "before-cloud-0123456789abcdef0123456789abcdef";

    RestoreWorld()
    {
        fs::create_directories(backup);
        test_support::write_sample_project(root, {test_support::sample_scene("current")});
        test_support::write_sample_project(backup, {test_support::sample_scene("older")});
    }

    // The hidden siblings a restore stages its folders in.
    std::vector<fs::path> staging() const { return entries_named(home.path(), "\\.project\\.kestrovan-.*"); }

    // The "before-local-restore-…" folders of `project`.
    std::vector<fs::path> kept_in(const fs::path& project) const
    {
        return entries_named(backups_of(project), "before-local-restore-[0-9a-f]{32}");
    }
};

void open_restore_project(InvokeFrontEnd& driver, const fs::path& root)
{
    driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    must_reply(driver, "open");
}

// The driver restores the world's backup and is frozen before its `stop`th folder change, then killed.
void kill_restore_before_change(RestoreWorld& world, int stop)
{
    InvokeFrontEnd driver(KESTROVAN_INVOKE, world.home.path(), {{stop_variable, std::to_string(stop)}});
    open_restore_project(driver, world.root);
    driver.send(
        "restore", "cloud_restore_local_backup", json::Object {{"backupPath", world.backup.string()}});
    ASSERT_TRUE(stopped(driver.pid())) << "the driver never reached change " << stop << driver.err();
    driver.kill_now();
    ASSERT_TRUE(driver.wait_exit());
    EXPECT_FALSE(driver.reply("restore", std::chrono::seconds(0)));
}

} // namespace

#if defined(KESTROVAN_TEST_HOOKS)

TEST(BackupRestoreCrash, AKillBetweenAnyTwoFolderChangesLeavesOneWholeStateAndARetryFinishesTheRestore)
{
    // {change the driver is killed before, whether the project was already swapped then}
    const std::pair<int, bool> moments[] = {{1, false}, {2, false}, {3, true}};
    for (const auto& [stop, swapped] : moments) {
        SCOPED_TRACE("killed before change " + std::to_string(stop));
        RestoreWorld world;
        kill_restore_before_change(world, stop);

        // The project opens, wholly before or wholly after the swap.
        EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {swapped ? "older" : "current"});

        // The next process to open it puts the cut-short restore's folders in their places.
        InvokeFrontEnd next(KESTROVAN_INVOKE, world.home.path());
        open_restore_project(next, world.root);
        EXPECT_EQ(world.staging(), std::vector<fs::path> {});
        EXPECT_EQ(entries_named(backups_of(world.root), "\\.restoring-.*"), std::vector<fs::path> {});
        if (swapped) {
            // The replaced project is a backup of the restored one; the chosen backup was used up.
            const auto kept = world.kept_in(world.root);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(scene_ids(kept[0]), std::vector<std::string> {"current"});
            next.send(
                "again", "cloud_restore_local_backup", json::Object {{"backupPath", world.backup.string()}});
            EXPECT_TRUE(error_of(next, "again").starts_with("Could not access the selected local backup: "));
            // Restoring the kept project goes back.
            next.send("back", "cloud_restore_local_backup", json::Object {{"backupPath", kept[0].string()}});
            must_reply(next, "back");
            EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"current"});
            ASSERT_EQ(world.kept_in(world.root).size(), 1u);
            EXPECT_EQ(scene_ids(world.kept_in(world.root)[0]), std::vector<std::string> {"older"});
            continue;
        }
        // The backup is where it was, and the restore goes through now.
        ASSERT_TRUE(fs::is_directory(world.backup));
        EXPECT_EQ(scene_ids(world.backup), std::vector<std::string> {"older"});
        next.send(
            "retry", "cloud_restore_local_backup", json::Object {{"backupPath", world.backup.string()}});
        const json::Value reply = must_reply(next, "retry");
        EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"older"});
        const auto kept = world.kept_in(world.root);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(reply.find("displacedBackupPath")->as_string(), kept[0].string());
        EXPECT_EQ(scene_ids(kept[0]), std::vector<std::string> {"current"});
        EXPECT_EQ(world.staging(), std::vector<fs::path> {});
    }
}

TEST(BackupRestoreCrash, AKillAfterTheRestoreRepliedLosesNothingItReported)
{
    RestoreWorld world;
    {
        InvokeFrontEnd driver(KESTROVAN_INVOKE, world.home.path());
        open_restore_project(driver, world.root);
        driver.send(
            "restore", "cloud_restore_local_backup", json::Object {{"backupPath", world.backup.string()}});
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

// A linked project: its receipt names the manifest's workspace id.
struct LinkedWorld {
    test_support::TempDir home;
    fs::path root = home / "project";
    std::string receipt;

    LinkedWorld()
    {
        fs::create_directories(root);
        test_support::write_sample_project(root, {test_support::sample_scene("intro")});
        EXPECT_TRUE(cloud::write_sync_metadata(root,
            {"kestrovan.sync.v1", std::string(workspace), "cloud-7", "rev-3", std::string(64, 'a'),
                "2025-03-01T10:15:30+00:00"}));
        receipt = files::read_file(root / ".kestrovan" / "sync.json").value();
    }

    std::string workspace_id() const
    {
        return json::parse(files::read_file(root / "project.json").value())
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

TEST(UnlinkCrash, AKillAtAnyStepLeavesTheProjectLinkedOrItsReceiptKeptAndARetryFinishesTheUnlink)
{
    // {change the driver is killed before; 0: after its reply}
    for (const int stop : {1, 2, 0}) {
        SCOPED_TRACE("killed before change " + std::to_string(stop));
        LinkedWorld world;
        {
            std::vector<std::pair<std::string, std::string>> env;
            if (stop > 0) env.emplace_back(stop_variable, std::to_string(stop));
            InvokeFrontEnd driver(KESTROVAN_INVOKE, world.home.path(), env);
            open_restore_project(driver, world.root);
            driver.send("unlink", "cloud_unlink_project");
            if (stop > 0)
                ASSERT_TRUE(stopped(driver.pid())) << driver.err();
            else
                must_reply(driver, "unlink");
            driver.kill_now();
            ASSERT_TRUE(driver.wait_exit());
        }

        // The project opens; it is linked as before, or its receipt is kept in the backups folder.
        EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"intro"});
        if (world.linked()) {
            EXPECT_EQ(files::read_file(world.root / ".kestrovan" / "sync.json").value(), world.receipt);
            EXPECT_EQ(world.workspace_id(), workspace);
            EXPECT_EQ(world.archives(), std::vector<fs::path> {});
        } else {
            ASSERT_EQ(world.archives().size(), 1u);
            EXPECT_EQ(files::read_file(world.archives()[0]).value(), world.receipt);
        }
        const bool finished = !world.linked() && world.workspace_id() != workspace;

        InvokeFrontEnd next(KESTROVAN_INVOKE, world.home.path());
        open_restore_project(next, world.root);
        next.send("retry", "cloud_unlink_project");
        if (finished) {
            EXPECT_EQ(error_of(next, "retry"), "This local project is not linked to Kestrovan Cloud.");
        } else {
            const json::Value reply = must_reply(next, "retry");
            ASSERT_EQ(world.archives().size(), 1u);
            EXPECT_EQ(reply.find("archivedSyncPath")->as_string(), world.archives()[0].string());
        }
        // Unlinked for good: no receipt, a new identity, the old receipt kept once.
        EXPECT_FALSE(world.linked());
        EXPECT_NE(world.workspace_id(), workspace);
        ASSERT_EQ(world.archives().size(), 1u);
        EXPECT_EQ(files::read_file(world.archives()[0]).value(), world.receipt);
        EXPECT_EQ(scene_ids(world.root), std::vector<std::string> {"intro"});
    }
}

TEST(BackupRestoreSecondProcess, ScenesAnotherProcessAddsAroundARestoreAreInTheRestoredProjectOrItsBackup)
{
    // The restoring driver is frozen before its first change (holding the project's lock) and
    // after the swap (the restored folder now at the project's path); the other driver's addition
    // waits for the restore either way.
    for (const int stop : {1, 3}) {
        SCOPED_TRACE("frozen before change " + std::to_string(stop));
        RestoreWorld world;
        InvokeFrontEnd other(KESTROVAN_INVOKE, world.home.path());
        open_restore_project(other, world.root);
        other.send("early", "add_scene",
            json::Object {{"input", json::Object {{"name", "Early"}, {"durationFrames", 30}}}});
        must_reply(other, "early");

        InvokeFrontEnd restorer(KESTROVAN_INVOKE, world.home.path(), {{stop_variable, std::to_string(stop)}});
        open_restore_project(restorer, world.root);
        restorer.send(
            "restore", "cloud_restore_local_backup", json::Object {{"backupPath", world.backup.string()}});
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
