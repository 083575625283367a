#pragma once

// The user message of one main shot's writer: the suggested SDK surfaces and
// layout contract, where the shot stands in the sequence and on the timeline,
// its plan and the user's own words for it, its neighbours, who owns the canvas
// field and each boundary, the assets and the closing instruction. Pure;
// thread-safe.

#include "ai/planning/creative_director_plan.h"
#include "ai/records/structured_scene_request.h"
#include "platform/json/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ai {

extern const std::string_view MAIN_SHOT_WRITER_INSTRUCTION;

// {"userDirection", "creativeDirection", "sequenceContinuity", "styleProfile",
// "sceneViewport", "outputProfile", "fps"}: the block every writer message of a
// run carries.
json::Value shared_production_context(const StructuredSceneRequest& request, const CreativeDirectorPlan& plan,
    uint32_t canvas_width, uint32_t canvas_height, uint32_t fps);

// The compact JSON message for the main shot at `scene_index` (within
// `plan.scenes`).
std::string structured_scene_writer_prompt(const StructuredSceneRequest& request,
    const CreativeDirectorPlan& plan, size_t scene_index, uint32_t canvas_width, uint32_t canvas_height,
    uint32_t fps, uint32_t sequence_start_frame, const json::Value& available_assets,
    const json::Value& mentioned_asset_paths);

} // namespace ai
