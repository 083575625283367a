#pragma once

// A linked workspace's cloud revisions: the records the cloud describes them with, the listing, the
// fetch of one revision with its snapshot document, and the restore that publishes an older
// revision as the new head. None of these reads or writes the project's files or its sidecar.

#include "cloud/account/active_cloud_operation.h"
#include "cloud/account/cloud_context.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/endpoints.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

inline constexpr std::string_view invalid_revision_id_text = "Cloud revision id is invalid.";
inline constexpr std::string_view no_active_revision_text = "Cloud workspace has no active revision.";

// One revision as the cloud describes it; also the key order of every reply that carries one.
struct CloudRevisionSummary {
    std::string revision_id;
    std::optional<std::string> parent_revision_id;
    std::string snapshot_hash;
    std::string source;
    std::optional<uint64_t> revision_number;
    std::optional<std::string> restored_from_revision_id;
    std::optional<std::string> actor_label;
    std::optional<std::string> change_summary;
    int64_t created_at = 0; // passed through as the cloud reports it
    bool is_head = false; // the cloud's word, never corrected here

    // Required: revisionId, snapshotHash, source, createdAt (an integer), isHead (a boolean); the
    // optional ones may be absent or null and are left out when written; other keys skipped.
    JSON_RECORD_MEMBERS(CloudRevisionSummary);
    friend bool operator==(const CloudRevisionSummary&, const CloudRevisionSummary&) = default;
};

struct CloudRevisionListResponse {
    std::string head_revision_id; // read only so that the reply is valid
    std::vector<CloudRevisionSummary> revisions; // the cloud's order

    JSON_READ_MEMBERS(CloudRevisionListResponse);
};

struct CloudRevisionResponse {
    CloudRevisionSummary revision;
    // {"manifest", "assetsManifest", "scenes"} as received, not validated here.
    json::Value snapshot;

    JSON_READ_MEMBERS(CloudRevisionResponse);
};

// GET "/desktop/v1/workspaces/revision" for one revision, read as it came: whether it is the one
// asked for, or whether its snapshot matches its hash, is its consumers' business. Blocks. A
// transfer's `cancel` flag, when given, drops the request once set ("Cloud sync canceled.").
Result<CloudRevisionResponse> fetch_cloud_revision(const CloudSession& session,
    const CloudEndpoints& endpoints, std::string_view workspace_id, std::string_view revision_id,
    const TransferFlag& cancel = nullptr);

// A revision id chosen by the user: 16 to 512 bytes, any characters; "Cloud revision id is invalid.".
Result<void> check_revision_id(std::string_view revision_id);

// What every history command starts from: the open project's sidecar (none: `no_sidecar_text`,
// checked before the session is looked at) and the current session.
struct LinkedWorkspace {
    std::string workspace_id;
    CloudSession session;
};
Result<LinkedWorkspace> linked_workspace(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view no_sidecar_text);

// The workspace head from the status request: "workspace"."headRevisionId" when it is text, else
// "Cloud workspace has no active revision.". Blocks; a set `cancel` drops the request.
Result<std::string> head_revision_id(const CloudSession& session, const CloudEndpoints& endpoints,
    std::string_view workspace_id, const TransferFlag& cancel);

// The latest 100 revisions of the open project's workspace, in the cloud's order. The sidecar is
// required ("Sync this project before opening Cloud version history.") before the session is
// looked at. Blocks.
Result<std::vector<CloudRevisionSummary>> cloud_list_revisions(
    const CloudContext& state, const CloudEndpoints& endpoints);

// Publishes `selected_revision_id` as a new head revision based on the current head and returns
// that new revision as the listing shows it ("Restored Cloud revision was committed but is not yet
// visible in history." when it is not among the listed ones). Blocks.
Result<CloudRevisionSummary> cloud_restore_revision(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view selected_revision_id);

} // namespace cloud
