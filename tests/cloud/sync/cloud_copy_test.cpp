// The two ways out of a conflict through the real dispatcher and the fake cloud, and the naming
// rules of a cloud copy.

#include "cloud/sync/cloud_copy.h"
#include "cloud/sync/sync_metadata.h"
#include "platform/crypto.h"
#include "project/load.h"
#include "project/project_store.h"
#include "support/sync_world.h"

#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using test_support::FakeSyncCloud;
using test_support::folder_tree;
using test_support::push_operation_id;
using test_support::read_text;
using test_support::SyncWorld;

namespace {

// Has the length of a SHA-256 in hex, so it passes for a snapshot hash while matching no snapshot
// the tests make.
const std::string other_head_hash(64, 'b');

// Repeats a piece of several bytes, which the count constructor of std::string cannot do; the name
// cases need it for a two-byte character.
std::string repeat(std::string_view piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The request line for either way out of a conflict. Its operation id is the same one that
// cancel_line sends, which is how a cancel finds the running copy.
std::string copy_line(std::string_view command)
{
    return json::to_compact(json::Object {{"id", "push"}, {"cmd", std::string(command)},
        {"args",
            json::Object {{"operationId", std::string(push_operation_id)}, {"onProgress", "$channel"}}}});
}

// Reads the manifest as plain JSON and not as the typed manifest, so a comparison covers every
// field in the file, whether or not the type knows it.
json::Value manifest_of(const fs::path& root)
{
    return json::parse(read_text(root / "project.json")).value();
}

// A linked project whose local files and cloud head both moved since the last sync.
void make_conflict(SyncWorld& world)
{
    // The push comes first because it links the project and records the state from which both
    // sides then move away.
    auto linked = world.push_now();
    ASSERT_TRUE(linked.reply) << linked.reply.error();
    auto manifest = project::read_project_manifest(world.root() / "project.json").value();
    manifest.name = "Edited locally";
    test_support::write_manifest(world.root(), manifest);
    const auto workspace = world.sync().workspace(world.workspace_id()).value();
    // Only the status reply is changed: the fake cloud stores no revision called rev-elsewhere.
    // That is enough for keeping the local project, which does not fetch the head. The download
    // tests use make_real_conflict instead.
    world.sync().status_with({200,
        json::to_compact(json::Object {{"workspace",
            json::Object {{"cloudProjectId", workspace.cloud_project_id}, {"headRevisionId", "rev-elsewhere"},
                {"headSnapshotHash", other_head_hash}, {"cloudHasChanges", true}, {"updatedAt", 5}}}})});
}

} // namespace

// The whole name may have 120 characters. The suffix takes 13 with its leading blank, which leaves
// 107 for the project's own name.
TEST(CloudCopyNames, TheProjectNameIsTrimmedAndCutToLeaveRoomForTheSuffix)
{
    const std::string long_name(150, 'n');
    // {name, expected}
    const std::pair<std::string, std::string> cases[] = {
        {"Launch", "Launch (Cloud copy)"},
        {"  Launch \t", "Launch (Cloud copy)"},
        {long_name, std::string(107, 'n') + " (Cloud copy)"},
        // The cut may end on a blank, which goes too.
        {std::string(100, 'a') + "       " + std::string(20, 'b'), std::string(100, 'a') + " (Cloud copy)"},
        // Characters, not bytes, are counted.
        {std::string(60, 'x') + repeat("\xC3\xA9", 60),
            std::string(60, 'x') + repeat("\xC3\xA9", 47) + " (Cloud copy)"},
        {"", " (Cloud copy)"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(cloud::suffixed_project_name(name, cloud::cloud_copy_suffix), expected) << name;
    // A suffix longer than the limit leaves no room for the name, so the name disappears and the
    // suffix stays whole.
    EXPECT_EQ(cloud::suffixed_project_name("Launch", std::string(130, 's')), std::string(130, 's'));
}

TEST(CloudCopyNames, TheCopyFolderIsTheFirstFreeSiblingName)
{
    test_support::TempDir dir;
    const auto film = dir / "Film";
    fs::create_directories(film);
    // Asking for the path does not reserve it. The answer moves on only after the test has made
    // the folder, and the numbering starts at 2.
    EXPECT_EQ(cloud::available_cloud_copy_path(film).value(), dir / "Film-cloud-copy");
    fs::create_directories(dir / "Film-cloud-copy");
    EXPECT_EQ(cloud::available_cloud_copy_path(film).value(), dir / "Film-cloud-copy-2");
    // A file or a dangling link takes the name as much as a folder does.
    test_support::write_text(dir / "Film-cloud-copy-2", "");
    // A check that follows links would report this name as free, because the link's target does
    // not exist.
    fs::create_symlink(dir / "nowhere", dir / "Film-cloud-copy-3");
    EXPECT_EQ(cloud::available_cloud_copy_path(film).value(), dir / "Film-cloud-copy-4");

    EXPECT_EQ(
        cloud::available_cloud_copy_path("/").error(), "Project folder has no parent for a Cloud copy.");
    EXPECT_EQ(cloud::available_cloud_copy_path(dir / std::string("Film\xfe")).error(),
        "Project folder name is not valid UTF-8.");
}

// Follows a keep-local from the request to every place that names the workspace: the manifest on
// disk, the reply, the cloud and the sidecar. All of them have to agree on the new id.
TEST(CloudKeepLocal, PublishesTheProjectAsANewWorkspaceAndChangesOnlyItsWorkspaceId)
{
    SyncWorld world;
    make_conflict(world);
    const auto old_workspace = world.workspace_id();
    const auto before = manifest_of(world.root());

    const auto copy = SyncWorld::read_push(world.harness.run(copy_line("cloud_keep_local_as_cloud_copy")));
    ASSERT_TRUE(copy.reply) << copy.reply.error();

    const auto new_workspace = world.workspace_id();
    EXPECT_NE(new_workspace, old_workspace);
    // The expected manifest is the old one with a single field replaced, so a change to any other
    // field, such as the name or a timestamp, fails the comparison.
    auto expected = before;
    expected.as_object().set("workspaceId", new_workspace);
    EXPECT_EQ(manifest_of(world.root()), expected);
    const auto& workspace = *copy.reply->find("workspace");
    EXPECT_EQ(workspace.find("workspaceId")->as_string(), new_workspace);
    EXPECT_EQ(copy.reply->find("project")->find("manifest")->find("workspaceId")->as_string(), new_workspace);

    // The new workspace holds one revision made without a base; the old one is untouched.
    const auto created = world.sync().workspace(new_workspace).value();
    ASSERT_EQ(created.revisions.size(), 1u);
    // The old workspace still has just the revision of the linking push, so the local edit was not
    // committed there.
    EXPECT_EQ(world.sync().workspace(old_workspace)->revisions.size(), 1u);
    EXPECT_TRUE(world.sync()
                    .requests("POST", FakeSyncCloud::commit_path)
                    .back()
                    .json()
                    .find("baseRevisionId")
                    ->is_null());
    // The sidecar names the new workspace, and the folder's hash is the committed one.
    const auto sidecar = cloud::read_sync_metadata(world.root()).value().value();
    // The sidecar has to agree with the cloud on workspace, revision and hash together. The next
    // sync measures changes against these values, and a mismatch would show a change that nobody
    // made.
    EXPECT_EQ(sidecar.workspace_id, new_workspace);
    EXPECT_EQ(sidecar.last_synced_revision_id, workspace.find("revisionId")->as_string());
    EXPECT_EQ(sidecar.last_synced_snapshot_hash, created.revisions[0].snapshot_hash);
    EXPECT_EQ(world.preflight_hash(), created.revisions[0].snapshot_hash);
    const auto phases = copy.phases();
    EXPECT_EQ(phases.front(), "validating");
    EXPECT_EQ(phases.back(), "complete");
    EXPECT_EQ(copy.progress.back().find("message")->as_string(), "Separate Cloud project committed");
}

// The manifest changes on disk between the start of the command and its end. The command must
// therefore put the new workspace id into the manifest as it stands at the end; writing back the
// one it read at the start would lose the save.
TEST(CloudKeepLocal, KeepsAManifestEditSavedDuringASlowUpload)
{
    const std::string big(2 * 1024 * 1024, 'B');
    SyncWorld world;
    make_conflict(world);
    // A new asset, so the copy has bytes to upload.
    world.import({{"big.svg", big}});
    // The script is tied to the content hash, so only this asset's upload is held. It has to be
    // set before the copier starts.
    world.sync().script_storage(crypto::sha256_hex(big), {.hold = true});
    std::vector<std::string> lines;
    // The copier fills the vector, and the test reads it only after the join, so no lock is
    // needed.
    std::thread copier([&] { lines = world.harness.run(copy_line("cloud_keep_local_as_cloud_copy")); });
    // The storage server has the first bytes and reads no more: the upload is in flight.
    ASSERT_TRUE(world.sync().wait_for("PUT", FakeSyncCloud::storage_prefix, 1));
    auto manifest = project::read_project_manifest(world.root() / "project.json").value();
    manifest.name = "Saved during the upload";
    test_support::write_manifest(world.root(), manifest);
    // Released before the join, because the copier is waiting for this upload and the join waits
    // for the copier.
    world.sync().release();
    copier.join();

    const auto copy = SyncWorld::read_push(lines);
    ASSERT_TRUE(copy.reply) << copy.reply.error();
    const auto after = manifest_of(world.root());
    // Both changes must be in the one file: the name from the save and the workspace id from the
    // command. The reply has to show the saved name as well, or the caller would display an
    // outdated project.
    EXPECT_EQ(after.find("name")->as_string(), "Saved during the upload");
    EXPECT_EQ(after.find("workspaceId")->as_string(),
        copy.reply->find("workspace")->find("workspaceId")->as_string());
    EXPECT_EQ(
        copy.reply->find("project")->find("manifest")->find("name")->as_string(), "Saved during the upload");
}

// Each row starts from the same conflict and takes away one condition: the local edit, the cloud's
// change, or a usable hash for the head.
TEST(CloudKeepLocal, RefusesWhenOnlyOneSideChangedOrTheHeadIsUnknownBeforeAnyUpload)
{
    // {local edit, status reply, expected error}
    const std::tuple<bool, std::string, std::string> cases[] = {
        {false, "", "A separate Cloud project is only needed when both Desktop and Cloud changed."},
        {true, "same-head", "A separate Cloud project is only needed when both Desktop and Cloud changed."},
        {true, R"({"workspace":null})", "Cloud workspace has no canonical snapshot hash."},
        {true, R"({"workspace":{"headRevisionId":"r"}})", "Cloud workspace has no canonical snapshot hash."},
    };
    for (const auto& [edit, status, error] : cases) {
        SyncWorld world;
        make_conflict(world);
        // With the local name back as it was and the status left alone, only the cloud has
        // changed.
        if (!edit) {
            // Back to the synced state locally.
            auto manifest = project::read_project_manifest(world.root() / "project.json").value();
            manifest.name = "Demo";
            test_support::write_manifest(world.root(), manifest);
        }
        // A head equal to the last synced revision and hash means that the cloud has not moved, so
        // the local edit alone makes no conflict.
        if (status == "same-head") {
            const auto sidecar = cloud::read_sync_metadata(world.root()).value().value();
            world.sync().status_with({200,
                json::to_compact(json::Object {{"workspace",
                    json::Object {{"headRevisionId", sidecar.last_synced_revision_id},
                        {"headSnapshotHash", sidecar.last_synced_snapshot_hash}}}})});
        } else if (!status.empty()) {
            world.sync().status_with({200, status});
        }
        const auto sidecar_before = world.sidecar_text();
        const auto manifest_before = read_text(world.root() / "project.json");

        const auto copy
            = SyncWorld::read_push(world.harness.run(copy_line("cloud_keep_local_as_cloud_copy")));
        ASSERT_FALSE(copy.reply) << status;
        EXPECT_EQ(copy.reply.error(), error) << status;
        // A single preflight in total means that the refused command sent none, so the decision
        // fell before the cloud was asked to prepare anything.
        EXPECT_EQ(world.sync().count("POST", FakeSyncCloud::preflight_path), 1u)
            << status; // the linking push's
        EXPECT_EQ(world.sidecar_text(), sidecar_before);
        EXPECT_EQ(read_text(world.root() / "project.json"), manifest_before);
        // A refusal must also free the slot for the running operation, or it would still count as
        // active after its reply.
        EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
    }
}

TEST(CloudKeepLocal, AnUnlinkedProjectIsAskedToSyncFirst)
{
    SyncWorld world;
    // No push has been made in this world, so the project has no sidecar and there is nothing to
    // compare the two sides against.
    const auto copy = SyncWorld::read_push(world.harness.run(copy_line("cloud_keep_local_as_cloud_copy")));
    ASSERT_FALSE(copy.reply);
    EXPECT_EQ(copy.reply.error(), "Sync this project before resolving a Cloud conflict.");
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
}

namespace {

// Someone else's revision on top of the linked one: the project as it would be named `name`,
// published as the workspace's new head. The local project is left as it was.
std::string publish_cloud_edit(SyncWorld& world, std::string_view name)
{
    // The raw text is kept because the fake cloud needs a real snapshot, which can only be taken
    // from a folder. The edit is therefore written into the project, captured, and then undone.
    const auto original = read_text(world.root() / "project.json");
    auto manifest = project::read_project_manifest(world.root() / "project.json").value();
    manifest.name = std::string(name);
    test_support::write_manifest(world.root(), manifest);
    // Loaded after the manifest was written and before it is put back, so the snapshot and its
    // hash carry the cloud's name for the project.
    const auto project = project::load_project_from_root(world.root()).value();
    auto snapshot = cloud::snapshot_value(world.root(), project).value();
    // The original text goes back byte for byte. Writing it through the manifest type could change
    // its form, and then the project would not be as it was.
    test_support::write_text(world.root() / "project.json", original);
    // The snapshot is moved into the stored revision while its hash is copied, so the hash is
    // still there to be returned.
    world.sync().add_revision(world.workspace_id(),
        {"rev-cloud-edit-0000000000000000", snapshot.snapshot_hash, std::move(snapshot.snapshot)});
    return snapshot.snapshot_hash;
}

// A linked project with a local edit and a cloud edit since the last sync.
void make_real_conflict(SyncWorld& world)
{
    // Linking comes first because the cloud edit needs a workspace to go to. The local edit comes
    // last, so the cloud's revision branches from the linked state. Unlike make_conflict, this
    // leaves a head that can really be downloaded.
    auto linked = world.push_now();
    ASSERT_TRUE(linked.reply) << linked.reply.error();
    publish_cloud_edit(world, "Cloud edit");
    auto manifest = project::read_project_manifest(world.root() / "project.json").value();
    manifest.name = "Local edit";
    test_support::write_manifest(world.root(), manifest);
}

// Looks beside the project for hidden folders that carry its name and the .kestrovan- mark. An
// empty list shows that a download took away whatever it had staged.
std::vector<std::string> staging_folders(SyncWorld& world)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(world.root().parent_path()))
        if (entry.path().filename().string().starts_with(".project.kestrovan-"))
            found.push_back(entry.path().filename().string());
    return found;
}

std::string cancel_line()
{
    return json::to_compact(json::Object {{"id", "cancel"}, {"cmd", "cloud_cancel_sync"},
        {"args", json::Object {{"operationId", std::string(push_operation_id)}}}});
}

} // namespace

TEST(CloudDownloadCopy, InstallsTheHeadAsADetachedSiblingAndTheNextCopyBesideIt)
{
    SyncWorld world({"intro", "outro"}, {{"logo.svg", std::string(3000, 'L')}});
    make_real_conflict(world);
    // The whole tree is recorded, the sidecar included, so the later comparison also shows that
    // the open project's link did not move.
    const auto open_before = folder_tree(world.root());
    const auto linked_id = world.workspace_id();

    const auto copy = SyncWorld::read_push(world.harness.run(copy_line("cloud_download_cloud_copy")));
    ASSERT_TRUE(copy.reply) << copy.reply.error();

    const auto destination = world.root().parent_path() / "project-cloud-copy";
    EXPECT_EQ(copy.reply->find("projectPath")->as_string(), destination.string());
    const auto manifest = manifest_of(destination);
    // The name comes from the cloud's revision plus the suffix. The local name, "Local edit", must
    // not appear in the copy.
    EXPECT_EQ(manifest.find("name")->as_string(), "Cloud edit (Cloud copy)");
    // An exact timestamp can match only while the app under test runs on a fixed clock.
    EXPECT_EQ(manifest.find("updatedAt")->as_string(), "2023-11-14T22:13:20+00:00");
    const auto copy_id = manifest.find("workspaceId")->as_string();
    EXPECT_NE(copy_id, linked_id);
    // The form of a random UUID: the third group starts with its version, 4, and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        copy_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(
        copy.reply->find("project")->find("manifest")->find("name")->as_string(), "Cloud edit (Cloud copy)");
    // An unlinked project with the revision's scenes and asset bytes.
    EXPECT_FALSE(fs::exists(destination / ".kestrovan" / "sync.json"));
    // The cloud edit changed nothing but the name in the manifest, so the scene downloaded must
    // equal the local one.
    EXPECT_EQ(
        read_text(destination / "scenes" / "outro.json"), read_text(world.root() / "scenes" / "outro.json"));
    EXPECT_EQ(read_text(destination / "assets" / "logo.svg"), std::string(3000, 'L'));
    // The open project and its link are untouched; nothing is left staged.
    EXPECT_EQ(folder_tree(world.root()), open_before);
    EXPECT_TRUE(staging_folders(world).empty());
    const auto phases = copy.phases();
    EXPECT_EQ(phases.front(), "validating");
    // Guards the access to the last phase but one, which would run off the front of a shorter
    // list.
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases[phases.size() - 2], "installing");
    EXPECT_EQ(phases.back(), "complete");
    // The 3000 bytes of logo.svg, the only asset. The scenes and the manifest are not part of the
    // count.
    EXPECT_EQ(copy.progress.back().find("completedBytes")->as_unsigned(), 3000u);
    EXPECT_EQ(
        copy.progress.back().find("message")->as_string(), "Cloud copy saved in a separate local folder");
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);

    // The first copy left the open project and its link alone, so the conflict still stands and
    // the same command works again. The name is taken by now, so the next one is used.
    const auto second = SyncWorld::read_push(world.harness.run(copy_line("cloud_download_cloud_copy")));
    ASSERT_TRUE(second.reply) << second.reply.error();
    EXPECT_EQ(second.reply->find("projectPath")->as_string(),
        (world.root().parent_path() / "project-cloud-copy-2").string());
}

