#pragma once

// The "input" arguments of the scene commands. Reading checks presence and JSON kinds only; the
// operations that receive the records check the values.

#include "model/timeline.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {

// A scene to add to the open project ("add_scene").
struct AddSceneInput {
    std::string name;
    uint32_t duration_frames = 0;
    std::optional<std::string> code;
    std::optional<std::string> after_scene_id;
    std::vector<std::string> asset_paths;
    std::optional<std::string> engine;
    std::optional<std::string> entry_function;
    // Any value but null, held whole with the member order it was read with.
    std::optional<json::Value> motion_scene;
    std::optional<TimelineClipInput> timeline_clip;

    // An object (other keys skipped) or an array of 4 to 9 values in field order: "code" and
    // "afterSceneId" must be given there (null for absent), the last five may be left off the end.
    // Null reads as absent for every optional field; an absent "assetPaths" is an empty list, a null
    // one an error. Expecting "struct AddSceneInput".
    JSON_READ_MEMBERS(AddSceneInput);
};

// The new settings of an existing scene ("update_scene_settings").
struct SceneSettingsInput {
    std::string scene_id;
    std::string name;
    std::string vibe;
    std::vector<std::string> asset_paths;

    // An object (other keys skipped) or an array of exactly the four values; all four required.
    // Expecting "struct SceneSettingsInput".
    JSON_READ_MEMBERS(SceneSettingsInput);
};

} // namespace model
