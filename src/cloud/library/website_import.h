#pragma once

// Importing a website: the cloud analyses the site and answers with a profile (brand information,
// a logo and images); its images are downloaded into the open project's "assets" folder and
// registered in "assets.manifest.json" as image assets with the "source" "website-reference".
//
// All or nothing: a profile whose images would take the project past its count of assets is
// refused before any image is asked for; every image (at most 25 MiB each) is streamed into a file
// of its own in a held folder at the top of "assets" ("website-import.{id}.incoming") and checked,
// and the manifest the install will write is checked as an open checks it, before the first one is
// installed; the install renames them into place, and a failure puts the project's files back as
// they were and removes every incoming file. Before its first change the install records in the
// held folder what it changes and which manifest it writes, so that a project opened after a kill
// finishes the import or undoes it whole (project/held_import.h). Where the file system cannot
// swap two names (exFAT, FAT) a replaced file is renamed into the held folder and the image renamed
// into its place after it.
// The files and the manifest are changed under the project's lock, which is never held across a
// request. The whole import, from the request to the install, has website_import_time_limit; each
// image also has website_asset_time_limit. Not a cloud transfer: no operation id, no progress, and
// no cancel of its own (the command table gives it none).
//
// Error texts (passed to the front end unchanged):
//   "Website import did not return a profile."
//   "Website logo download metadata is invalid: {error}"
//   "Website image download metadata is invalid: {error}"
//   "Website asset returned an invalid portable handle."
//   "Website asset {assetRef} is unavailable for download."
//   "Website asset {assetRef} has invalid image metadata."       also a media type with a control byte
//   "Website asset URL is invalid: {error}"
//   "Website assets must use a secure Cloud download URL."
//   "Website asset downloader could not start: {error}"
//   "A project cannot declare more than 512 assets."              before any image is asked for
//   "Website import did not finish within {10 minutes}; no image was imported."
//   "Could not download {assetRef}: {error}"                     no response
//   "Could not download {assetRef}: Cloud returned {status}."
//   "Website asset {assetRef} exceeds the 25MB Desktop reference limit."
//   "Could not read {assetRef}: {error}"
//   "Website asset {assetRef} must contain between 1 byte and 25MB."   reading stops past the limit
//   "Asset path {path} resolves outside the project's assets folder."  a folder link leads elsewhere
//   "Website asset {assetRef} conflicts with an existing local asset path."
//   "Website asset {assetRef} conflicts with an unsynchronized local asset. Sync the project and
//    import the website again."
//   "Could not read existing website asset {path}: {error}"
//   "Could not serialize downloaded website assets: {error}"
//   "Downloaded website assets did not pass local validation: {error}"   before any change
//   "Could not put back {path}: {error}; it holds the website's image until the project is opened
//    again."                                                       after the failure's own text
// and the texts of the session, the cloud request, the project root, the cloud path rule, the
// manifest read, the atomic write and the file steps of the incoming files ("Could not {create,
// write, install} {path}: {error}", and the flushes of files.h). No URL ever appears in one.

#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

inline constexpr uint64_t max_website_asset_bytes = 26'214'400; // 25 MiB
inline constexpr auto website_asset_time_limit = std::chrono::seconds(45);
inline constexpr auto website_import_time_limit = std::chrono::minutes(10);
inline constexpr std::string_view website_import_path = "/desktop/v1/websites/import";
inline constexpr std::string_view website_reference_source = "website-reference";

// One downloadable image of a profile. All six keys are required and others skipped; the array of
// the six values in this order is read too.
struct WebsiteProfileAssetDownload {
    std::string asset_ref; // "assetRef": the portable handle "@asset:…"
    std::string path; // "assets/…", checked by the cloud path rule
    std::string serve_url; // fetched without authorisation
    std::string mime_type; // sent as the request's Accept header
    uint32_t width = 0;
    uint32_t height = 0;

    JSON_READ_MEMBERS(WebsiteProfileAssetDownload);
};

// The profile's logo (when present) and then its images, each checked: the handle, a serve URL
// that is not blank, an "image/" media type without control bytes and non-zero dimensions. Reads
// nothing else.
Result<std::vector<WebsiteProfileAssetDownload>> website_profile_asset_downloads(const json::Value& answer);

// The import's time limit: website_import_time_limit, or what a test build shortened it to.
std::chrono::milliseconds website_import_time_limit_now();
// Test builds keep `limit` instead from now on (zero gives the constant back). False, and nothing
// changes, in builds without the test hooks.
bool shorten_website_import_time_limit(std::chrono::milliseconds limit);

// Downloads the answer's images one after another, installs and registers them in the project
// at `root`, and sets "localAssetPaths" and "downloadedAssetCount" in the answer's profile.
// `endpoints` decides which image URLs may be fetched (the cloud's URL rule). The import's time
// limit counts from `started`. Blocks the calling thread.
Result<void> hydrate_desktop_website_assets(const std::filesystem::path& root, json::Value& answer,
    const CloudEndpoints& endpoints, std::chrono::steady_clock::time_point started);

// The command: asks the cloud to import the site for the workspace, then hydrates the active
// project from its answer, which is the reply.
Result<json::Value> cloud_import_website(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view workspace_id, std::string_view url);

} // namespace cloud
