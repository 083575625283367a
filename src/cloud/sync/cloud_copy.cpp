#include "cloud/sync/cloud_copy.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/account/transfer_registry.h"
#include "cloud/sync/cloud_candidate.h"
#include "cloud/sync/cloud_revision.h"
#include "cloud/sync/prepared_cloud_snapshot.h"
#include "cloud/sync/revision_download.h"
#include "cloud/sync/sync_metadata.h"
#include "cloud/sync/workspace_status.h"
#include "platform/files.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "platform/time.h"
#include "project/leftovers.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_store.h"

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <utility>

namespace cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view no_parent_for_copy_text = "Project folder has no parent for a Cloud copy.";
constexpr std::string_view no_snapshot_hash_text = "Cloud workspace has no canonical snapshot hash.";
constexpr int max_copy_choices = 10000;

// The workspace's head as the status call reports it; a member that is not text is absent.
struct WorkspaceHead {
    bool present = false;
    std::optional<std::string> revision_id;
    std::optional<std::string> snapshot_hash;
};

std::optional<std::string> text_member(const json::Value& object, std::string_view key)
{
    const json::Value* member = object.find(key);
    return member && member->is_string() ? std::optional(member->as_string()) : std::nullopt;
}

Result<WorkspaceHead> fetch_workspace_head(const CloudEndpoints& endpoints, const CloudSession& session,
    std::string_view workspace_id, const TransferFlag& cancel)
{
    JsonCall call {
        "GET", workspace_status_url(endpoints, workspace_id), std::nullopt, session.access_token.duplicate()};
    const auto reply = TRY(send_json<json::Value>(call, cancel));
    const json::Value* workspace = reply.is_object() ? reply.find("workspace") : nullptr;
    if (!workspace || workspace->is_null()) return WorkspaceHead {};
    if (!workspace->is_object()) return WorkspaceHead {true, std::nullopt, std::nullopt};
    return WorkspaceHead {
        true, text_member(*workspace, "headRevisionId"), text_member(*workspace, "headSnapshotHash")};
}

// What both commands check first: the link, the local hash (after the first-sync migration) and
// the sidecar's last synced hash.
struct ConflictSides {
    fs::path root;
    SyncMetadata sidecar;
    model::LoadedProject project;
    std::string local_hash;
};

Result<ConflictSides> read_conflict_sides(const CloudContext& state)
{
    auto root = TRY(project_root(state));
    auto sidecar = TRY(read_sync_metadata(root));
    if (!sidecar) return fail(std::string(sync_before_resolving_text));
    auto project = TRY(project::migrate_project_for_first_sync(root));
    auto local_hash = TRY(snapshot_value(root, project)).snapshot_hash;
    return ConflictSides {std::move(root), std::move(*sidecar), std::move(project), std::move(local_hash)};
}

bool both_changed(const ConflictSides& sides, std::string_view head_hash)
{
    const auto& synced = sides.sidecar.last_synced_snapshot_hash;
    return sides.local_hash != synced && head_hash != synced;
}

// After the commit: "project.json" as it is now, not as it was before the upload, with only its
// workspace id changed, and the sidecar for the new workspace, under the project lock so no save
// slips between the read and the writes.
Result<void> point_project_at(const fs::path& root, const CloudPushResult& pushed, timeutil::TimePoint now)
{
    const auto lock = project::lock_project(root);
    auto manifest = TRY(project::read_project_manifest(root / "project.json"));
    manifest.workspace_id = pushed.workspace_id;
    const auto bytes = TRY(pretty_json_bytes(manifest, "local Cloud-copy manifest"));
    TRY(files::atomic_write(root / "project.json", bytes));
    return write_sync_metadata(root,
        synced_metadata(
            pushed.workspace_id, pushed.cloud_project_id, pushed.revision_id, pushed.snapshot_hash, now));
}