// Every row is decided from the status reply alone. That is why no revision is requested and
// neither a staging folder nor a destination may exist afterwards.
TEST(CloudDownloadCopy, RefusesBeforeAnyFolderIsMadeWhenTheConflictOrTheHeadIsMissing)
{
    // {status reply ("" for the real one, "synced" for a head equal to the last sync), error}
    const std::pair<std::string, std::string> cases[] = {
        {"synced", "A separate local folder is only needed when both Desktop and Cloud changed."},
        {R"({"workspace":null})", "Cloud workspace is unavailable."},
        {R"({})", "Cloud workspace is unavailable."},
        {R"({"workspace":{"headSnapshotHash":"x"}})", "Cloud workspace has no active revision."},
        {R"({"workspace":{"headRevisionId":"r"}})", "Cloud workspace has no canonical snapshot hash."},
    };
    for (const auto& [status, error] : cases) {
        SyncWorld world;
        make_real_conflict(world);
        if (status == "synced") {
            const auto sidecar = cloud::read_sync_metadata(world.root()).value().value();
            world.sync().status_with({200,
                json::to_compact(json::Object {{"workspace",
                    json::Object {{"headRevisionId", sidecar.last_synced_revision_id},
                        {"headSnapshotHash", sidecar.last_synced_snapshot_hash}}}})});
        } else {
            world.sync().status_with({200, status});
        }
        const auto copy = SyncWorld::read_push(world.harness.run(copy_line("cloud_download_cloud_copy")));
        ASSERT_FALSE(copy.reply) << status;
        EXPECT_EQ(copy.reply.error(), error) << status;
        EXPECT_EQ(world.sync().count("GET", FakeSyncCloud::revision_path), 0u) << status;
        EXPECT_TRUE(staging_folders(world).empty()) << status;
        EXPECT_FALSE(fs::exists(world.root().parent_path() / "project-cloud-copy")) << status;
        EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
    }
}

