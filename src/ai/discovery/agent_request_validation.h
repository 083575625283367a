#pragma once

// The checks a local agent run's request passes before it touches anything: managed-only features,
// identifiers outside their character sets, stale skill receipts, malformed canvas edits. Each
// check reads the request only; the first that fails gives the run's error text.

#include "model/motion_agent_request.h"
#include "model/pixi_canvas_visual_edit_request.h"
#include "platform/result.h"

#include <string_view>

namespace ai {

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
bool safe_run_id(std::string_view id);
bool safe_conversation_id(std::string_view id);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool safe_scene_id(std::string_view id);

// Finite x and y within ±10,000,000; finite width and height in (0, 10,000,000]. Otherwise
// "A visual edit contains invalid canvas geometry.".
Result<void> validate_canvas_edit_rect(const model::PixiCanvasEditRect& rect);

// Nothing, or the text of the first failing check.
Result<void> validate_agent_request(const model::MotionAgentRequest& request);

} // namespace ai
