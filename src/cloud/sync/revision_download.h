#pragma once

// A cloud revision rebuilt in full in a staging folder beside the project (the candidate) and
// verified there as a whole: its JSON files and scene code, its private asset files fetched from
// the download URLs the cloud grants (size, media type and SHA-256 checked, three attempts), the
// staged project loaded and validated, and its canonical snapshot hash compared with the
// revision's. The open project is never touched; the caller creates the staging folder and removes
// it after a failure.

#include "bridge/bridge.h"
#include "cloud/account/active_cloud_operation.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/endpoints.h"
#include "cloud/sync/cloud_revision.h"
#include "model/assets_manifest.h"
#include "model/loaded_project.h"
#include "model/project_manifest.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "project/canonical_snapshot.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

inline constexpr std::string_view ungranted_assets_text
    = "Cloud did not grant every source asset required by this revision.";

// The cloud's permission to fetch one asset file of a revision. All keys required, others skipped.
struct AssetDownloadGrant {
    std::string path; // "assets/…", checked by the cloud path rule
    std::string sha256;
    std::string mime_type;
    uint64_t byte_length = 0;
    std::string download_url; // sent without authorisation

    JSON_READ_MEMBERS(AssetDownloadGrant);
};

struct AssetDownloadGrantResponse {
    std::vector<AssetDownloadGrant> assets; // the cloud's order

    JSON_READ_MEMBERS(AssetDownloadGrantResponse);
};

struct RevisionSnapshotFiles {
    model::ProjectManifest manifest;
    model::AssetsManifest assets_manifest;
    // Every file written, with the bytes written, in the order written.
    std::vector<project_format::CanonicalEntry> tree;
};

// Pairs every grant with the manifest entry of the same path: equal "sha256", "byteLength" and
// "mimeType", no path granted twice and every entry granted, else "Cloud did not grant every source
// asset required by this revision.". A grant path that breaks the cloud path rule gives that rule's
// text first.
Result<void> match_download_grants(const std::filesystem::path& staging, const model::AssetsManifest& assets,
    const std::vector<AssetDownloadGrant>& grants);

// What one download run borrows from its transfer.
struct RevisionDownload {
    std::filesystem::path staging;
    std::string operation_id; // also the key of the retry waits
    CloudEndpoints endpoints;
    TransferFlag cancel;
    bridge::ChannelPtr progress;
};

// The whole candidate: the snapshot's checks, workspace check, download grants (one POST
// "/desktop/v1/workspaces/assets/download"), asset files (the snapshot's files written meanwhile;
// a failure to write them is reported first), the staged "assets.manifest.json"
// written again after the last asset so the staged load does not hash every asset a second time,
// the staged load, the canonical snapshot check, and every staged file flushed to disk. Returns
// the staged project (its root the staging folder). Blocks the calling thread.
Result<model::LoadedProject> materialize_cloud_revision_candidate(const RevisionDownload& download,
    std::string_view workspace_id, const CloudRevisionResponse& revision, const CloudSession& session);

// Forces every file written in `folder`'s file system to disk (one syncfs), so that renames made
// afterwards cannot publish files whose content is still only in memory.
Result<void> flush_staged_files(const std::filesystem::path& folder);

// The sum of the snapshot's listed asset byte lengths: only non-negative integers count, and the
// sum stops at the largest value instead of wrapping.
uint64_t listed_asset_bytes(const json::Value& snapshot);

} // namespace cloud