TEST(CloudDownloadCopy, AHeadThatMovedAfterTheStatusLeavesNoStagingFolder)
{
    SyncWorld world;
    make_real_conflict(world);
    // The status names the stored head's id with another hash: the revision fetched is not it.
    world.sync().status_with({200,
        json::to_compact(json::Object {{"workspace",
            json::Object {{"headRevisionId", "rev-cloud-edit-0000000000000000"},
                {"headSnapshotHash", std::string(64, 'c')}}}})});

    const auto copy = SyncWorld::read_push(world.harness.run(copy_line("cloud_download_cloud_copy")));
    ASSERT_FALSE(copy.reply);
    // The status and the fetched revision agree on the id, so only the comparison of hashes can
    // notice the difference. It has to happen before the install, or the user would get a copy of
    // a revision other than the one the status named.
    EXPECT_EQ(copy.reply.error(),
        "Cloud head changed while preparing the copy. Review the newer revision and retry.");
    EXPECT_TRUE(staging_folders(world).empty());
    EXPECT_FALSE(fs::exists(world.root().parent_path() / "project-cloud-copy"));
}

// The server stops in the middle of the body and stays silent, so the download gets no new data
// that would give it a reason to look for a cancel. The cancel has to end the wait by itself.
TEST(CloudDownloadCopy, ACancelEndsADownloadWhoseBodyStalledWhileTheStorageServerStillHoldsIt)
{
    const std::string big(2 * 1024 * 1024, 'B');
    SyncWorld world({"intro"}, {{"big.svg", big}});
    make_real_conflict(world);
    world.sync().script_storage(crypto::sha256_hex(big), {.hold_body = true});
    const auto before = folder_tree(world.root());
    // Remembers how much output there already was, so the wait below looks only at progress that
    // comes from this copy and not from the linking push.
    const size_t printed_before = world.harness.lines().size();
    std::vector<std::string> lines;
    std::thread copier([&] { lines = world.harness.run(copy_line("cloud_download_cloud_copy")); });
    ASSERT_TRUE(world.sync().wait_for_held_body());
    // Waits until half of the asset, 1048576 of 2097152 bytes, has been reported, so the cancel
    // arrives well inside the body.
    ASSERT_TRUE(test_support::wait_for_completed_bytes(world.harness, printed_before, big.size() / 2));
    world.harness.app().run_line(cancel_line());
    // The join comes before the release on purpose: a copy that noticed the cancel only with its
    // next chunk would still be waiting here.
    copier.join();

    // The copy ended while the server still sent nothing: no further chunk carried the cancel.
    EXPECT_FALSE(world.sync().held_body_went_on());
    world.sync().release();
    const auto copy = SyncWorld::read_push(lines);
    ASSERT_FALSE(copy.reply);
    EXPECT_EQ(copy.reply.error(), "Cloud sync canceled.");
    EXPECT_EQ(copy.phases().back(), "canceled");
    EXPECT_EQ(folder_tree(world.root()), before);
    EXPECT_TRUE(staging_folders(world).empty());
    EXPECT_FALSE(fs::exists(world.root().parent_path() / "project-cloud-copy"));
}

