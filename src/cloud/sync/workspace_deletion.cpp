/*
 * Posts a deletion request, or its cancellation, for the workspace named in the open folder's
 * sidecar. Both public functions go through send_workspace_request and differ in the path, the
 * text for an unlinked folder and the use of the reply. The helper stops at the first step that
 * fails, so nothing is sent without a sidecar and a session.
 */
#include "cloud/sync/workspace_deletion.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/sync/sync_metadata.h"

namespace cloud {

namespace {

// The linked workspace's request, with `unlinked` as the error for a folder without a sidecar.
Result<json::Value> send_workspace_request(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view path, std::string_view unlinked)
{
    const auto root = TRY(project_root(state));
    const auto sidecar = TRY(read_sync_metadata(root));
    // Checked before the session, so an unlinked folder gets this text whatever the sign-in state.
    if (!sidecar) return fail(std::string(unlinked));
    const CloudSession session = TRY(current_session(state, endpoints));
    return send_json<json::Value>({"POST", endpoints.api_base + std::string(path),
        json::Value(json::Object {{"workspaceId", sidecar->workspace_id}}), session.access_token.duplicate(),
        small_reply_limit});
}

} // namespace

Result<CloudDeletionStatus> cloud_request_workspace_deletion(
    const CloudContext& state, const CloudEndpoints& endpoints)
{
    const json::Value reply = TRY(send_workspace_request(state, endpoints, "/desktop/v1/workspaces/deletion",
        "Sync this project before requesting Cloud deletion."));
    return CloudDeletionStatus::from_json(reply);
}

Result<void> cloud_cancel_workspace_deletion(const CloudContext& state, const CloudEndpoints& endpoints)
{
    // TRY still passes on a failed request; only a successful reply is dropped.
    TRY(send_workspace_request(state, endpoints, "/desktop/v1/workspaces/deletion/cancel",
        "This local project is not linked to Kestrovan Cloud."));
    return {};
}

} // namespace cloud
