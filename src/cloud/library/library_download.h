#pragma once

// Reading My Library: `cloud_list_library_assets` lists it (a session, no project needed) and
// `cloud_download_library_asset` copies one of its assets, named by its SHA-256, into the open
// project: a download record from the cloud, the bytes streamed from its storage URL into "assets"
// with size, type and hash checks and three attempts, then one entry added to
// "assets.manifest.json" and the project's asset list as the reply. Neither is a registered
// transfer: no progress, no cancel, and a push or pull may run beside them.

#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "model/project_asset.h"
#include "platform/json/read_context.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// The largest library asset a project takes (512 MiB).
inline constexpr uint64_t max_library_asset_bytes = 536'870'912;

// The list call's reply; other keys ignored.
struct CloudLibraryAssetListResponse {
    std::vector<model::ProjectAsset> assets; // the cloud's order

    JSON_READ_MEMBERS(CloudLibraryAssetListResponse);
};

// The download call's reply: a library asset's keys beside "downloadUrl".
struct CloudLibraryAssetDownload {
    model::ProjectAsset asset;
    std::string download_url; // storage; fetched without authorisation, never shown in a message

    JSON_READ_MEMBERS(CloudLibraryAssetDownload);
};

// The library's assets, unchanged and in the cloud's order. Blocks the calling thread.
Result<std::vector<model::ProjectAsset>> cloud_list_library_assets(
    const CloudContext& state, const CloudEndpoints& endpoints);

// The command. `sha256` is 64 hexadecimal digits in either case ("My Library asset identity is
// invalid."); a project that already holds exactly that hash replies at once. Before anything
// reaches the disk, the manifest with the asset's entry is checked as the open checks it: a project
// at 512 assets, or one whose listed assets leave less of the 2 GB total than the asset's declared
// size, refuses it with the open's sentence before storage is asked for a byte. A Content-Length
// past that room is refused before the first byte, and a body stops at its first byte past it
// (neither is tried again), leaving no incoming file. The bytes stream into an incoming file in the
// project's "assets" without the project lock; the file is then placed and the manifest updated
// under the lock, taken on the folder in the project's place by then (a pull or a managed install
// may have swapped another one in meanwhile, and the file moves there), with the manifest re-read
// and checked again just before the change, so an import or another download that finished during
// the transfer keeps its entries. Before the file takes its name, the install's record (the file's
// path and bytes, and the manifest it writes) is on disk in a held folder of the project's
// ".kestrovan", and it goes once the disk matches the reply: an open after a kill anywhere in the
// install or its undo keeps the file with its entry when that manifest is on disk, and otherwise
// takes the file back out (project/leftovers.h), never another file. When the manifest write or the
// final listing fails, the re-read bytes are written back and the new file taken out, so a failure
// leaves nothing of the download behind (should the manifest still list the file after all, the
// error says it stays; should the file not come out, "{error} Could not put back {path}: {error};
// it holds the downloaded asset until the project is opened again."). Blocks the calling thread.
Result<std::vector<model::ProjectAsset>> cloud_download_library_asset(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view sha256);

// The transfer of an asset to no project, so without the 2 GB room: 1 byte to 512 MiB ("My Library
// asset exceeds the local 512 MB asset limit."), a storage URL that passes the handed-over URL rule
// of `endpoints`, then up to three GETs, each streamed into "{stem}.{id}.incoming" beside
// `destination` (created without following a link) while it is counted and hashed; once the length
// and SHA-256 match, the bytes are forced to disk, the file is renamed to `destination`, which must
// not exist (an existing file is never replaced), and its folder is forced to disk. A failed
// attempt leaves no incoming file, and a failure after the rename no file at `destination`. Blocks
// the calling thread.
Result<void> download_library_asset_file(const CloudLibraryAssetDownload& record,
    const std::filesystem::path& destination, const CloudEndpoints& endpoints);

} // namespace cloud
