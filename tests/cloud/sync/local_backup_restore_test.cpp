// cloud_unlink_project and cloud_restore_local_backup through the real dispatcher, on a real
// project folder.

#include "cloud/sync/sync_metadata.h"
#include "support/sync_world.h"

#include <gtest/gtest.h>
#include <regex>

namespace fs = std::filesystem;
using test_support::folder_tree;
using test_support::read_text;
using test_support::SyncWorld;

namespace {

// The default receipt names this id, and the unlink test that uses it succeeds, so the sample
// project must carry the same id. Change one without the other and unlinking is refused as an
// identity mismatch.
constexpr std::string_view workspace = "0b7e2c1a-5d4f-4e3a-9c2b-1a2b3c4d5e6f";
// Compared as a whole string for each refused path, so a change of wording in the command must be
// made here too.
constexpr std::string_view not_recoverable
    = "The selected folder is not a recoverable backup for the open project.";

// The values go in by position, so their order has to follow the members of SyncMetadata. The
// workspace id is the one value a test can vary, which is how a receipt that disagrees with its
// project is built.
cloud::SyncMetadata link_receipt(std::string_view workspace_id = workspace)
{
    return {"kestrovan.sync.v1", std::string(workspace_id), "cloud-7", "rev-3", std::string(64, 'a'),
        "2025-03-01T10:15:30+00:00"};
}

// A head subscription registered in the cloud state, as the subscribe command leaves it.
std::shared_ptr<std::atomic<bool>> register_subscription(SyncWorld& world)
{
    auto cloud = world.state().cloud.lock();
    // An EXPECT because the ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(cloud);
    (*cloud)->head_subscription = cloud::ActiveCloudHeadSubscription {"subscription-0001"};
    // The caller shares ownership of the flag, so it can still read it after the command has
    // emptied the slot that held the subscription.
    return (*cloud)->head_subscription->stop;
}

// A lock that could not be taken also gives false, so it is never mistaken for an empty slot.
bool subscription_slot_empty(SyncWorld& world)
{
    auto cloud = world.state().cloud.lock();
    return cloud && !(*cloud)->head_subscription;
}

// Parsed as plain JSON instead of a typed manifest, so comparing two results covers each member in
// the file, including ones a typed manifest might not hold.
json::Value backup_manifest_of(const fs::path& root)
{
    return json::parse(read_text(root / "project.json")).value();
}

std::vector<std::string> backup_names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no specified order; sorting makes the result
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// A backup folder inside the open project's backups folder: a whole project named `name`.
fs::path make_backup(SyncWorld& world, std::string_view folder, std::string_view name)
{
    // The caller picks the folder name because the name decides the outcome: "before-cloud-..."
    // can be restored, while "old-version" in the same place is refused.
    const auto backup = world.root() / ".kestrovan" / "backups" / std::string(folder);
    fs::create_directories(backup);
    // The sample project is written first, then its manifest is written again with the new name,
    // so tests can tell the backup from the open project by name alone.
    auto manifest = test_support::write_sample_project(backup, {test_support::sample_scene("older")});
    manifest.name = std::string(name);
    test_support::write_manifest(backup, manifest);
    return backup;
}

Result<json::Value> restore(SyncWorld& world, const fs::path& backup)
{
    return world.command("cloud_restore_local_backup", json::Object {{"backupPath", backup.string()}});
}

} // namespace

TEST(CloudUnlink, ArchivesTheReceiptAndChangesOnlyTheWorkspaceIdAndUpdatedAt)
{
    SyncWorld world;
    ASSERT_TRUE(cloud::write_sync_metadata(world.root(), link_receipt()));
    // Read before the command runs, since unlinking takes the sidecar away; the archived file must
    // later match this text exactly.
    const auto receipt = *world.sidecar_text();
    const auto before = backup_manifest_of(world.root());
    const auto stop = register_subscription(world);

    auto reply = world.command("cloud_unlink_project");
    ASSERT_TRUE(reply) << reply.error();

    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(subscription_slot_empty(world));
    EXPECT_FALSE(world.sidecar_text());
    const auto backups = world.root() / ".kestrovan" / "backups";
    const auto archived = backup_names_in(backups);
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_TRUE(std::regex_match(archived[0], std::regex("unlinked-sync-[0-9a-f]{32}\\.json")))
        << archived[0];
    EXPECT_EQ(read_text(backups / archived[0]), receipt);
    EXPECT_EQ(reply->find("archivedSyncPath")->as_string(), (backups / archived[0]).string());

    auto after = backup_manifest_of(world.root());
    const auto new_id = after.find("workspaceId")->as_string();
    // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_TRUE(std::regex_match(
        new_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << new_id;
    EXPECT_NE(new_id, workspace);
    // An exact match works only while the command's clock stands at this instant, 1700000000
    // seconds after the Unix epoch.
    EXPECT_EQ(after.find("updatedAt")->as_string(), "2023-11-14T22:13:20+00:00");
    // Every other value stays as it was.
    auto unchanged = before;
    // The expected manifest is the old one with two members replaced, so a change to another
    // member makes the comparison below fail.
    unchanged.as_object().set("workspaceId", new_id);
    unchanged.as_object().set("updatedAt", "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(after, unchanged);
    EXPECT_EQ(reply->find("project")->find("manifest")->find("workspaceId")->as_string(), new_id);
}

// No receipt is written here. The command still raises the stop flag and empties the slot, so
// stopping the subscription must not depend on the link check passing.
TEST(CloudUnlink, AnUnlinkedProjectIsRefusedButItsSubscriptionStillStops)
{
    SyncWorld world;
    const auto stop = register_subscription(world);
    fs::create_directories(world.root() / ".kestrovan");
    const auto before = folder_tree(world.root());

    auto reply = world.command("cloud_unlink_project");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "This local project is not linked to Kestrovan Cloud.");
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(subscription_slot_empty(world));
    EXPECT_EQ(folder_tree(world.root()), before);
}

