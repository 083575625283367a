#pragma once

// The driver's own steps, shared by its files: the storyboard check, the two structured steps and
// the validation pass. Each works on the run's drive state on the driver's thread.

#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/operation_driver/agent_drive.h"
#include "ai/operation_driver/agent_drive_state.h"

#include <optional>
#include <variant>

namespace ai {

// The target scene ids of the execution context: the string items of "operation"."targetSceneIds"
// (duplicates and empty texts kept), else a non-empty "operation"."targetSceneId", else a non-empty
// "visualEdit"."sceneId", else none.
std::vector<std::string> agent_drive_target_scene_ids(const json::Value& context);
// The string items of "activeMotionSkillIds" that name a built-in motion skill, in order.
std::vector<std::string> agent_drive_active_skill_ids(const json::Value& context);

// Every authored brief already names a scene of the first project: the run's answer, at once.
std::optional<AgentDriveOutcome> storyboard_check(
    const StructuredSceneRequest& request, const model::LoadedProject& first_project);

// Both end with an error text or set the step fields; a stopped step sets `canceled`.
Result<void> run_structured_creation_step(AgentDriveState& state);
Result<void> run_structured_edit_step(AgentDriveState& state);

// How a validation pass ended (an error text is the Result's).
struct ValidationClean {
    model::LoadedProject project;
};
struct ValidationRepairPrepared { };
struct ValidationStopped { };
using ValidationEnd = std::variant<ValidationClean, ValidationRepairPrepared, ValidationStopped>;

Result<ValidationEnd> run_validation_pass(AgentDriveState& state);

// The compact JSON text of the automatic repair prompt for `repair_pass` (1 or 2).
std::string automatic_repair_prompt(uint32_t repair_pass, const model::LoadedProject& project,
    const std::vector<model::AgentSceneDiagnostics>& relevant);

// The audit entries that decide a repair: the first target's, byte for byte, when the run has one;
// otherwise all of them; in audit order.
std::vector<model::AgentSceneDiagnostics> relevant_diagnostics(
    const std::vector<model::AgentSceneDiagnostics>& scenes,
    const std::optional<std::string>& first_target_id);
// Findings whose severity is exactly "error".
uint64_t error_count(const std::vector<model::AgentSceneDiagnostics>& scenes);

} // namespace ai
