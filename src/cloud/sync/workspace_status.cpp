/*
 * Compares the open project with the head its cloud workspace reports, and measures the project
 * before a sync. For a status, the sidecar names the workspace, fetch_workspace_head asks the
 * cloud for its head, and a snapshot hash of the local files is set against both to tell which
 * side has moved. The preflight sends no workspace request of its own: it checks the link and adds
 * up the sizes of a prepared snapshot. Cloud replies are read leniently, member by member, so a
 * value of the wrong type is treated like a missing one, and each caller decides whether that is
 * an error.
 */
#include "cloud/sync/workspace_status.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/sync/cloud_revision.h"
#include "cloud/sync/prepared_cloud_snapshot.h"
#include "cloud/sync/sync_metadata.h"
#include "project/load.h"
#include "project/project_store.h"

#include <cctype>
#include <fmt/format.h>

namespace cloud {

namespace {

// application/x-www-form-urlencoded, as a query value is written.
std::string form_encode(std::string_view text)
{
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and a UTF-8 byte above 127 can be
    // negative as a plain char. Such bytes are escaped one by one; "a b/c" becomes "a+b%2Fc".
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
    return out;
}

// Takes the type test as a member pointer, such as &json::Value::is_string, and returns null both
// for a missing key and for a value that fails the test. The result points into `object`, so it
// must not outlive it.
const json::Value* member_of_kind(
    const json::Value& object, std::string_view key, bool (json::Value::*is)() const)
{
    const json::Value* member = object.find(key);
    return member && (member->*is)() ? member : nullptr;
}

// The status request's address for a workspace, its id form-encoded.
std::string workspace_status_url(const CloudEndpoints& endpoints, std::string_view workspace_id)
{
    return endpoints.api_base + "/desktop/v1/workspaces/status?workspaceId=" + form_encode(workspace_id);
}

// An integer of the cloud's that fits a signed 64-bit value; other members count as absent.
std::optional<int64_t> integer_member(const json::Value& object, std::string_view key)
{
    const json::Value* member = object.find(key);
    if (!member) return std::nullopt;
    if (member->is_signed()) return member->as_signed();
    // Larger values would turn negative in the cast, so 9223372036854775808 is treated as absent
    // while 9223372036854775807 is kept.
    if (member->is_unsigned() && member->as_unsigned() <= uint64_t(INT64_MAX))
        return static_cast<int64_t>(member->as_unsigned());
    return std::nullopt;
}

} // namespace

std::optional<std::string> text_member(const json::Value& object, std::string_view key)
{
    const json::Value* member = member_of_kind(object, key, &json::Value::is_string);
    return member ? std::optional(member->as_string()) : std::nullopt;
}

json::Value CloudWorkspaceStatus::to_json() const
{
    json::Object out {{"workspaceId", workspace_id}, {"headRevisionId", head_revision_id},
        {"headSnapshotHash", head_snapshot_hash}, {"cloudProjectId", cloud_project_id}, {"openUrl", open_url},
        {"localHasChanges", local_has_changes}, {"cloudHasChanges", cloud_has_changes},
        {"conflict", conflict}, {"updatedAt", updated_at}};
    // An absent time leaves its key out altogether instead of writing null.
    if (cloud_project_updated_at) out.push_back("cloudProjectUpdatedAt", *cloud_project_updated_at);
    if (deletion_requested_at) out.push_back("deletionRequestedAt", *deletion_requested_at);
    if (delete_after) out.push_back("deleteAfter", *delete_after);
    return out;
}

json::Value CloudProjectPreflight::to_json() const
{
    return json::Object {{"snapshotHash", snapshot_hash}, {"canonicalFileCount", canonical_file_count},
        {"canonicalBytes", canonical_bytes}, {"assetCount", asset_count}, {"assetBytes", asset_bytes},
        {"totalBytes", total_bytes}, {"alreadyLinked", already_linked}};
}

Result<CloudDeletionStatus> CloudDeletionStatus::from_json(const json::Value& value)
{
    if (!value.is_object())
        return fail("Cloud returned an invalid response: expected a deletion status object");
    const auto requested = integer_member(value, "deletionRequestedAt");
    const auto after = integer_member(value, "deleteAfter");
    // Both times are needed: a reply with only one is refused, as is one that gives a time as text
    // or as a fraction.
    if (!requested || !after)
        return fail(
            "Cloud returned an invalid response: deletionRequestedAt and deleteAfter must be integers");
    return CloudDeletionStatus {*requested, *after};
}

json::Value CloudDeletionStatus::to_json() const
{
    return json::Object {{"deletionRequestedAt", deletion_requested_at}, {"deleteAfter", delete_after}};
}

std::optional<std::string> WorkspaceHead::text(std::string_view key) const
{
    // The workspace can hold something other than an object, so its type is tested before the
    // lookup.
    return workspace.is_object() ? text_member(workspace, key) : std::nullopt;
}

Result<WorkspaceHead::Revision> WorkspaceHead::head_revision() const
{
    // The order decides which error is shown: an unknown workspace first, then a missing revision,
    // then a missing hash. A returned Revision therefore has both texts.
    if (!known()) return fail("Cloud workspace is unavailable.");
    auto revision_id = text("headRevisionId");
    if (!revision_id) return fail(std::string(no_active_revision_text));
    auto snapshot_hash = text("headSnapshotHash");
    if (!snapshot_hash) return fail(std::string(no_snapshot_hash_text));
    return Revision {std::move(*revision_id), std::move(*snapshot_hash)};
}

Result<WorkspaceHead> fetch_workspace_head(const CloudEndpoints& endpoints, const CloudSession& session,
    std::string_view workspace_id, const TransferFlag& cancel)
{
    JsonCall call {"GET", workspace_status_url(endpoints, workspace_id), std::nullopt,
        session.access_token.duplicate(), small_reply_limit};
    auto reply = TRY(send_json<json::Value>(call, cancel));
    json::Value* workspace = reply.is_object() ? reply.find("workspace") : nullptr;
    // A reply without the member is not an error here; it gives a default head, and the caller
    // decides what that means.
    if (!workspace) return WorkspaceHead {};
    // Moves the member out of the local reply, which is not used again, so the JSON tree is not
    // copied.
    return WorkspaceHead {std::move(*workspace)};
}

std::string workspace_open_url(const CloudEndpoints& endpoints, std::string_view workspace_id)
{
    return endpoints.web_base + "/studio?workspaceId=" + std::string(workspace_id);
}

Result<std::optional<CloudWorkspaceStatus>> cloud_workspace_status(
    const CloudContext& state, const CloudEndpoints& endpoints)
{
    const auto root = TRY(project_root(state));
    const auto sidecar = TRY(read_sync_metadata(root));
    // An unlinked folder has no status, and this returns before a session is needed or a request
    // is sent.
    if (!sidecar) return std::nullopt;
    const auto session = TRY(current_session(state, endpoints));
    // A status call belongs to no transfer, so nothing cancels it.
    const auto head = TRY(fetch_workspace_head(endpoints, session, sidecar->workspace_id, TransferFlag {}));
    // Anything but an object, null included, gives no status instead of an error. The local
    // project is loaded and hashed only after this, so that work is spared.
    if (!head.workspace.is_object()) return std::nullopt;
    const json::Value* workspace = &head.workspace;
    auto cloud_project_id = text_member(*workspace, "cloudProjectId");
    if (!cloud_project_id) return fail("Cloud status did not include a project id.");

    const auto project = TRY(project::load_project_from_root(root));
    const auto snapshot = TRY(snapshot_value(root, project));

    CloudWorkspaceStatus status;
    status.workspace_id = sidecar->workspace_id;
    status.head_revision_id = text_member(*workspace, "headRevisionId").value_or("");
    status.head_snapshot_hash = text_member(*workspace, "headSnapshotHash").value_or("");
    status.cloud_project_id = std::move(*cloud_project_id);
    status.open_url = workspace_open_url(endpoints, sidecar->workspace_id);
    // Compares content hashes, so an edit that was undone again does not count as a change.
    status.local_has_changes = snapshot.snapshot_hash != sidecar->last_synced_snapshot_hash;
    const json::Value* flagged = member_of_kind(*workspace, "cloudHasChanges", &json::Value::is_bool);
    // Any one sign is enough: the cloud's own flag, another head revision or another head hash. A
    // flag that is false or missing does not outweigh a difference in the other two.
    status.cloud_has_changes = (flagged && flagged->as_bool())
        || status.head_revision_id != sidecar->last_synced_revision_id
        || status.head_snapshot_hash != sidecar->last_synced_snapshot_hash;
    // Files that are the head's own are no conflict, whatever revision the sidecar still names
    // (a push that ended before writing it): a push or a pull then records the head.
    status.conflict = status.local_has_changes && status.cloud_has_changes
        && snapshot.snapshot_hash != status.head_snapshot_hash;
    status.updated_at = integer_member(*workspace, "updatedAt").value_or(0);
    status.cloud_project_updated_at = integer_member(*workspace, "cloudProjectUpdatedAt");
    status.deletion_requested_at = integer_member(*workspace, "deletionRequestedAt");
    status.delete_after = integer_member(*workspace, "deleteAfter");
    return std::optional(std::move(status));
}

Result<CloudProjectPreflight> cloud_project_preflight(
    const CloudContext& state, const CloudEndpoints& endpoints)
{
    // The session itself is not used; the call is here so that a session failure ends the
    // preflight before the migration call.
    TRY(current_session(state, endpoints));
    const auto root = TRY(project_root(state));
    const auto project = TRY(project::migrate_project_for_first_sync(root));
    const auto sidecar = TRY(read_sync_metadata(root));
    // Uses the manifest the migration returned, and only the verdict matters, so the returned id
    // is dropped. A sidecar of another workspace stops here, before the snapshot is prepared.
    TRY(check_link_identity(project.manifest, sidecar));
    const auto snapshot = TRY(prepare_cloud_snapshot(root, project, project.manifest));
    const uint64_t asset_bytes = TRY(asset_byte_total(snapshot.assets_manifest));
    // Both sums can fail, and a failure ends the preflight instead of reporting a wrong total.
    const uint64_t total_bytes = TRY(sync_byte_total(snapshot.canonical_bytes, asset_bytes));
    // The file count follows from the scenes alone: 3 scenes give 2 + 2 * 3 = 8. The cast keeps
    // the arithmetic in 64 bits.
    return CloudProjectPreflight {snapshot.snapshot_hash, 2 + 2 * uint64_t(project.manifest.scenes.size()),
        snapshot.canonical_bytes, snapshot.asset_count, asset_bytes, total_bytes, sidecar.has_value()};
}

// A kind stored on the asset wins over its media type. Otherwise the first match decides, with
// case mattering: "video/mp4" gives "video", and a type that matches no test, such as "image/png",
// gives "image".
std::string project_asset_kind(const model::ProjectAsset& asset)
{
    if (asset.kind) return *asset.kind;
    if (asset.mime_type.starts_with("video/")) return "video";
    if (asset.mime_type.starts_with("model/")) return "model";
    if (asset.mime_type == "application/vnd.kestrovan.waveform+json") return "data";
    return "image";
}

} // namespace cloud
