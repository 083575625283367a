#pragma once

// `cloud_pull_project`: brings the workspace head into the open project folder in the one safe
// case (the folder is what was last synced and the cloud moved on). The head is rebuilt and
// verified in a hidden staging folder beside the project, given its new sidecar and swapped in,
// the previous folder kept as a backup inside the new one. A registered, cancellable transfer until
// the swap begins.

#include "bridge/bridge.h"
#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "cloud/sync/cloud_revision.h"
#include "model/loaded_project.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view already_matches_text = "Desktop already matches the active Cloud revision.";
inline constexpr std::string_view both_changed_text
    = "Both Desktop and Cloud changed. Keep the local project as a new Cloud copy or download Cloud to a new "
      "folder; the current project was not overwritten.";

struct CloudPullResult {
    CloudRevisionSummary revision;
    std::string backup_path;
    model::LoadedProject project;

    // {"revision", "backupPath", "project"}.
    json::Value to_json() const;
};

// The three hashes that decide a pull: fails with the refusal texts above unless the local
// project is what was last synced and the head is not.
Result<void> decide_pull(
    std::string_view local_hash, std::string_view last_synced_hash, std::string_view head_hash);

// The command. The project lock is held while the local hash is read, and again from a second
// reading of it just before the swap to the reload of the installed project; never across a
// request. An edit saved while the revision downloaded fails with the both-changed text and the
// staging folder is removed. A folder that already holds the head's snapshot while its sidecar
// names an older revision gets a sidecar naming the head and `already_matches_text`. Blocks the
// calling thread.
Result<CloudPullResult> cloud_pull_project(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view operation_id, bridge::ChannelPtr progress);

} // namespace cloud
