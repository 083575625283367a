#include "cloud/sync/project_push.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/account/transfer_registry.h"
#include "cloud/sync/cloud_revision.h"
#include "cloud/sync/project_asset_upload.h"
#include "cloud/sync/sync_metadata.h"
#include "cloud/sync/workspace_status.h"
#include "platform/files.h"
#include "platform/http/client.h"
#include "platform/ids.h"
#include "platform/json/writer.h"
#include "project/change_guards.h"
#include "project/file_limits.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_store.h"

#include <fmt/format.h>

namespace cloud {

namespace fs = std::filesystem;

namespace {

json::Value optional_text(const std::optional<std::string>& text)
{
    return text ? json::Value(*text) : json::Value();
}

json::Value preflight_body(
    const SnapshotCommit& commit, std::string_view reservation_id, uint64_t asset_bytes)
{
    const auto& snapshot = commit.snapshot;
    json::Array assets;
    assets.reserve(snapshot.assets_manifest.assets.size());
    for (const auto& entry : snapshot.assets_manifest.assets)
        assets.push_back(json::Object {{"sha256", entry.sha256}, {"byteLength", entry.byte_length}});
    uint64_t total = 0;
    if (__builtin_add_overflow(snapshot.canonical_bytes, asset_bytes, &total)) total = UINT64_MAX;
    return json::Object {{"workspaceId", commit.workspace_id},
        {"baseRevisionId", optional_text(commit.base_revision_id)},
        {"reservationId", std::string(reservation_id)}, {"snapshotHash", snapshot.snapshot_hash},
        {"canonicalBytes", snapshot.canonical_bytes}, {"assetBytes", asset_bytes}, {"totalBytes", total},
        {"assetCount", snapshot.asset_count}, {"assets", std::move(assets)}};
}

// A failure of the preflight that the cancel flag caused is the cancel.
Result<void> canceled_or(const SnapshotCommit& commit, std::string error)
{
    if (commit.cancel && commit.cancel->load(std::memory_order_relaxed)
        && error.ends_with(http::canceled_error))
        return fail(std::string(sync_canceled_text));
    return fail(std::move(error));
}

// The preflight goes out on a client of its own, without "Accept", and is never repeated: it
// reserves the revision. The cancel flag drops it, also while the cloud sends nothing.
Result<void> send_preflight(const SnapshotCommit& commit, json::Value body)
{
    auto client = http::Client::create({.timeout = preflight_time_limit});
    if (!client) return fail("Could not run Cloud preflight: " + client.error());
    http::Request request;
    request.method = "POST";
    request.url = commit.endpoints.api_base + "/desktop/v1/workspaces/preflight";
    request.headers = {
        {std::string(desktop_version_header), KESTROVAN_VERSION},
        {std::string(project_format_header), std::string(project_format_version)},
        {"Content-Type", "application/json"},
    };
    request.without_headers = {"Accept"};
    request.bearer = commit.session->access_token.duplicate();
    request.body = json::to_compact(body);
    request.cancel = commit.cancel.get();
    auto response = client->open(std::move(request));
    if (!response) return canceled_or(commit, "Could not run Cloud preflight: " + response.error());
    const long status = response->status();
    if (http::is_success(status) && status != 200) {
        // Not what the reservation answers; nothing is uploaded against it.
        return fail(
            fmt::format("Cloud preflight returned an unexpected status {}.", http::status_text(status)));
    }
    if (auto reply = response_json<json::Value>(std::move(*response), small_reply_limit); !reply)
        return canceled_or(commit, std::move(reply).error());
    return {};
}

void report(const SnapshotCommit& commit, std::string_view phase, uint64_t completed, uint64_t total,
    bool cancellable, std::string_view message)
{
    report_cloud_progress(
        commit.progress, commit.operation_id, phase, completed, total, cancellable, message);
}

} // namespace

json::Value CloudPushResult::to_json() const
{
    return json::Object {{"workspaceId", workspace_id}, {"revisionId", revision_id},
        {"snapshotHash", snapshot_hash}, {"cloudProjectId", cloud_project_id}, {"openUrl", open_url}};
}

Result<CloudPushResult> commit_prepared_snapshot(SnapshotCommit commit)
{
    const uint64_t asset_bytes = TRY(asset_byte_total(commit.snapshot.assets_manifest));
    const uint64_t total_bytes = TRY(sync_byte_total(commit.snapshot.canonical_bytes, asset_bytes));
    // A revision that no pull could read back is never published, nor anything uploaded for it.
    TRY(check_revision_snapshot_size(commit.snapshot.snapshot));
    const std::string reservation_id
        = commit.reservation_id.empty() ? ids::uuid_v4_simple() : commit.reservation_id;
    const std::string idempotency_key
        = commit.idempotency_key.empty() ? ids::uuid_v4_simple() : commit.idempotency_key;

    TRY(check_cloud_operation(commit.cancel));
    report(commit, "preflight", 0, total_bytes, true, "Checking Cloud access, quota, and current version");
    TRY(send_preflight(commit, preflight_body(commit, reservation_id, asset_bytes)));
    TRY(check_cloud_operation(commit.cancel));

    TRY(upload_project_assets({commit.root, commit.workspace_id, reservation_id, commit.operation_id,
        &commit.snapshot.assets_manifest, commit.session, commit.endpoints, commit.cancel, commit.progress,
        asset_bytes, total_bytes}));
    TRY(check_cloud_operation(commit.cancel));

    // The point of no return: from here the cancel command refuses this transfer.
    commit.cancellable->store(false, std::memory_order_relaxed);
    report(
        commit, "committing", asset_bytes, total_bytes, false, "Publishing the approved version atomically");

    json::Value body = json::Object {{"baseRevisionId", optional_text(commit.base_revision_id)},
        {"reservationId", reservation_id}, {"revisionId", reservation_id},
        {"idempotencyKey", idempotency_key}, {"snapshotHash", commit.snapshot.snapshot_hash},
        {"snapshot", std::move(commit.snapshot.snapshot)}};
    JsonCall call {"POST", commit.endpoints.api_base + "/desktop/v1/workspaces/commit", std::move(body),
        commit.session->access_token.duplicate(), small_reply_limit};
    // Every attempt carries the same idempotency key, so a commit whose reply was lost is not
    // applied twice.
    const json::Value reply
        = TRY(send_json_with_network_retry<json::Value>(std::move(call), nullptr, commit.operation_id).get());
    const json::Value* status = reply.is_object() ? reply.find("status") : nullptr;
    if (status && status->is_string() && status->as_string() == "conflict")
        return fail(std::string(conflict_text));
    const json::Value* project_id = reply.is_object() ? reply.find("cloudProjectId") : nullptr;
    if (!project_id || !project_id->is_string()) return fail("Cloud commit did not return a project id.");
    const json::Value* revision = reply.find("revisionId");
    return CloudPushResult {commit.workspace_id,
        revision && revision->is_string() ? revision->as_string() : reservation_id,
        commit.snapshot.snapshot_hash, project_id->as_string(),
        workspace_open_url(commit.endpoints, commit.workspace_id)};
}

namespace {

// A commit refused because the workspace moved on may have found the very same version at its
// head: a push whose process ended after its commit and before its sidecar write, or another
// window or device that published these files. The folder matches that head, so it is what this
// push records; any other head keeps the refusal.
Result<CloudPushResult> head_with_hash(const CloudSession& session, const CloudEndpoints& endpoints,
    const std::string& workspace_id, const std::string& snapshot_hash, const TransferFlag& cancel)
{
    const auto reply = fetch_workspace_head(endpoints, session, workspace_id, cancel);
    if (!reply) return fail(std::string(conflict_text));
    const auto head = reply->text("headRevisionId");
    const auto head_hash = reply->text("headSnapshotHash");
    const auto project_id = reply->text("cloudProjectId");
    if (!head || !project_id || head_hash != snapshot_hash) return fail(std::string(conflict_text));
    return CloudPushResult {
        workspace_id, *head, snapshot_hash, *project_id, workspace_open_url(endpoints, workspace_id)};
}

Result<CloudPushResult> push_proper(const CloudContext& state, const CloudEndpoints& endpoints,
    const CloudSession& session, std::string_view operation_id, std::string_view expected_hash,
    const TransferFlags& flags, const bridge::ChannelPtr& progress)
{
    const auto root = TRY(project_root(state));
    const auto project = TRY(project::migrate_project_for_first_sync(root));
    const auto sidecar = TRY(read_sync_metadata(root));
    const std::string workspace_id = TRY(check_link_identity(project.manifest, sidecar));
    auto snapshot = TRY(prepare_cloud_snapshot(root, project, project.manifest));
    TRY(validate_approved_snapshot(expected_hash, snapshot.snapshot_hash));
    TRY(check_cloud_operation(flags.cancel));
    const uint64_t asset_bytes = TRY(asset_byte_total(snapshot.assets_manifest));
    const uint64_t total_bytes = TRY(sync_byte_total(snapshot.canonical_bytes, asset_bytes));

    std::optional<std::string> base;
    if (sidecar) base = sidecar->last_synced_revision_id;
    const std::string snapshot_hash = snapshot.snapshot_hash;
    auto committed = commit_prepared_snapshot({std::move(snapshot), root, &session, endpoints, workspace_id,
        std::move(base), std::string(operation_id), flags.cancel, flags.cancellable, progress, {}, {}});
    if (!committed && committed.error() == conflict_text)
        committed = head_with_hash(session, endpoints, workspace_id, snapshot_hash, flags.cancel);
    auto result = TRY(std::move(committed));

    {
        // Another window may have unlinked the folder while this one uploaded: the link written
        // back then would name the old workspace beside the folder's new identity.
        const auto lock = project::lock_project(root);
        const auto manifest = TRY(project::read_project_manifest(root / "project.json"));
        if (manifest.workspace_id != workspace_id) return fail(std::string(unlinked_during_push_text));
        // A link that took its name before its folder's flush failed goes back with the failure:
        // the reply says the link was not written, and the retry finds the cloud's head holding
        // these files.
        const auto sidecar_path = root / fs::path(std::string(sync_metadata_file));
        std::optional<std::string> old_sidecar;
        std::error_code missing;
        if (fs::exists(sidecar_path, missing))
            old_sidecar = TRY(files::read_file(sidecar_path, project::max_record_file_bytes));
        project::ReplacedFiles replaced;
        replaced.replaced(sidecar_path, std::move(old_sidecar));
        TRY(write_sync_metadata(root,
            synced_metadata(workspace_id, result.cloud_project_id, result.revision_id, result.snapshot_hash,
                state.clock->now())));
        replaced.keep();
    }
    report_cloud_progress(
        progress, operation_id, "complete", total_bytes, total_bytes, false, "Cloud version committed");
    return result;
}

} // namespace

Result<CloudPushResult> cloud_push_project(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view operation_id, std::string_view expected_snapshot_hash, bridge::ChannelPtr progress)
{
    const auto session = TRY(current_session(state, endpoints));
    // Without an open project there is nothing to register, whatever the operation id.
    TRY(project_root(state));
    const auto flags = TRY(begin_cloud_operation(state, operation_id));
    report_cloud_progress(
        progress, operation_id, "validating", 0, 0, true, "Revalidating the approved local snapshot");
    auto result
        = push_proper(state, endpoints, session, operation_id, expected_snapshot_hash, flags, progress);
    if (!result && flags.cancel->load(std::memory_order_relaxed))
        report_cloud_progress(
            progress, operation_id, "canceled", 0, 0, false, "Cloud sync canceled before commit");
    finish_cloud_operation(state, operation_id);
    return result;
}

} // namespace cloud