// Here the server goes on right after the cancel, so arriving data and the cancel can meet in
// either order. Whichever is seen first, there must be one canceled record, one error and no
// folder.
TEST(CloudDownloadCopy, ACancelDuringTheDownloadRemovesTheStagingFolderAndSendsOneCanceledRecord)
{
    const std::string big(2 * 1024 * 1024, 'B');
    SyncWorld world({"intro"}, {{"big.svg", big}});
    make_real_conflict(world);
    world.sync().script_storage(crypto::sha256_hex(big), {.hold_body = true});
    std::vector<std::string> lines;
    std::thread copier([&] { lines = world.harness.run(copy_line("cloud_download_cloud_copy")); });
    ASSERT_TRUE(world.sync().wait_for_held_body());
    world.harness.app().run_line(cancel_line());
    world.sync().release();
    copier.join();

    const auto copy = SyncWorld::read_push(lines);
    ASSERT_FALSE(copy.reply);
    EXPECT_EQ(copy.reply.error(), "Cloud sync canceled.");
    // Each comparison adds 0 or 1. Looking at the last record alone would miss a canceled record
    // sent twice.
    size_t canceled = 0;
    for (const auto& record : copy.progress)
        canceled += record.find("phase")->as_string() == "canceled";
    EXPECT_EQ(canceled, 1u);
    // The record is compared as text, so the order of its fields counts too. Both byte counts are
    // back at 0, and it can no longer be canceled.
    EXPECT_EQ(json::to_compact(copy.progress.back()),
        R"({"operationId":")" + std::string(push_operation_id)
            + R"(","phase":"canceled","completedBytes":0,"totalBytes":0,"cancellable":false,"message":"Cloud copy download canceled; no folder was installed"})");
    EXPECT_TRUE(staging_folders(world).empty());
    EXPECT_FALSE(fs::exists(world.root().parent_path() / "project-cloud-copy"));
    EXPECT_FALSE(world.state().cloud.lock().value()->active_operation);
}

