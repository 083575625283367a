#include "cloud/sync/project_pull.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/account/transfer_registry.h"
#include "cloud/sync/cloud_candidate.h"
#include "cloud/sync/moved_project.h"
#include "cloud/sync/prepared_cloud_snapshot.h"
#include "cloud/sync/revision_download.h"
#include "cloud/sync/sync_metadata.h"
#include "cloud/sync/workspace_status.h"
#include "platform/ids.h"
#include "project/assets_store.h"
#include "project/leftovers.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/project_lock.h"
#include "project/project_store.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

namespace cloud {

namespace fs = std::filesystem;

namespace {

using CloudHead = WorkspaceHead::Revision;

// The local folder as hashed: its hash and the files the hash was made from.
struct LocalState {
    std::string hash;
    std::vector<project_format::CanonicalEntry> tree;
};

Result<LocalState> state_of(const fs::path& root, const model::LoadedProject& project)
{
    LocalState state;
    state.tree = TRY(canonical_tree_of(root, project));
    state.hash = TRY(project_format::canonical_snapshot_hash(state.tree));
    return state;
}

// The files of a folder that is already portable: the hash reads "project.json" and the scene
// files it lists, so only the manifest is read to find them, not the whole project. Media dropped
// into "assets" meanwhile are listed in its manifest first, as a load would.
Result<std::vector<project_format::CanonicalEntry>> portable_tree(const fs::path& root)
{
    TRY(project::ensure_assets_manifest_current(root));
    model::LoadedProject project;
    project.manifest = TRY(project::read_project_manifest(root / "project.json"));
    // Its scene entries name the files read next: only paths the load would accept.
    TRY(project::validate_manifest(project.manifest));
    return canonical_tree_of(root, project);
}

// The local snapshot hash, read under the project lock so it never mixes two states of the folder.
// A folder without a workspace id is made portable first, which takes a full load.
Result<LocalState> local_state(const fs::path& root)
{
    const auto lock = project::lock_project(root);
    const auto manifest = TRY(project::read_project_manifest(root / "project.json"));
    if (!manifest.workspace_id) return state_of(root, TRY(project::migrate_project_for_first_sync(root)));
    LocalState state;
    state.tree = TRY(portable_tree(root));
    state.hash = TRY(project_format::canonical_snapshot_hash(state.tree));
    return state;
}

// The local snapshot hash once more, for a folder that `local_state` made portable already: the
// same files with the same bytes have the same hash; any change is hashed anew.
Result<std::string> local_hash_again(const fs::path& root, const LocalState& before)
{
    auto tree = TRY(portable_tree(root));
    const bool same = std::ranges::equal(tree, before.tree,
        [](const auto& a, const auto& b) { return a.path == b.path && a.bytes == b.bytes; });
    if (same) return before.hash;
    return project_format::canonical_snapshot_hash(std::move(tree));
}

// The folder already holds the head while its sidecar names an older revision: a push that ended
// after its commit and before its sidecar write, or these very files published from elsewhere.
// Nothing needs downloading; the sidecar now names the head, so that neither side reads as
// changed, unless the files or the link changed meanwhile.
Result<CloudPullResult> record_matching_head(const CloudContext& state, const fs::path& root,
    const SyncMetadata& sidecar, const LocalState& local, const CloudHead& head)
{
    const auto lock = project::lock_project(root);
    if (TRY(local_hash_again(root, local)) != local.hash) return fail(std::string(both_changed_text));
    const auto current = TRY(read_sync_metadata(root));
    if (current && current->workspace_id == sidecar.workspace_id)
        TRY(write_sync_metadata(root,
            synced_metadata(sidecar.workspace_id, sidecar.cloud_project_id, head.revision_id,
                head.snapshot_hash, state.clock->now())));
    return fail(std::string(already_matches_text));
}

Result<CloudPullResult> pull_proper(const CloudContext& state, const CloudEndpoints& endpoints,
    const CloudSession& session, std::string_view operation_id, const TransferFlags& flags,
    const bridge::ChannelPtr& progress)
{
    const auto root = TRY(project_root(state));
    const auto sidecar = TRY(read_sync_metadata(root));
    if (!sidecar) return fail("Sync this project before pulling a Cloud revision.");
    const LocalState local = TRY(local_state(root));
    const auto workspace = TRY(fetch_workspace_head(endpoints, session, sidecar->workspace_id, flags.cancel));
    const auto head = TRY(workspace.head_revision());
    if (local.hash == head.snapshot_hash && local.hash != sidecar->last_synced_snapshot_hash)
        return record_matching_head(state, root, *sidecar, local, head);
    TRY(decide_pull(local.hash, sidecar->last_synced_snapshot_hash, head.snapshot_hash));
    TRY(check_cloud_operation(flags.cancel));

    auto revision = TRY(
        fetch_cloud_revision(session, endpoints, sidecar->workspace_id, head.revision_id, flags.cancel));
    if (revision.revision.snapshot_hash != head.snapshot_hash || !revision.revision.is_head)
        return fail("Cloud head changed while preparing the pull. Review the newer revision and retry.");
    const uint64_t total = listed_asset_bytes(revision.snapshot);

    if (!root.has_parent_path() || root.parent_path() == root)
        return fail(std::string(no_parent_for_update_text));
    const std::string name = project_folder_name(root).value_or("project");
    project::HeldFolder staging(root.parent_path()
        / fmt::format(".{}.kestrovan-incoming-{}", project::sibling_name_part(name), ids::uuid_v4_simple()));
    if (const int code = staging.create(); code != 0) {
        std::error_code error(code, std::generic_category());
        return fail("Could not create Cloud pull staging folder: " + error.message());
    }

    auto staged = TRY(materialize_cloud_revision_candidate(
        {staging.path(), std::string(operation_id), endpoints, flags.cancel, progress}, sidecar->workspace_id,
        revision, session));
    TRY(write_sync_metadata(staging.path(),
        synced_metadata(sidecar->workspace_id, sidecar->cloud_project_id, revision.revision.revision_id,
            revision.revision.snapshot_hash, state.clock->now())));
    TRY(check_cloud_operation(flags.cancel));

    // From the second reading of the local hash to the reload nothing else changes the folder: an
    // edit saved while the revision downloaded would otherwise go into the backup unseen.
    const auto lock = project::lock_project(root);
    if (TRY(local_hash_again(root, local)) != local.hash) return fail(std::string(both_changed_text));
    flags.cancellable->store(false, std::memory_order_relaxed);
    report_cloud_progress(progress, operation_id, "installing", total, total, false,
        "Installing the validated Cloud version atomically");
    std::string backup_path = TRY(install_cloud_candidate(root, staging.path()));
    staging.keep();
    // Still under the lock, the renames moved the verified files unchanged: the staged load, its
    // paths moved to the project folder, is what loading them once more would read.
    auto moved = moved_project(std::move(staged), staging.path(), root);
    auto project = moved ? std::move(*moved) : TRY(project::load_project_from_root(root));
    report_cloud_progress(progress, operation_id, "complete", total, total, false,
        "Cloud version installed with a local backup");
    return CloudPullResult {std::move(revision.revision), std::move(backup_path), std::move(project)};
}

} // namespace

json::Value CloudPullResult::to_json() const
{
    return json::Object {
        {"revision", revision.to_json()}, {"backupPath", backup_path}, {"project", project.to_json()}};
}

Result<void> decide_pull(
    std::string_view local_hash, std::string_view last_synced_hash, std::string_view head_hash)
{
    const bool local_unchanged = local_hash == last_synced_hash;
    const bool head_unchanged = head_hash == last_synced_hash;
    if (local_unchanged && head_unchanged) return fail(std::string(already_matches_text));
    if (head_unchanged) return fail("Cloud has no newer revision. Push the local changes instead.");
    if (!local_unchanged) return fail(std::string(both_changed_text));
    return {};
}

Result<CloudPullResult> cloud_pull_project(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view operation_id, bridge::ChannelPtr progress)
{
    const auto session = TRY(current_session(state, endpoints));
    const auto flags = TRY(begin_cloud_operation(state, operation_id));
    report_cloud_progress(
        progress, operation_id, "validating", 0, 0, true, "Checking the active Cloud version");
    auto result = pull_proper(state, endpoints, session, operation_id, flags, progress);
    if (!result && flags.cancel->load(std::memory_order_relaxed))
        report_cloud_progress(progress, operation_id, "canceled", 0, 0, false,
            "Cloud pull canceled; the open project was not changed");
    finish_cloud_operation(state, operation_id);
    return result;
}

} // namespace cloud
