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
#include "project/file_limits.h"
#include "project/manifest_validation.h"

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

// What the reply of one revision may hold, derived from a project's limits: whatever a project
// within them pushes, the pull, the comparison and the download copy read back.
// A revision's snapshot holds the project's JSON files as compact JSON, never longer than their
// files (which are indented), and each scene's code as one JSON string. A byte of code takes two
// bytes of JSON at most as a line break ("\n") or a quotation mark ("\"") does, and six as a
// control character does; the latter fits too, since scene source holds at most 128,000 bytes
// (project/scene_rules.h), far below its file's limit. The framing is the revision's record and
// the snapshot's keys around the files.
inline constexpr uint64_t revision_framing_bytes = uint64_t {1} << 20;
inline constexpr uint64_t revision_reply_limit = project::max_project_manifest_file_bytes
    + project::max_assets_manifest_file_bytes + project::max_project_scene_metadata_bytes
    + project::max_project_scenes * 2 * project::max_scene_code_file_bytes + revision_framing_bytes;
// Every value but the framing's and the code strings lies in the project's JSON files, where each
// takes at least two bytes (a digit and a comma; a pair of brackets); a scene's record may add
// values its file left out, as its defaults.
inline constexpr uint64_t revision_framing_values = 4096;
inline constexpr uint64_t revision_reply_values
    = (project::max_project_manifest_file_bytes + project::max_assets_manifest_file_bytes
          + project::max_project_scene_metadata_bytes)
        / 2
    + project::max_project_scenes * 64 + revision_framing_values;

// "The project is larger than a Cloud revision may be ({N} MiB or {M} JSON values)." The refusal of
// a revision's reply past either limit, and of a push whose revision would be.
std::string revision_too_large_text();

// Refuses (with revision_too_large_text) a snapshot whose revision would pass the limits above as
// the cloud sends it back: for a push, before anything is uploaded. Measures the compact JSON text
// the snapshot makes without writing it.
Result<void> check_revision_snapshot_size(const json::Value& snapshot);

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