Result<CloudKeepLocalCopyResult> keep_local_proper(const CloudContext& state, const CloudEndpoints& endpoints,
    const CloudSession& session, std::string_view operation_id, const TransferFlags& flags,
    const app::ChannelPtr& progress)
{
    const auto sides = TRY(read_conflict_sides(state));
    const auto head = TRY(fetch_workspace_head(endpoints, session, sides.sidecar.workspace_id, flags.cancel));
    if (!head.present || !head.snapshot_hash) return fail(std::string(no_snapshot_hash_text));
    if (!both_changed(sides, *head.snapshot_hash))
        return fail("A separate Cloud project is only needed when both Desktop and Cloud changed.");
    TRY(check_cloud_operation(flags.cancel));

    auto manifest = sides.project.manifest;
    manifest.workspace_id = ids::uuid_v4();
    auto snapshot = TRY(prepare_cloud_snapshot(sides.root, sides.project, manifest));
    const uint64_t asset_bytes = TRY(asset_byte_total(snapshot.assets_manifest));
    const uint64_t total_bytes = TRY(sync_byte_total(snapshot.canonical_bytes, asset_bytes));
    auto pushed = TRY(commit_prepared_snapshot(
        {std::move(snapshot), sides.root, &session, endpoints, *manifest.workspace_id, std::nullopt,
            std::string(operation_id), flags.cancel, flags.cancellable, progress}));

    TRY(point_project_at(sides.root, pushed, state.clock->now()));
    auto project = TRY(project::load_project_from_root(sides.root));
    report_cloud_progress(progress, operation_id, "complete", total_bytes, total_bytes, false,
        "Separate Cloud project committed");
    return CloudKeepLocalCopyResult {std::move(pushed), std::move(project)};
}

constexpr std::string_view head_moved_text
    = "Cloud head changed while preparing the copy. Review the newer revision and retry.";

Result<CloudLocalCopyResult> download_proper(const CloudContext& state, const CloudEndpoints& endpoints,
    const CloudSession& session, std::string_view operation_id, const TransferFlags& flags,
    const app::ChannelPtr& progress)
{
    const auto sides = TRY(read_conflict_sides(state));
    const auto head = TRY(fetch_workspace_head(endpoints, session, sides.sidecar.workspace_id, flags.cancel));
    if (!head.present) return fail("Cloud workspace is unavailable.");
    if (!head.revision_id) return fail(std::string(no_active_revision_text));
    if (!head.snapshot_hash) return fail(std::string(no_snapshot_hash_text));
    if (!both_changed(sides, *head.snapshot_hash))
        return fail("A separate local folder is only needed when both Desktop and Cloud changed.");
    TRY(check_cloud_operation(flags.cancel));

    const auto revision = TRY(fetch_cloud_revision(
        session, endpoints, sides.sidecar.workspace_id, *head.revision_id, flags.cancel));
    if (revision.revision.snapshot_hash != *head.snapshot_hash || !revision.revision.is_head)
        return fail(std::string(head_moved_text));
    const uint64_t total_bytes = listed_asset_bytes(revision.snapshot);

    const auto& root = sides.root;
    if (!has_parent_folder(root)) return fail(std::string(no_parent_for_copy_text));
    const auto name = project_folder_name(root).value_or("project");
    const auto staging_path
        = root.parent_path() / fmt::format(".{}.kestrovan-cloud-copy-{}", name, ids::uuid_v4_simple());
    project::HeldFolder staging(staging_path);
    if (const int code = staging.create(); code != 0)
        return fail("Could not create Cloud-copy staging folder: " + os_error_text(code));

    auto staged = TRY(materialize_cloud_revision_candidate(
        {staging.path(), std::string(operation_id), endpoints, flags.cancel, progress},
        sides.sidecar.workspace_id, revision, session));
    auto manifest = std::move(staged.manifest);
    manifest.workspace_id = ids::uuid_v4();
    manifest.name = suffixed_project_name(manifest.name, cloud_copy_suffix);
    manifest.updated_at = timeutil::format_rfc3339_offset(state.clock->now());
    const auto bytes = TRY(pretty_json_bytes(manifest, "detached Cloud-copy manifest"));
    TRY(files::atomic_write(staging.path() / "project.json", bytes));
    TRY(project::load_project_from_root(staging.path()));
    TRY(check_cloud_operation(flags.cancel));

    const auto destination = TRY(available_cloud_copy_path(root));
    // The point of no return: from here the cancel command refuses this transfer.
    flags.cancellable->store(false, std::memory_order_relaxed);
    report_cloud_progress(progress, operation_id, "installing", total_bytes, total_bytes, false,
        "Installing the validated Cloud copy");
    // A crash just after the rename must not leave a copy of files whose bytes never reached the
    // disk.
    TRY(flush_staged_files(staging.path()));
    std::error_code error;
    fs::rename(staging.path(), destination, error);
    if (error) return fail("Could not install the Cloud copy: " + os_error_text(error));
    staging.keep();

    auto project = TRY(project::load_project_from_root(destination));
    report_cloud_progress(progress, operation_id, "complete", total_bytes, total_bytes, false,
        "Cloud copy saved in a separate local folder");
    return CloudLocalCopyResult {destination.string(), std::move(project)};
}

