/*
 * Binds the shared repair loop to one scene editor. It supplies three hooks, for the start of a
 * repair, its request message and its end, and passes them with the editor's agent, instructions,
 * usage record and stop token to the shared loop, which does the work. The hooks share the
 * candidate state and the run's event sender with the caller.
 */
#include "ai/editing/editor_repair_loop.h"

#include "ai/editing/editor_repair_request.h"
#include "ai/records/agent_progress.h"
#include "ai/repair/repair_guidance.h"

#include <fmt/format.h>

namespace ai {

namespace {

using model::AgentStreamEvent;

std::string repair_call_id(size_t index, uint64_t attempt)
{
    // Start and finish events must carry the same id to be paired, so both build it here: index 2,
    // attempt 1 gives "scene-edit-repair-2-1".
    return fmt::format("scene-edit-repair-{}-{}", index, attempt);
}

} // namespace

std::optional<SceneWriterFailure> run_editor_repair(
    SceneRepairState& state, std::vector<model::SceneDiagnostic> related, const EditorRepairContext& context)
{
    SceneEditorTaskInputs& inputs = context.inputs;
    const EditEventSender& events = context.run.events;
    // The hooks capture locals and parameters by reference, so they must not be kept beyond this
    // call.
    const SceneRepairHooks hooks {
        .started =
            [&](const SceneRepairDecision& decision, const SceneRepairPlan& plan) {
                const std::string text = scene_repair_progress_text(plan, inputs.scene_name);
                AgentStreamEvent::EditProgress progress;
                progress.stage = "repairing";
                progress.message = text;
                progress.scene_name = inputs.scene_name;
                progress.scene_id = inputs.scene_id;
                progress.attempt = static_cast<uint32_t>(plan.attempt);
                progress.max_attempts = static_cast<uint32_t>(scene_repair_attempt_limit);
                // Read when the hook runs, so it is the line count of the candidate as it stands
                // at that moment, not when the hooks were built.
                progress.line_count = state.candidate_line_count;
                progress.diagnostic = progress_diagnostic_from_scene(
                    decision.primary, targeted_repair_guidance(decision.primary));
                progress.run_id = inputs.run_id;
                progress.updated_at = progress_now_ms();
                events.send(AgentStreamEvent {std::move(progress)});
                // The progress event has been moved from by now, but `text` was copied into it and
                // is still whole for this one.
                events.send(AgentStreamEvent {AgentStreamEvent::ToolStarted {
                    repair_call_id(inputs.index, plan.attempt), "scene_repair", text}});
            },
        .request =
            [&](const SceneRepairState& current, const SceneRepairDecision& decision,
                const SceneRepairPlan& plan) {
                return editor_repair_request(
                    current, decision, plan, inputs.scene_name, inputs.duration_frames);
            },
        .finished =
            [&](const SceneRepairPlan& plan) {
                events.send(AgentStreamEvent {AgentStreamEvent::ToolFinished {
                    repair_call_id(inputs.index, plan.attempt), "scene_repair"}});
            },
    };
    // `repair_instructions` is dereferenced unchecked, so it must be set before any repair starts.
    // Both texts are passed because the mode can differ from one attempt to the next.
    const SceneRepairTask task {inputs.scene_name, inputs.duration_frames, inputs.editor_agent,
        inputs.repair_instructions->patch, inputs.repair_instructions->full_source, context.usage,
        context.run.stop};
    return run_scene_repair(state, std::move(related), task, hooks);
}

} // namespace ai
