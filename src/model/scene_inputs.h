#pragma once

// The "input" arguments of the scene commands. Reading checks presence and JSON kinds only; the
// operations that receive the records check the values.

#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <string>
#include <vector>

namespace model {

// The new settings of an existing scene ("update_scene_settings").
struct SceneSettingsInput {
    std::string scene_id;
    std::string name;
    std::string vibe;
    std::vector<std::string> asset_paths;

    // An object (other keys skipped) or an array of exactly the four values; all four required.
    // Expecting "struct SceneSettingsInput".
    static Result<SceneSettingsInput> read(const json::Value& value, const json::ReadContext& cx);
    static Result<SceneSettingsInput> read(json::Value&& value, const json::ReadContext& cx);
};

} // namespace model