struct CopyMessages {
    std::string_view validating;
    std::string_view canceled;
};

// The frame both copies share as transfers: the session before anything is registered, the
// registration, the first record, the "canceled" record after a failure while cancel was
// requested, and the release on every path.
template<class Body>
auto run_copy_transfer(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view operation_id, const app::ChannelPtr& progress, CopyMessages messages, Body&& body)
    -> decltype(body(std::declval<const CloudSession&>(), std::declval<const TransferFlags&>()))
{
    const auto session = TRY(current_session(state, endpoints));
    const auto flags = TRY(begin_cloud_operation(state, operation_id));
    report_cloud_progress(progress, operation_id, "validating", 0, 0, true, messages.validating);
    auto result = std::forward<Body>(body)(session, flags);
    if (!result && flags.cancel->load(std::memory_order_relaxed))
        report_cloud_progress(progress, operation_id, "canceled", 0, 0, false, messages.canceled);
    finish_cloud_operation(state, operation_id);
    return result;
}

} // namespace

json::Value CloudLocalCopyResult::to_json() const
{
    return json::Object {{"projectPath", project_path}, {"project", project.to_json()}};
}

json::Value CloudKeepLocalCopyResult::to_json() const
{
    return json::Object {{"workspace", workspace.to_json()}, {"project", project.to_json()}};
}

Result<fs::path> available_cloud_copy_path(const fs::path& project)
{
    if (!has_parent_folder(project)) return fail(std::string(no_parent_for_copy_text));
    const auto name = TRY(project_folder_name(project));
    for (int n = 1; n <= max_copy_choices; ++n) {
        const auto candidate = project.parent_path()
            / (n == 1 ? fmt::format("{}-cloud-copy", name) : fmt::format("{}-cloud-copy-{}", name, n));
        // Whatever takes the name, even a dangling link, makes it unavailable.
        std::error_code error;
        std::ignore = fs::symlink_status(candidate, error);
        if (error) return candidate;
    }
    return fail("Could not choose an unused folder name for the Cloud copy.");
}

std::string suffixed_project_name(std::string_view name, std::string_view suffix)
{
    const std::size_t suffix_scalars = text::scalar_count(suffix);
    const std::size_t room
        = suffix_scalars < max_project_name_scalars ? max_project_name_scalars - suffix_scalars : 0;
    std::string out(text::trim_end(text::take_scalars(text::trim(name), room)));
    out += suffix;
    return out;
}

Result<CloudLocalCopyResult> cloud_download_cloud_copy(const CloudContext& state,
    const CloudEndpoints& endpoints, std::string_view operation_id, app::ChannelPtr progress)
{
    return run_copy_transfer(state, endpoints, operation_id, progress,
        {"Checking the Cloud conflict version", "Cloud copy download canceled; no folder was installed"},
        [&](const CloudSession& session, const TransferFlags& flags) {
            return download_proper(state, endpoints, session, operation_id, flags, progress);
        });
}

Result<CloudKeepLocalCopyResult> cloud_keep_local_as_cloud_copy(const CloudContext& state,
    const CloudEndpoints& endpoints, std::string_view operation_id, app::ChannelPtr progress)
{
    return run_copy_transfer(state, endpoints, operation_id, progress,
        {"Validating the conflict copy", "Cloud copy canceled before commit"},
        [&](const CloudSession& session, const TransferFlags& flags) {
            return keep_local_proper(state, endpoints, session, operation_id, flags, progress);
        });
}

} // namespace cloud
