#pragma once

// The asset step of a push: ask the cloud which of the snapshot's assets it lacks, PUT each missing
// file to the storage URL granted for it, then have the cloud verify the whole set. Its progress is
// the push's "uploading" phase; the transfer's cancel flag ends it at any step.

#include "bridge/bridge.h"
#include "cloud/account/active_cloud_operation.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/endpoints.h"
#include "model/assets_manifest.h"
#include "platform/http/client.h"
#include "platform/json/read_context.h"
#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cloud {

// The largest piece of an asset that passes the chunk step (cancel check, count, progress record).
inline constexpr size_t upload_chunk_bytes = 4096;

// The cloud's permission to PUT one file.
struct AssetUploadGrant {
    std::string sha256;
    std::string upload_url;
    std::map<std::string, std::string, std::less<>> headers; // applied in name order

    // All three required (object or array form), other keys skipped, every header value a string.
    JSON_READ_MEMBERS(AssetUploadGrant);
};

struct AssetUploadGrantResponse {
    std::vector<AssetUploadGrant> missing; // in the cloud's order; empty: nothing to send

    JSON_READ_MEMBERS(AssetUploadGrantResponse);
};

// What one upload borrows from its push.
struct ProjectAssetUpload {
    std::filesystem::path root;
    std::string workspace_id;
    std::string reservation_id;
    std::string operation_id; // also the key of the retry waits
    const model::AssetsManifest* assets = nullptr;
    const CloudSession* session = nullptr;
    CloudEndpoints endpoints;
    TransferFlag cancel;
    bridge::ChannelPtr progress;
    uint64_t asset_bytes = 0;
    uint64_t total_bytes = 0;
};

// Prepare, PUT what is missing (three attempts for network failures and 408, 429, 5xx), verify.
// Each file is opened through the project's asset containment rule (it must resolve inside
// "assets") and streamed in chunks of at most 4 KiB, several per buffer of the HTTP client. A few
// files go out at once, taken in the grants' order; their records are sent in the order one file
// after another would send them, and the failure reported is that of the first file in that order
// that failed for good (no new file is begun after a failure).
// Storage URLs must pass the handed-over URL rule before anything is sent to them and never appear
// in an error text. Blocks the calling thread; run it on the blocking pool.
Result<void> upload_project_assets(const ProjectAssetUpload& upload);

// Whether a grant's header may be sent: a token name, a value without control bytes but tab.
bool valid_upload_header_name(std::string_view name);
bool valid_upload_header_value(std::string_view value);

// The limits of every client that moves asset bytes to or from a storage URL; it sets nothing else.
inline constexpr auto storage_connect_limit = std::chrono::seconds(10);
inline constexpr auto storage_request_limit = std::chrono::seconds(300);

// Adds the grant's headers to a PUT in name order, names in lower case, and keeps the client's own
// "Accept" off it: storage takes the grant's headers and nothing of ours. A bad one fails with
// "Cloud returned an invalid upload header name." or "Cloud returned an invalid upload header
// value.".
Result<void> add_grant_headers(http::Request& request, const AssetUploadGrant& grant);

} // namespace cloud
