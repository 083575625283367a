#pragma once

// Asking the cloud to delete, or to keep, the workspace that the open project folder is linked
// to. The workspace is the sync sidecar's alone; nothing in the project folder is written, and
// the project checks come before the session check.

#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "cloud/sync/workspace_status.h"
#include "platform/result.h"

namespace cloud {

// The body of `cloud_request_workspace_deletion`: the cloud's deletion status for the workspace.
Result<CloudDeletionStatus> cloud_request_workspace_deletion(
    const CloudContext& state, const CloudEndpoints& endpoints);

// The body of `cloud_cancel_workspace_deletion`; the cloud's reply is read as JSON and dropped.
Result<void> cloud_cancel_workspace_deletion(const CloudContext& state, const CloudEndpoints& endpoints);

} // namespace cloud
