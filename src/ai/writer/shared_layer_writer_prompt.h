#pragma once

// The user message of one shared layer's writer: the run's production context,
// the layer's record and timing, the main sequence as read-only timing, the
// other layers, the assets and an instruction for a foreground or a background
// layer. Pure; thread-safe.

#include "ai/planning/creative_director_plan.h"
#include "ai/records/structured_scene_request.h"
#include "platform/json/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ai {

extern const std::string_view SHARED_FOREGROUND_LAYER_GUIDANCE;
extern const std::string_view SHARED_BACKGROUND_LAYER_GUIDANCE;

// The compact JSON message for the shared layer at `layer_index` (within
// `plan.shared_layers`).
std::string structured_shared_layer_writer_prompt(const StructuredSceneRequest& request,
    const CreativeDirectorPlan& plan, size_t layer_index, uint32_t canvas_width, uint32_t canvas_height,
    uint32_t fps, uint32_t sequence_start_frame, const json::Value& available_assets,
    const json::Value& mentioned_asset_paths);

} // namespace ai
