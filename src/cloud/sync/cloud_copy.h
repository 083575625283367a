#pragma once

// The two ways out of a conflict (both the local project and its workspace changed since the last
// sync): keeping the cloud head as a separate local folder beside the project, or publishing the
// local project as a new, separate workspace. Both are transfers: one at a time, with progress on
// the caller's channel and cancel until their point of no return; both refuse to run unless both
// sides really changed.

#include "bridge/bridge.h"
#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "cloud/sync/project_push.h"
#include "model/loaded_project.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view sync_before_resolving_text
    = "Sync this project before resolving a Cloud conflict.";
inline constexpr std::string_view cloud_copy_suffix = " (Cloud copy)";
// The longest project name a copy may carry, suffix included.
inline constexpr std::size_t max_project_name_scalars = 120;

struct CloudLocalCopyResult {
    std::string project_path;
    model::LoadedProject project;

    json::Value to_json() const;
};

struct CloudKeepLocalCopyResult {
    CloudPushResult workspace;
    model::LoadedProject project;

    json::Value to_json() const;
};

// The first sibling of `project` named "{name}-cloud-copy", then "{name}-cloud-copy-2" up to
// "-10000", that does not exist. Errors: "Project folder has no parent for a Cloud copy.",
// "Project folder name is not valid UTF-8.", "Could not choose an unused folder name for the Cloud
// copy.". Only inspects the disk.
Result<std::filesystem::path> available_cloud_copy_path(const std::filesystem::path& project);

// `name` trimmed, cut so that it and `suffix` together hold at most 120 characters, trimmed at
// its end again, followed by `suffix`.
std::string suffixed_project_name(std::string_view name, std::string_view suffix);

// Downloads the workspace's head revision, verified in a hidden staging folder, into the first
// free "{name}-cloud-copy" sibling folder as an unlinked project with a fresh portable id and the
// name suffix " (Cloud copy)". The open project and its link are never touched; after a failure no
// staging folder is left. Blocks the calling thread.
Result<CloudLocalCopyResult> cloud_download_cloud_copy(const CloudContext& state,
    const CloudEndpoints& endpoints, std::string_view operation_id, bridge::ChannelPtr progress);

// Publishes the open project as a new workspace with a fresh portable id (no base revision), then
// points "project.json" and the sidecar at it. "project.json" is read again under the project
// lock after the commit and only its "workspaceId" changes, so edits saved during the upload stay.
// After an attempt that may have reached the cloud, the same copy is used: the project is linked
// to it at once when its head holds these files, else they are committed on top of its head.
// Blocks the calling thread.
Result<CloudKeepLocalCopyResult> cloud_keep_local_as_cloud_copy(const CloudContext& state,
    const CloudEndpoints& endpoints, std::string_view operation_id, bridge::ChannelPtr progress);

} // namespace cloud
