#pragma once

// `cloud_save_asset_to_library`: copies one asset of the open project into the signed-in user's
// My Library. The cloud is told what the asset is and reserves the save (prepare), the file is
// uploaded when the cloud asks for it, and the save is completed (finalize), whose reply is the
// library's record of the asset. Nothing of the project changes and no transfer is registered.

#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "model/project_asset.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <string_view>

namespace cloud {

inline constexpr std::string_view library_upload_label = "My Library";
inline constexpr std::string_view asset_no_longer_available_text
    = "The selected project asset is no longer available.";

// The asset as the library keeps it: id, handle, path, kind, role ("master" when it has none),
// mimeType, sha256, byteLength, dimensions and video, every key present (null when absent).
json::Value library_asset_contract(const model::ProjectAsset& asset);

// The project's asset whose `relativePath` is `relative_path` byte for byte, saved to the library;
// the reply is the finalize call's record. The project comes first, then the session, so with
// neither the project's error is the reply. Blocks the calling thread.
Result<model::ProjectAsset> cloud_save_asset_to_library(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view relative_path);

} // namespace cloud
