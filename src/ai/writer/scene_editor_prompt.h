#pragma once

// The user message of one scene's editor call: the request, the scene, the canvas, the visual edit
// aimed at this scene (if any), the asset values, the whole current source and the instruction.
// Pure; thread-safe.

#include "model/loaded_project.h"
#include "model/pixi_canvas_visual_edit_request.h"
#include "platform/json/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ai {

// The instruction of a code edit, and that of a canvas visual edit.
extern const std::string_view SCENE_CODE_EDIT_INSTRUCTION;
extern const std::string_view SCENE_VISUAL_EDIT_INSTRUCTION;

// Compact JSON {"userRequest", "scene", "viewport", "visualEdit", "availableAssets",
// "mentionedAssetPaths", "currentSource", "instruction"}; `visual_edit` is given only for the scene
// it targets. The asset values are copied as they are.
std::string structured_scene_editor_prompt(std::string_view user_request, const model::LoadedScene& scene,
    const model::PixiCanvasVisualEditRequest* visual_edit, uint32_t canvas_width, uint32_t canvas_height,
    uint32_t fps, const json::Value& available_assets, const json::Value& mentioned_asset_paths);

} // namespace ai