// ---- keeping the local project after an attempt that reached the cloud -------------------------

namespace {

// Relative to the project's root. The file remembers a copy that was begun, so that a retry can
// find it again.
const fs::path attempt_file = fs::path(".kestrovan") / "cloud-copy-attempt.json";

// A real conflict on a cloud that names its own revisions, and a first keep-local whose commit the
// cloud applies but whose every reply is lost: the copy is in the cloud and nothing local names it.
struct OrphanedCopy {
    SyncWorld world;
    std::string old_workspace;
    // The number of workspaces before the copy. The copy adds one, and a retry that made a second
    // copy would push the count past that.
    size_t workspaces = 0;

    OrphanedCopy()
    {
        // Switched on before the first push, so every revision gets its name from the cloud. The
        // id a client sent is then not the id to build on.
        world.sync().name_revisions();
        make_real_conflict(world);
        old_workspace = world.workspace_id();
        workspaces = world.sync().workspace_count();
        // Losing a single reply would not do: the command sends the commit again, and a later
        // reply would let it finish.
        world.sync().lose_commit_replies(3);
        const auto first = keep_local();
        // The checks here are EXPECT because an ASSERT returns from its function, which a
        // constructor does not allow.
        EXPECT_FALSE(first.reply);
        // One workspace more, although the commit was sent repeatedly: the cloud applied it once.
        EXPECT_EQ(world.sync().workspace_count(), workspaces + 1);
        // The project still names its old workspace, so the attempt file is the only local trace
        // of the copy.
        EXPECT_EQ(world.workspace_id(), old_workspace);
    }
    SyncWorld::Push keep_local()
    {
        return SyncWorld::read_push(world.harness.run(copy_line("cloud_keep_local_as_cloud_copy")));
    }
    // Adds a comment line to the script, which changes the folder's hash but not what the script
    // does. Edits add up, so a second one gives yet another hash.
    void edit(std::string_view marker)
    {
        const auto code = world.root() / "code" / "intro.js";
        test_support::write_text(code, read_text(code) + "// " + std::string(marker) + "\n");
    }
    // Only for use while the file exists: value() has nothing to return once a finished retry has
    // removed the record.
    json::Value attempt() { return json::parse(read_text(world.root() / attempt_file)).value(); }
    // The retry succeeded: the project follows the one copy, whose head the sidecar names by the
    // cloud's id, and no attempt is left.
    void expect_linked_to_the_copy(const SyncWorld::Push& retry, size_t revisions, const std::string& copy)
    {
        // The caller passes the number of revisions the copy must hold: 1 when the retry only had
        // to link it, 2 when it also committed an edit.
        ASSERT_TRUE(retry.reply) << retry.reply.error();
        EXPECT_EQ(world.workspace_id(), copy);
        EXPECT_EQ(world.sync().workspace_count(), workspaces + 1);
        const auto stored = world.sync().workspace(copy).value().revisions;
        ASSERT_EQ(stored.size(), revisions);
        // The prefix marks an id given by the cloud. The sidecar and the reply must both use it,
        // because the next commit names it as its base.
        EXPECT_TRUE(stored.back().id.starts_with("cloud-revision-")) << stored.back().id;
        const auto sidecar = cloud::read_sync_metadata(world.root()).value().value();
        EXPECT_EQ(sidecar.workspace_id, copy);
        EXPECT_EQ(sidecar.last_synced_revision_id, stored.back().id);
        EXPECT_EQ(retry.reply->find("workspace")->find("revisionId")->as_string(), stored.back().id);
        // Loads and hashes the folder afresh, so folder, sidecar and cloud are shown to agree on
        // one hash and not merely to repeat a number from the reply.
        const auto local
            = cloud::snapshot_value(world.root(), project::load_project_from_root(world.root()).value());
        EXPECT_EQ(sidecar.last_synced_snapshot_hash, local.value().snapshot_hash);
        EXPECT_EQ(stored.back().snapshot_hash, local.value().snapshot_hash);
        EXPECT_FALSE(fs::exists(world.root() / attempt_file));
    }
};

} // namespace

