#pragma once

// The command view of one asset file: what the asset commands reply with and what the cloud library
// sends back.

#include "model/assets_manifest.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace model {

struct ProjectAsset {
    std::string id {};
    std::string handle {};
    std::string name {};
    std::string relative_path {};
    std::string absolute_path {};
    std::string mime_type {};
    uint64_t size_bytes = 0;
    std::string sha256 {};
    std::optional<std::string> kind {};
    std::optional<std::string> role {};
    std::optional<AssetDimensions> dimensions {};
    // The video description, held whole and not interpreted here.
    std::optional<json::Value> video {};

    // An object (other keys skipped) or an array of the twelve values; null reads as absent for the
    // last four. Expecting "struct ProjectAsset". A reply that holds the asset's keys beside its own
    // hands the rest of its members over as buffered content.
    // "kind", "role", "dimensions" and "video" only when present.
    JSON_RECORD_MEMBERS(ProjectAsset);

    friend bool operator==(const ProjectAsset&, const ProjectAsset&) = default;
};

} // namespace model
