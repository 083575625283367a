#pragma once

// The records of "assets.manifest.json": the manifest, one entry per asset file, and the pixel size
// that other records nest too. All three refuse keys outside their own list; they also read the
// array form (values in field order), which nothing writes.

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace model {

struct AssetDimensions {
    uint32_t width = 0;
    uint32_t height = 0;

    // Exactly "width" and "height" (or an array of the two), unsigned 32-bit each; expecting
    // "struct AssetDimensions".
    JSON_RECORD_MEMBERS(AssetDimensions);

    friend bool operator==(const AssetDimensions&, const AssetDimensions&) = default;
};

struct AssetManifestEntry {
    std::string id;
    std::string handle;
    std::string path;
    std::string sha256;
    std::string mime_type;
    uint64_t byte_length = 0;
    std::optional<std::string> kind;
    std::optional<std::string> role;
    std::optional<std::string> source_handle;
    std::optional<AssetDimensions> dimensions;
    // The video description, held whole and written back exactly as it came.
    std::optional<json::Value> video;
    // Derived role -> handle of the asset derived from this master.
    std::map<std::string, std::string, std::less<>> derived;
    json::Extra metadata;

    // Expecting "struct AssetManifestEntry"; null reads as absent for the five optional keys, the two
    // maps take no null.
    // Optional keys only when present, the two maps only when not empty.
    JSON_RECORD_MEMBERS(AssetManifestEntry);

    friend bool operator==(const AssetManifestEntry&, const AssetManifestEntry&) = default;
};

struct AssetsManifest {
    std::string schema;
    std::vector<AssetManifestEntry> assets;

    // Expecting "struct AssetsManifest".
    JSON_RECORD_MEMBERS(AssetsManifest);

    friend bool operator==(const AssetsManifest&, const AssetsManifest&) = default;
};

} // namespace model