TEST(CloudUnlink, AProjectWhoseIdentityDiffersFromItsReceiptChangesNoFile)
{
    // {project has a workspace id, the receipt's workspace id}
    const std::pair<bool, std::string> cases[] = {
        {false, std::string(workspace)},
        {true, "1c8f3d2b-6e5a-4f4b-8d3c-2b3c4d5e6f70"},
    };
    // A new world for each case. In the first the project has no id while the receipt has one; in
    // the second both have ids, but different ones.
    for (const auto& [portable, receipt_id] : cases) {
        SyncWorld world({"intro"}, {}, portable);
        ASSERT_TRUE(cloud::write_sync_metadata(world.root(), link_receipt(receipt_id)));
        // Taken after the receipt is written, so the later comparison also shows that the receipt
        // was not archived or removed.
        const auto before = folder_tree(world.root());

        auto reply = world.command("cloud_unlink_project");
        ASSERT_FALSE(reply) << receipt_id;
        EXPECT_EQ(reply.error(), "The local project identity does not match its Cloud link receipt.");
        EXPECT_EQ(folder_tree(world.root()), before) << receipt_id;
    }
}

TEST(LocalBackupRestore, PutsTheBackupInPlaceAndKeepsTheReplacedProjectAsABackupOfIt)
{
    SyncWorld world;
    ASSERT_TRUE(cloud::write_sync_metadata(world.root(), link_receipt()));
    const auto backup = make_backup(world, "before-cloud-0123456789abcdef0123456789abcdef", "Older");
    const auto backup_tree = folder_tree(backup);
    auto replaced = folder_tree(world.root());
    // Entries under the backups folder are dropped because the restored backup moves out of it.
    // For example, ".kestrovan/sync.json" stays in the expected tree, while
    // ".kestrovan/backups/before-cloud-.../project.json" goes.
    std::erase_if(replaced, [](const auto& entry) { return entry.first.starts_with(".kestrovan/backups/"); });

    auto reply = restore(world, backup);
    ASSERT_TRUE(reply) << reply.error();

    EXPECT_EQ(backup_manifest_of(world.root()).find("name")->as_string(), "Older");
    EXPECT_EQ(reply->find("project")->find("manifest")->find("name")->as_string(), "Older");
    const fs::path kept(reply->find("displacedBackupPath")->as_string());
    // The project's path stays the same while its content is swapped, so the replaced project now
    // lies inside the folder that took its place.
    EXPECT_EQ(kept.parent_path(), world.root() / ".kestrovan" / "backups");
    EXPECT_TRUE(std::regex_match(kept.filename().string(), std::regex("before-local-restore-[0-9a-f]{32}")));
    // The replaced project, its sidecar included, is the new backup; its own backups folder is
    // left empty, since the restored folder came out of it.
    const auto kept_tree = folder_tree(kept);
    EXPECT_EQ(kept_tree.at(".kestrovan/sync.json"), replaced.at(".kestrovan/sync.json"));
    EXPECT_EQ(kept_tree, replaced);
    auto restored_tree = folder_tree(world.root());
    // The restored project's own .kestrovan now holds the displaced project, which the backup did
    // not contain when its tree was recorded.
    std::erase_if(restored_tree, [](const auto& entry) { return entry.first.starts_with(".kestrovan"); });
    for (const auto& [path, content] : restored_tree)
        EXPECT_EQ(backup_tree.at(path), content) << path;
    // No staging folder is left beside the project.
    for (const auto& name : backup_names_in(world.root().parent_path()))
        EXPECT_EQ(name.find(".kestrovan-"), std::string::npos) << name;
}

