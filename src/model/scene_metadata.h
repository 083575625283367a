#pragma once

// The metadata of one scene: the content of "scenes/<id>.json", and the "metadata" of each loaded
// scene. Reading checks JSON kinds only; whether the values make sense is the project store's
// business.

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <vector>

namespace model {

struct SceneMetadata {
    std::string schema;
    std::string id;
    std::string name;
    std::string vibe;
    std::vector<std::string> asset_paths;
    std::vector<std::string> asset_handles;
    std::string created_at;
    std::string updated_at;
    // The motion document, held whole with the member order it was read with.
    std::optional<json::Value> motion_scene;
    // Every other top-level member ("threeMaterialization", keys of other tools).
    json::Extra extra;

    // An object only; other keys go to `extra` (a later repeat replaces). Errors are the JSON
    // reader's texts, expecting "struct SceneMetadata".
    // The nine own keys in their order ("motionScene" only when present, the lists always), then
    // `extra` in key order.
    JSON_RECORD_MEMBERS(SceneMetadata);

    friend bool operator==(const SceneMetadata&, const SceneMetadata&) = default;
};

} // namespace model
