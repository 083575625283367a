#pragma once

// One asset of the open project handed to the cloud by a feature of its own (My Library, an agent
// reference): the feature's prepare call says in its `missing` list whether the cloud still needs
// the file, and this PUTs that one file to the granted storage URL. It shares the push upload's
// grant records, client limits and header rules, but has no transfer registry, no cancel flag and
// no progress; its messages name the upload by the caller's label.

#include "cloud/account/endpoints.h"
#include "cloud/sync/project_asset_upload.h"
#include "model/project_asset.h"
#include "platform/result.h"

#include <string_view>
#include <vector>

namespace cloud {

// Nothing to do for an empty `grants`: the file is not even looked at. Otherwise exactly one grant
// for exactly the asset's `sha256`, else "Cloud requested an unexpected {label} upload.". The
// storage URL must pass the handed-over URL rule of `endpoints` before anything is read or sent
// (its text never names the URL). The asset's `absolutePath` must be a regular file of
// `sizeBytes` bytes ("{name} changed before the {label} upload."); it is streamed, never held
// whole. Three attempts for transport failures and 408, 429 and 5xx, the waits keyed by the
// asset's SHA-256; any other refusal ends at once with
// "Cloud rejected the {label} upload with status {status}.". Blocks the calling thread.
Result<void> upload_private_asset_if_needed(const std::vector<AssetUploadGrant>& grants,
    const model::ProjectAsset& asset, std::string_view label, const CloudEndpoints& endpoints);

} // namespace cloud
