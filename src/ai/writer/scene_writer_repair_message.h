#pragma once

// What a scene writer tells the model in one repair: the targets it offers, the instruction of a
// patch round, and the JSON message of either mode, built key by key and sent compactly.

#include "ai/writer/scene_repair_loop.h"
#include "model/timeline.h"
#include "platform/json/value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// The scene a writer repairs, as its repair messages quote it.
struct WriterRepairScene {
    std::string_view title;
    uint32_t duration_frames = 0;
    const model::TimelineClipInput& clip;
    const json::Value& director_brief;
    std::string_view original_brief;
    const std::vector<std::string>& selected_sdk_surfaces;
};

// The instruction of a patch round: the first of the fixed rows that applies (targets offered,
// an unchanged last repair, the same finding, one presented before, the same family, several
// related findings, otherwise one span).
std::string_view writer_patch_repair_instruction(const SceneRepairState& state,
    const SceneRepairDecision& decision, const std::vector<SceneRepairResolvedTarget>& targets);

// The instruction of a full-source round (1 or 2).
std::string_view writer_full_source_repair_instruction(uint64_t full_source_attempt);

// The message and the offered targets of the repair `plan` starts after `decision`. In patch mode
// the targets are offered when every related finding resolves and one belongs to the primary;
// otherwise the message carries the source context around the findings.
SceneRepairRequest writer_repair_request(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, const WriterRepairScene& scene);

} // namespace ai
