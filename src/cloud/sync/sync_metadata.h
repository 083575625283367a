#pragma once

// The sync sidecar ".kestrovan/sync.json", which links a project folder to a cloud workspace, and
// the few routines every cloud sync command shares: which folder it works on, the link identity
// rule, and the pretty JSON bytes of manifests and staging files. A folder is linked exactly when
// its sidecar exists.

#include "cloud/account/cloud_context.h"
#include "model/project_manifest.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/time.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view sync_schema = "kestrovan.sync.v1";
inline constexpr std::string_view sync_metadata_file = ".kestrovan/sync.json";
inline constexpr std::string_view open_project_first_text = "Open a local project before syncing.";
inline constexpr std::string_view other_workspace_text
    = "The local sync sidecar belongs to another workspace.";
inline constexpr std::string_view no_workspace_id_text = "This project does not have a portable workspaceId.";

struct SyncMetadata {
    std::string schema;
    std::string workspace_id;
    std::string cloud_project_id;
    std::string last_synced_revision_id;
    std::string last_synced_snapshot_hash;
    std::string last_synced_at; // RFC 3339, UTC, written with "+00:00"

    // All six keys required and text; other keys skipped; a repeated key refused. Written in
    // field order. Expecting "struct SyncMetadata".
    JSON_RECORD_MEMBERS(SyncMetadata);
    friend bool operator==(const SyncMetadata&, const SyncMetadata&) = default;
};

// The open project's folder, copied out under the project-root lock. Errors: "Project state is
// unavailable." (poisoned lock), "Open a local project before syncing.".
Result<std::filesystem::path> project_root(const CloudContext& state);

// The sidecar under `root`: none when the file does not exist; "Could not read {path}: {error}"
// for any other read failure (a folder or a link in its place, or on its way, and a file larger
// than project::max_record_file_bytes included); "Could not parse {path}: {error}"
// for content that is not exactly one SyncMetadata object.
Result<std::optional<SyncMetadata>> read_sync_metadata(const std::filesystem::path& root);

// Pretty JSON (two spaces, keys in field order) and one line feed, replaced atomically under the
// project lock; ".kestrovan" is created when missing.
Result<void> write_sync_metadata(const std::filesystem::path& root, const SyncMetadata& metadata);

// The record a finished sync leaves behind, stamped `now` in the sidecar's time form.
SyncMetadata synced_metadata(std::string workspace_id, std::string cloud_project_id, std::string revision_id,
    std::string snapshot_hash, timeutil::TimePoint now);

// The link identity rule of a push: the manifest must have a workspace id ("This project does
// not have a portable workspaceId."), and an existing sidecar must carry exactly
// "kestrovan.sync.v1" and that workspace id byte for byte ("The local sync sidecar belongs to
// another workspace."). Returns the manifest's workspace id.
Result<std::string> check_link_identity(
    const model::ProjectManifest& manifest, const std::optional<SyncMetadata>& sidecar);

// The manifest as pretty JSON in its serialiser's key order, with one line feed;
// "Could not serialize {label}: {error}" on failure.
Result<std::string> pretty_json_bytes(const model::ProjectManifest& manifest, std::string_view label);

// One plain (not atomic) pretty JSON file with a final line feed, its parent folder created: only
// for filling staging folders that are swapped in whole. Errors: "Could not create {parent}:
// {error}", "Could not write {path}: {error}".
Result<void> write_pretty_json(const std::filesystem::path& file, const json::Value& value);
// The same for bytes written as they are.
Result<void> write_staged_file(const std::filesystem::path& file, std::string_view bytes);

} // namespace cloud
