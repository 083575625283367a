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
#include "platform/json/reader.h"
#include "platform/json/writer.h"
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

// Where the keys of a copy's commit wait until the project points at the copy. A process that
// ends between the commit and that write leaves a workspace in the cloud that nothing local names;
// the retry repeats that very commit, which the cloud recognises by its idempotency key, instead
// of making a second copy.
constexpr std::string_view copy_attempt_file = ".kestrovan/cloud-copy-attempt.json";

struct CopyAttempt {
    std::string workspace_id;
    std::string reservation_id;
    std::string idempotency_key;
    std::string snapshot_hash;
};

// The attempt left for the workspace the project is still linked to; anything else there (none,
// another link's, unreadable) starts afresh.
std::optional<CopyAttempt> read_copy_attempt(const fs::path& root, std::string_view from_workspace)
{
    const auto bytes = files::read_file(root / copy_attempt_file);
    if (!bytes) return std::nullopt;
    const auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    const auto from = text_member(*value, "fromWorkspaceId");
    auto workspace = text_member(*value, "workspaceId");
    auto reservation = text_member(*value, "reservationId");
    auto key = text_member(*value, "idempotencyKey");
    auto hash = text_member(*value, "snapshotHash");
    if (from != from_workspace || !workspace || !reservation || !key || !hash) return std::nullopt;
    if (workspace->empty() || reservation->empty() || key->empty()) return std::nullopt;
    return CopyAttempt {std::move(*workspace), std::move(*reservation), std::move(*key), std::move(*hash)};
}

Result<void> write_copy_attempt(
    const fs::path& root, std::string_view from_workspace, const CopyAttempt& attempt)
{
    const json::Value record = json::Object {{"fromWorkspaceId", std::string(from_workspace)},
        {"workspaceId", attempt.workspace_id}, {"reservationId", attempt.reservation_id},
        {"idempotencyKey", attempt.idempotency_key}, {"snapshotHash", attempt.snapshot_hash}};
    std::string bytes = json::to_pretty(record);
    bytes += '\n';
    const auto lock = project::lock_project(root);
    return files::atomic_write(root / copy_attempt_file, bytes);
}

// After the commit: "project.json" as it is now, not as it was before the upload, with only its
// workspace id changed, and the sidecar for the new workspace, under the project lock so no save
// slips between the read and the writes. The attempt's keys are dropped last: a retry after a kill
// before that finds the project already linked to the copy.
Result<void> point_project_at(const fs::path& root, const CloudPushResult& pushed, timeutil::TimePoint now)
{
    const auto lock = project::lock_project(root);
    auto manifest = TRY(project::read_project_manifest(root / "project.json"));
    manifest.workspace_id = pushed.workspace_id;
    const auto bytes = TRY(pretty_json_bytes(manifest, "local Cloud-copy manifest"));
    TRY(files::atomic_write(root / "project.json", bytes));
    TRY(write_sync_metadata(root,
        synced_metadata(
            pushed.workspace_id, pushed.cloud_project_id, pushed.revision_id, pushed.snapshot_hash, now)));
    std::error_code ignored;
    fs::remove(root / copy_attempt_file, ignored);
    return {};
}

struct CopyCommit {
    const ConflictSides& sides;
    const CloudEndpoints& endpoints;
    const CloudSession& session;
    std::string_view operation_id;
    const TransferFlags& flags;
    const bridge::ChannelPtr& progress;
};

// One commit of the local project as the copy `workspace_id` on `base`. The same files as an
// earlier attempt's go out with its keys, so that the cloud applies them once; other files get
// fresh keys. The keys are kept before anything reaches the cloud.
Result<CloudPushResult> commit_copy(const CopyCommit& copy, const std::string& workspace_id,
    const std::optional<CopyAttempt>& earlier, std::optional<std::string> base, uint64_t& total_bytes)
{
    auto manifest = copy.sides.project.manifest;
    manifest.workspace_id = workspace_id;
    auto snapshot = TRY(prepare_cloud_snapshot(copy.sides.root, copy.sides.project, manifest));
    const uint64_t asset_bytes = TRY(asset_byte_total(snapshot.assets_manifest));
    total_bytes = TRY(sync_byte_total(snapshot.canonical_bytes, asset_bytes));
    CopyAttempt attempt {workspace_id, ids::uuid_v4_simple(), ids::uuid_v4_simple(), snapshot.snapshot_hash};
    if (earlier && !base && earlier->snapshot_hash == attempt.snapshot_hash) attempt = *earlier;
    TRY(write_copy_attempt(copy.sides.root, copy.sides.sidecar.workspace_id, attempt));
    return commit_prepared_snapshot({std::move(snapshot), copy.sides.root, &copy.session, copy.endpoints,
        workspace_id, std::move(base), std::string(copy.operation_id), copy.flags.cancel,
        copy.flags.cancellable, copy.progress, attempt.reservation_id, attempt.idempotency_key});
}

Result<CloudKeepLocalCopyResult> keep_local_proper(const CloudContext& state, const CloudEndpoints& endpoints,
    const CloudSession& session, std::string_view operation_id, const TransferFlags& flags,
    const bridge::ChannelPtr& progress)
{
    const auto sides = TRY(read_conflict_sides(state));
    const auto head = TRY(fetch_workspace_head(endpoints, session, sides.sidecar.workspace_id, flags.cancel));
    if (!head.present || !head.snapshot_hash) return fail(std::string(no_snapshot_hash_text));
    if (!both_changed(sides, *head.snapshot_hash))
        return fail("A separate Cloud project is only needed when both Desktop and Cloud changed.");
    TRY(check_cloud_operation(flags.cancel));

    const CopyCommit copy {sides, endpoints, session, operation_id, flags, progress};
    const auto earlier = read_copy_attempt(sides.root, sides.sidecar.workspace_id);
    const std::string workspace_id = earlier ? earlier->workspace_id : ids::uuid_v4();
    uint64_t total_bytes = 0;
    auto committed = commit_copy(copy, workspace_id, earlier, std::nullopt, total_bytes);
    // Files changed since an earlier attempt whose commit reached the cloud: that copy moves on
    // from the revision it made rather than a second copy starting.
    if (!committed && committed.error() == conflict_text && earlier)
        committed = commit_copy(copy, workspace_id, earlier, earlier->reservation_id, total_bytes);
    auto pushed = TRY(std::move(committed));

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
    const bridge::ChannelPtr& progress)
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
    std::string_view operation_id, const bridge::ChannelPtr& progress, CopyMessages messages, Body&& body)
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
    const CloudEndpoints& endpoints, std::string_view operation_id, bridge::ChannelPtr progress)
{
    return run_copy_transfer(state, endpoints, operation_id, progress,
        {"Checking the Cloud conflict version", "Cloud copy download canceled; no folder was installed"},
        [&](const CloudSession& session, const TransferFlags& flags) {
            return download_proper(state, endpoints, session, operation_id, flags, progress);
        });
}

Result<CloudKeepLocalCopyResult> cloud_keep_local_as_cloud_copy(const CloudContext& state,
    const CloudEndpoints& endpoints, std::string_view operation_id, bridge::ChannelPtr progress)
{
    return run_copy_transfer(state, endpoints, operation_id, progress,
        {"Validating the conflict copy", "Cloud copy canceled before commit"},
        [&](const CloudSession& session, const TransferFlags& flags) {
            return keep_local_proper(state, endpoints, session, operation_id, flags, progress);
        });
}

} // namespace cloud
