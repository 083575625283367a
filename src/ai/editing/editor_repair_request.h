#pragma once

// What the scene editor's model is told in one repair attempt: the host-resolved targets offered
// for the related diagnostics, and the repair message, a compact JSON object with every key always
// present. The shared repair loop has configured the editor agent for the attempt's mode before;
// this adds the editor's own words. Pure; built once per attempt.

#include "ai/writer/scene_repair_loop.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ai {

// The two repair instruction texts of an edit run: the repair system prompts with the run's motion
// skills, built once per run.
struct EditorRepairInstructions {
    std::string patch;
    std::string full_source;
};

// The message of the repair `plan` after `decision`, over the candidate of `state`. Targets are
// offered only in patch mode and only when every related diagnostic resolves to a source span;
// target mode is on when one of them is the primary's.
SceneRepairRequest editor_repair_request(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, std::string_view scene_name, uint32_t duration_frames);

} // namespace ai