TEST(CloudKeepLocal, ARetryAfterTheCopyReachedTheCloudFollowsItAndCommitsOnlyWhatChanged)
{
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited before the retry" : "unchanged before the retry");
        // A new world for each round, because a successful retry uses the attempt up.
        OrphanedCopy orphan;
        // What a reader of the record's first form needs is still there.
        const auto attempt = orphan.attempt();
        for (const char* key :
            {"fromWorkspaceId", "workspaceId", "reservationId", "idempotencyKey", "snapshotHash"})
            EXPECT_TRUE(attempt.find(key) && attempt.find(key)->is_string()) << key;
        const std::string copy = attempt.find("workspaceId")->as_string();
        ASSERT_TRUE(orphan.world.sync().workspace(copy));
        if (edited) orphan.edit("edited before the retry");
        // Counted after the lost sends, so the difference further down belongs to the retry alone.
        const size_t commits = orphan.world.sync().count("POST", FakeSyncCloud::commit_path);

        const auto retry = orphan.keep_local();
        orphan.expect_linked_to_the_copy(retry, edited ? 2 : 1, copy);
        // A copy that already holds the folder is linked without another commit; a changed folder
        // is committed on top of the revision the cloud named.
        const auto sent = orphan.world.sync().requests("POST", FakeSyncCloud::commit_path);
        ASSERT_EQ(sent.size(), commits + (edited ? 1 : 0));
        if (edited) {
            // The first revision in the copy is the one whose reply was lost. The retry has to
            // learn its id from the cloud before it can build on it.
            EXPECT_EQ(sent.back().json().find("baseRevisionId")->as_string(),
                orphan.world.sync().workspace(copy)->revisions.front().id);
        }
    }
}

