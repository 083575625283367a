#pragma once

// The first step of a cloud-run agent request: the media it attaches and the project assets it
// mentions are checked against the open project's asset list, described to the cloud as reference
// contracts under one reservation, uploaded where the cloud lacks them, and the attached references
// in the request are pointed at their staged copies. Nothing is written locally (apart from what
// listing the assets brings up to date) and no progress is reported.

#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "model/loaded_project.h"
#include "model/motion_agent_request.h"
#include "model/project_asset.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr size_t max_managed_agent_references = 6;
inline constexpr size_t max_managed_agent_contracts = 16;
inline constexpr uint64_t max_managed_agent_reference_bytes = 26'214'400; // 25 MiB
inline constexpr uint64_t max_managed_agent_mention_bytes = 536'870'912; // 512 MiB

inline constexpr std::string_view managed_agent_references_folder = "assets/agent-references/";
inline constexpr std::string_view managed_agent_reference_handle_prefix = "@asset:agent-reference-";
inline constexpr std::string_view agent_reference_upload_label = "Agent reference";

// Why a contract describes an asset: attached to the request, or mentioned by it.
enum class ReferencePurpose { VisualReference, RuntimeMention };

// "assets/agent-references/{sha256}{suffix}": the suffix is "." and the extension of the asset's
// relative path when it is 1 to 12 ASCII letters and digits (case kept), else empty.
std::string managed_agent_reference_path(const model::ProjectAsset& asset);
// "@asset:agent-reference-" and the first 24 digits of the asset's SHA-256.
std::string managed_agent_reference_handle(const model::ProjectAsset& asset);

// The contract that describes one asset to the cloud: handle, path, purpose, kind, mimeType,
// sha256, byteLength and dimensions (null when unknown), always all eight, in this order.
json::Value managed_agent_asset_metadata(const model::ProjectAsset& asset, std::string_view handle,
    std::string_view path, ReferencePurpose purpose);

// Stages the request's references and mentions with the cloud and rewrites each attached
// reference's path to its staged path; a request with neither passes untouched without any cloud
// call or session. On failure the request is unchanged. Blocks the calling thread; takes no lock
// across a request.
Result<void> stage_managed_agent_assets(const CloudContext& state, const CloudEndpoints& endpoints,
    model::MotionAgentRequest& request, const model::LoadedProject& project);

} // namespace cloud
