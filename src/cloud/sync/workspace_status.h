#pragma once

// Where the open project stands against its cloud workspace (`cloud_workspace_status`) and what a
// push of it would send (`cloud_project_preflight`), plus the kind an asset is given in upload
// contracts and the deletion status record of the workspace-deletion calls.

#include "cloud/account/active_cloud_operation.h"
#include "cloud/account/cloud_context.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/endpoints.h"
#include "model/project_asset.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cloud {

inline constexpr std::string_view no_snapshot_hash_text = "Cloud workspace has no canonical snapshot hash.";

struct CloudWorkspaceStatus {
    std::string workspace_id;
    std::string head_revision_id;
    std::string head_snapshot_hash;
    std::string cloud_project_id;
    std::string open_url;
    bool local_has_changes = false;
    bool cloud_has_changes = false;
    bool conflict = false;
    int64_t updated_at = 0;
    std::optional<int64_t> cloud_project_updated_at;
    std::optional<int64_t> deletion_requested_at;
    std::optional<int64_t> delete_after;

    // The keys in field order; absent optional ones left out.
    json::Value to_json() const;
};

struct CloudProjectPreflight {
    std::string snapshot_hash;
    uint64_t canonical_file_count = 0;
    uint64_t canonical_bytes = 0;
    uint64_t asset_count = 0;
    uint64_t asset_bytes = 0;
    uint64_t total_bytes = 0;
    bool already_linked = false;

    json::Value to_json() const;
};

struct CloudDeletionStatus {
    int64_t deletion_requested_at = 0;
    int64_t delete_after = 0;

    // Both keys required, integers; other keys skipped.
    static Result<CloudDeletionStatus> from_json(const json::Value& value);
    json::Value to_json() const;
};

// The web page of a workspace: the web base followed by "/studio?workspaceId=" and the id.
std::string workspace_open_url(const CloudEndpoints& endpoints, std::string_view workspace_id);

// A member of a reply object that is text; one that is not text counts as absent.
std::optional<std::string> text_member(const json::Value& object, std::string_view key);

// The workspace as the status request reports it: the reply's "workspace" member, null when the
// reply has none.
struct WorkspaceHead {
    json::Value workspace;

    // False when the cloud does not know the workspace (its member null or absent).
    bool known() const { return !workspace.is_null(); }
    // A text member of the workspace; one that is not text, or a workspace that is no object, is absent.
    std::optional<std::string> text(std::string_view key) const;

    struct Revision {
        std::string revision_id;
        std::string snapshot_hash;
    };
    // The head revision and its snapshot hash, both required. Errors: "Cloud workspace is
    // unavailable.", "Cloud workspace has no active revision.", "Cloud workspace has no canonical
    // snapshot hash.", in that order.
    Result<Revision> head_revision() const;
};

// The status request for a workspace, signed by `session`. A set `cancel` drops it as a transfer's
// step is dropped; a call that belongs to no transfer passes an empty flag. Errors are the request
// layer's texts.
Result<WorkspaceHead> fetch_workspace_head(const CloudEndpoints& endpoints, const CloudSession& session,
    std::string_view workspace_id, const TransferFlag& cancel);

// The status, or none for an unlinked project (no session needed then) or a workspace the cloud
// does not know. Never writes the sidecar or the project's files.
Result<std::optional<CloudWorkspaceStatus>> cloud_workspace_status(
    const CloudContext& state, const CloudEndpoints& endpoints);

// What a push would send, computed locally after the first-sync migration of a never-synced
// project (which is kept). No cloud call beyond the session's own refresh.
Result<CloudProjectPreflight> cloud_project_preflight(
    const CloudContext& state, const CloudEndpoints& endpoints);

// The asset's kind, or one derived from its MIME type ("video", "model", "data", else "image").
std::string project_asset_kind(const model::ProjectAsset& asset);

} // namespace cloud