// Three keep-local commands run in a row: one whose replies are lost, one that fails after an
// edit, and one that succeeds. The middle one may change the record but must not lose the copy's
// workspace id.
TEST(CloudKeepLocal, ARetryThatFailsAfterAnEditLeavesTheNextRetryOnTheSameCopy)
{
    const struct {
        const char* name;
        std::function<void(FakeSyncCloud&)> script;
        std::string error;
    } cases[] = {
        {"a refused preflight",
            [](FakeSyncCloud& c) {
                c.preflight_with({500, R"({"message":"Down."})"});
            },
            "Down."},
        {"a refused commit",
            [](FakeSyncCloud& c) {
                c.commit_with({500, R"({"message":"Down."})"});
            },
            "Down."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrphanedCopy orphan;
        const std::string copy = orphan.attempt().find("workspaceId")->as_string();
        // With an edit the folder no longer matches the copy, so this retry cannot merely link it.
        // It has to go through the preflight and the commit, which are the steps the rows make
        // fail.
        orphan.edit("edited before the failing retry");
        c.script(orphan.world.sync());
        const auto failed = orphan.keep_local();
        ASSERT_FALSE(failed.reply);
        // Searches for the cloud's message inside the error, so text added around it does not
        // matter.
        EXPECT_NE(failed.reply.error().find(c.error), std::string::npos) << failed.reply.error();
        // The copy is still the one recorded, whatever keys the failed attempt had.
        EXPECT_EQ(orphan.attempt().find("workspaceId")->as_string(), copy);
        orphan.edit("edited again");

        // Two revisions: the one whose reply was lost and a single commit that holds both edits.
        // The failed retry must not have added one of its own.
        orphan.expect_linked_to_the_copy(orphan.keep_local(), 2, copy);
    }
}

TEST(CloudKeepLocal, AnAttemptRecordedInTheFirstFormIsFollowedToItsCopy)
{
    OrphanedCopy orphan;
    // Only the fields the record first had.
    const auto attempt = orphan.attempt();
    // Rebuilt from the real record, so the ids and keys are ones the fake cloud has met and only
    // the newer fields are left out.
    json::Object first_form;
    for (const char* key :
        {"fromWorkspaceId", "workspaceId", "reservationId", "idempotencyKey", "snapshotHash"})
        first_form.push_back(key, *attempt.find(key));
    test_support::write_text(
        orphan.world.root() / attempt_file, json::to_pretty(json::Value(first_form)) + "\n");
    orphan.edit("edited before the retry");

    // A record without the newer fields must still lead to the same copy, and the edit must arrive
    // as its second revision.
    orphan.expect_linked_to_the_copy(orphan.keep_local(), 2, attempt.find("workspaceId")->as_string());
}

// Recreates the moment between linking the project and deleting the record. The record counts as
// finished when the revision it names is the one in the sidecar; in the other two rows the command
// is judged like a new one.
TEST(CloudKeepLocal, ARetryAfterAKillThatCameOnceTheProjectWasLinkedAnswersForTheFinishedCopy)
{
    // How the record stands when a kill comes after the sidecar's rename: as the finished retry
    // left it just before its removal, naming the revision the project is linked to (or not).
    enum class Record { AsLinked, AsLinkedThenEdited, MovedOnSince, WithoutTheRevision };
    const std::pair<Record, const char*> rows[] = {
        {Record::AsLinked, "the project as linked"},
        {Record::AsLinkedThenEdited, "edited after the link"},
        {Record::MovedOnSince, "the link moved on since"},
        {Record::WithoutTheRevision, "a record that never named the copy's revision"},
    };
    for (const auto& [record, what] : rows) {
        SCOPED_TRACE(what);
        OrphanedCopy orphan;
        // Read before the retry, because a successful retry deletes the file that this test has to
        // put back.
        json::Value left = orphan.attempt();
        const std::string copy = left.find("workspaceId")->as_string();
        // This retry really finishes the copy. From here on the project is linked, and what
        // follows changes only the record and, in one row, the script.
        orphan.expect_linked_to_the_copy(orphan.keep_local(), 1, copy);
        const auto linked = cloud::read_sync_metadata(orphan.world.root()).value().value();
        const auto& revision = linked.last_synced_revision_id;
        // Drops any revision id the record already had and then adds the one the row calls for, so
        // no row depends on what the first attempt wrote.
        json::Object fields;
        for (const auto& member : left.as_object())
            if (member.key != "cloudRevisionId") fields.push_back(member.key, member.value);
        // An id that the sidecar does not hold, as if the project had been synced again after the
        // copy.
        if (record == Record::MovedOnSince) fields.push_back("cloudRevisionId", "cloud-revision-before");
        if (record != Record::MovedOnSince && record != Record::WithoutTheRevision)
            fields.push_back("cloudRevisionId", revision);
        // Puts the record back beside the finished link, which is how a kill just before the
        // removal would leave the two.
        test_support::write_text(
            orphan.world.root() / attempt_file, json::to_pretty(json::Value(fields)) + "\n");
        if (record == Record::AsLinkedThenEdited) orphan.edit("edited after the link");
        const std::string code = read_text(orphan.world.root() / "code" / "intro.js");
        const size_t commits = orphan.world.sync().count("POST", FakeSyncCloud::commit_path);

        const auto retry = orphan.keep_local();
        // The record goes whatever the answer, and nothing more is committed or linked.
        EXPECT_FALSE(fs::exists(orphan.world.root() / attempt_file));
        EXPECT_EQ(orphan.world.sync().count("POST", FakeSyncCloud::commit_path), commits);
        // The whole sidecar is compared. In the edited row this shows that the answer did not take
        // the later edit for something already synced.
        EXPECT_EQ(cloud::read_sync_metadata(orphan.world.root()).value().value(), linked);
        EXPECT_EQ(read_text(orphan.world.root() / "code" / "intro.js"), code);
        EXPECT_EQ(orphan.world.sync().workspace_count(), orphan.workspaces + 1);
        // The record does not match the link here, so it proves nothing about this copy. The
        // project is in step with its cloud head, and the usual refusal applies.
        if (record == Record::MovedOnSince || record == Record::WithoutTheRevision) {
            ASSERT_FALSE(retry.reply);
            EXPECT_EQ(retry.reply.error(),
                "A separate Cloud project is only needed when both Desktop and Cloud changed.");
            continue;
        }
        ASSERT_TRUE(retry.reply) << retry.reply.error();
        const json::Value* workspace = retry.reply->find("workspace");
        EXPECT_EQ(workspace->find("workspaceId")->as_string(), copy);
        EXPECT_EQ(workspace->find("revisionId")->as_string(), revision);
        // The hash is the linked one even when the script was edited afterwards: the answer
        // describes the finished copy and not the folder as it is now.
        EXPECT_EQ(workspace->find("snapshotHash")->as_string(), linked.last_synced_snapshot_hash);
        EXPECT_EQ(workspace->find("cloudProjectId")->as_string(), linked.cloud_project_id);
        EXPECT_EQ(retry.reply->find("project")->find("manifest")->find("workspaceId")->as_string(), copy);
        EXPECT_EQ(retry.progress.back().find("phase")->as_string(), "complete");
        // A later command meets no record of it.
        const auto later = orphan.keep_local();
        ASSERT_FALSE(later.reply);
        EXPECT_EQ(later.reply.error(),
            "A separate Cloud project is only needed when both Desktop and Cloud changed.");
    }
}