TEST(LocalBackupRestore, RestoringTwiceBringsTheFirstProjectBack)
{
    SyncWorld world;
    const auto original = backup_manifest_of(world.root());
    const auto backup = make_backup(world, "before-cloud-0123456789abcdef0123456789abcdef", "Older");

    auto first = restore(world, backup);
    ASSERT_TRUE(first) << first.error();
    // The path from the first reply is passed straight back, so a folder named
    // "before-local-restore-..." must itself be accepted as a backup.
    auto second = restore(world, first->find("displacedBackupPath")->as_string());
    ASSERT_TRUE(second) << second.error();

    // The whole manifest is compared, so neither of the two restores may touch the id, the update
    // time or another member.
    EXPECT_EQ(backup_manifest_of(world.root()), original);
    // The project that was restored first is now kept inside the original one.
    const fs::path kept(second->find("displacedBackupPath")->as_string());
    EXPECT_EQ(backup_manifest_of(kept).find("name")->as_string(), "Older");
    EXPECT_EQ(kept.parent_path(), world.root() / ".kestrovan" / "backups");
}

TEST(LocalBackupRestore, RefusesEveryFolderThatIsNotABackupOfTheOpenProject)
{
    SyncWorld world;
    // A good backup exists from the start, so the refusals below cannot come from a missing
    // backups folder.
    make_backup(world, "before-cloud-0123456789abcdef0123456789abcdef", "Older");
    const auto backups = world.root() / ".kestrovan" / "backups";
    // A valid project elsewhere, under a backup's name.
    const auto outside = world.harness.home() / "before-cloud-elsewhere";
    fs::create_directories(outside);
    test_support::write_sample_project(outside);
    make_backup(world, "old-version", "Old");
    test_support::write_text(backups / "unlinked-sync-0123456789abcdef0123456789abcdef.json", "{}");
    // The link has an accepted name in the right folder, but its target lies outside, so judging
    // by the link's own path would let it through.
    fs::create_directory_symlink(outside, backups / "before-cloud-link-out");

    // In order: right name in the wrong place, right place with the wrong name, a file instead of
    // a folder, a link leading out, the backups folder itself, and the open project.
    const fs::path refused[] = {
        outside,
        backups / "old-version",
        backups / "unlinked-sync-0123456789abcdef0123456789abcdef.json",
        backups / "before-cloud-link-out",
        backups,
        world.root(),
    };
    for (const auto& path : refused) {
        const auto before = folder_tree(world.root());
        auto reply = restore(world, path);
        ASSERT_FALSE(reply) << path;
        EXPECT_EQ(reply.error(), not_recoverable) << path;
        EXPECT_EQ(folder_tree(world.root()), before) << path;
    }
    // The outside project was offered both directly and through the link; a restore that moved it
    // would leave nothing here.
    EXPECT_TRUE(fs::is_directory(outside));
}

TEST(LocalBackupRestore, ALinkInsideTheBackupsFolderRestoresTheFolderItWasCheckedAs)
{
    SyncWorld world;
    const auto real = make_backup(world, "before-cloud-0123456789abcdef0123456789abcdef", "Older");
    const auto link = world.root() / ".kestrovan" / "backups" / "before-cloud-link";
    // Unlike a link that leads out, this one points to a folder that is itself in the backups
    // folder, so it is accepted.
    fs::create_directory_symlink(real, link);

    auto reply = restore(world, link);
    ASSERT_TRUE(reply) << reply.error();

    // The project folder is the real backup folder, never the link to where it used to be.
    EXPECT_FALSE(fs::is_symlink(world.root()));
    // This check follows links and would also pass for a link to a folder, which is why the check
    // above is needed as well.
    EXPECT_TRUE(fs::is_directory(world.root()));
    EXPECT_EQ(backup_manifest_of(world.root()).find("name")->as_string(), "Older");
}

TEST(LocalBackupRestore, ReportsWhatCouldNotBeReachedAndChangesNothing)
{
    SyncWorld world;
    // No backup has been made yet, so the backups folder itself is missing and the error speaks of
    // the backups as a whole. Once make_backup has created that folder, a missing entry in it
    // gives the second message instead.
    auto missing_backups = restore(world, world.root() / ".kestrovan" / "backups" / "before-cloud-x");
    ASSERT_FALSE(missing_backups);
    EXPECT_EQ(missing_backups.error(),
        "Could not access local Cloud backups: No such file or directory (os error 2)");

    make_backup(world, "before-cloud-broken", "Broken");
    const auto missing = world.root() / ".kestrovan" / "backups" / "before-cloud-missing";
    auto reply = restore(world, missing);
    ASSERT_FALSE(reply);
    EXPECT_EQ(
        reply.error(), "Could not access the selected local backup: No such file or directory (os error 2)");

    // A folder under a backup's name that does not load as a project.
    const auto broken = world.root() / ".kestrovan" / "backups" / "before-cloud-broken";
    // An opening brace alone is not valid JSON, so the folder passes the name and place checks and
    // fails on loading.
    test_support::write_text(broken / "project.json", "{");
    fs::create_directories(broken / ".kestrovan");
    const auto before = folder_tree(world.root());
    auto unloadable = restore(world, broken);
    ASSERT_FALSE(unloadable);
    // Only the file's name is looked for, which leaves the rest of the loading error free to
    // change.
    EXPECT_NE(unloadable.error().find("project.json"), std::string::npos) << unloadable.error();
    EXPECT_EQ(folder_tree(world.root()), before);
}
