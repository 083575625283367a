#pragma once

// Publishing the open project as a new revision of its workspace: the push command, and the
// preflight-upload-commit sequence it wraps (which the keep-local cloud copy uses for a new
// workspace). Only a committed revision moves the sync sidecar.

#include "bridge/bridge.h"
#include "cloud/account/active_cloud_operation.h"
#include "cloud/account/cloud_context.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/endpoints.h"
#include "cloud/sync/prepared_cloud_snapshot.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace cloud {

inline constexpr auto preflight_time_limit = std::chrono::seconds(45);
inline constexpr std::string_view conflict_text
    = "Cloud has a different workspace revision. Pull or resolve it before pushing.";
inline constexpr std::string_view unlinked_during_push_text
    = "The Cloud version was committed, but this project was unlinked from Cloud while it uploaded, "
      "so it stays unlinked.";

struct CloudPushResult {
    std::string workspace_id;
    std::string revision_id;
    std::string snapshot_hash;
    std::string cloud_project_id;
    std::string open_url;

    json::Value to_json() const;
};

struct SnapshotCommit {
    PreparedCloudSnapshot snapshot; // taken over
    std::filesystem::path root;
    const CloudSession* session = nullptr;
    CloudEndpoints endpoints;
    std::string workspace_id;
    std::optional<std::string> base_revision_id;
    std::string operation_id;
    TransferFlag cancel;
    TransferFlag cancellable;
    bridge::ChannelPtr progress;
    // The reservation id and idempotency key of an earlier attempt at this very commit; empty
    // makes fresh ones.
    std::string reservation_id;
    std::string idempotency_key;
};

// A snapshot whose revision no pull could read back is refused first, before anything is sent
// (cloud/sync/cloud_revision.h: revision_too_large_text). Then the preflight (reserving the
// revision; a 45-second limit, never retried; any status but 200 fails,
// a success other than 200 with "Cloud preflight returned an unexpected status {status}."), the
// asset upload, then the commit with one idempotency key for all its attempts. Reports "preflight"
// and "committing"; clears the cancellable flag before the commit. Blocks the calling thread.
Result<CloudPushResult> commit_prepared_snapshot(SnapshotCommit commit);

// The body of `cloud_push_project`: registers the transfer, re-prepares the snapshot, which must
// have the approved hash, commits it and writes the sidecar; "complete" on success, "canceled"
// after a failure while cancel was requested; the registration is always released. A commit refused
// as a conflict while the workspace head already holds this very snapshot records that head
// instead. The sidecar is written under the project lock and only while "project.json" still
// names the pushed workspace (`unlinked_during_push_text` otherwise).
Result<CloudPushResult> cloud_push_project(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view operation_id, std::string_view expected_snapshot_hash, bridge::ChannelPtr progress);

} // namespace cloud
