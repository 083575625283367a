#pragma once

// The two checks a parsed repair patch passes before it is applied: the repair policy of the
// round's primary diagnostic, and, when the round offered a target for that diagnostic, that the
// patch uses the target modes and addresses every offered target. A failure is the text the
// model sees in the next round. Pure functions.

#include "ai/repair/scene_repair_patch.h"
#include "ai/repair/scene_repair_target.h"
#include "model/scene_diagnostic.h"

#include <optional>
#include <string>
#include <vector>

namespace ai {

// The text the patch adds: new texts (joined by line feeds), or a diff's added lines without
// their "+" (file headers "+++ " excluded).
std::string scene_repair_patch_added_text(const SceneRepairPatch& patch);

// The targetIds a target-mode patch addresses, in order and with repeats; empty for other modes.
std::vector<std::string> scene_repair_patch_target_ids(const SceneRepairPatch& patch);

// The ids of the resolved targets that `target_ids` does not name, in target order.
std::vector<std::string> missing_resolved_target_ids(
    const std::vector<SceneRepairResolvedTarget>& targets, const std::vector<std::string>& target_ids);

// Nothing when allowed; for "pixi_text_physical_size", a patch that adds a text style's font-size
// assignment is refused.
std::optional<std::string> scene_repair_patch_policy_failure(
    const SceneRepairPatch& patch, const model::SceneDiagnostic& primary);

// Whether the round must be answered with target modes: some target was resolved for the primary.
bool scene_repair_round_requires_targets(const std::vector<SceneRepairResolvedTarget>& targets);

// Nothing when the patch is a target mode addressing every offered target.
std::optional<std::string> scene_repair_patch_target_coverage_failure(
    const SceneRepairPatch& patch, const std::vector<SceneRepairResolvedTarget>& targets);

} // namespace ai
