/*
 * Takes one scene's edit from the model's first reply to a validated source. The reply becomes a
 * candidate held in a repair state, and a loop then alternates between a draft check and a repair
 * until a check leaves no related finding, a repair gives a failure, or the edit is stopped. The
 * stop token is read after each blocking step and before that step's result, so a stopped edit
 * ends as canceled and not with an error the stop itself may have caused.
 */
#include "ai/editing/scene_editor_task.h"

#include "ai/editing/editor_repair_loop.h"
#include "ai/editing/scene_edit_reply.h"
#include "ai/records/agent_progress.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "ai/role_agents/role_agent.h"
#include "ai/writer/scene_repair_loop.h"

#include <algorithm>
#include <fmt/format.h>

namespace ai {

namespace {

using model::AgentStreamEvent;

// The end of a task whose edit was aborted: nobody reads it, and nothing more is sent.
SceneWriterFailure aborted(const SceneEditorTaskInputs& inputs)
{
    return canceled_scene_failure(inputs.scene_name);
}

// The validating and ready events share their keys.
AgentStreamEvent step_progress(const SceneEditorTaskInputs& inputs, std::string_view stage,
    std::string message, const SceneRepairState& state)
{
    AgentStreamEvent::EditProgress progress;
    progress.stage = std::string(stage);
    progress.message = std::move(message);
    progress.scene_name = inputs.scene_name;
    progress.scene_id = inputs.scene_id;
    progress.attempt = static_cast<uint32_t>(state.attempt);
    progress.max_attempts = static_cast<uint32_t>(scene_repair_attempt_limit);
    progress.line_count = state.candidate_line_count;
    progress.run_id = inputs.run_id;
    progress.updated_at = progress_now_ms();
    return AgentStreamEvent {std::move(progress)};
}

std::string draft_request_id(size_t index, uint64_t attempt, const SceneRepairState& state)
{
    // Part of the digest ties the id to the candidate's text: index 1 at attempt 2 gives
    // "edit-1-2-" and the digest's first twelve characters.
    return fmt::format("edit-{}-{}-{}", index, attempt, state.candidate_digest.substr(0, 12));
}

} // namespace

std::string scene_editor_call_id(size_t index)
{
    return fmt::format("scene-editor-{}", index);
}

SceneEditorResult scene_editor_task(
    SceneEditorTaskInputs& inputs, const SceneEditorRun& run, llm::Usage& usage)
{
    auto reply = run_streamed_role_prompt(inputs.editor_agent,
        fmt::format("Scene editor for {}", inputs.scene_name), inputs.user_message, run.stop);
    if (run.stop.stop_requested()) return aborted(inputs);
    if (!reply) return system_scene_failure(std::move(reply).error());
    // A failed call adds nothing here, because the usage comes with the reply.
    usage += reply->usage;
    run.events.send(AgentStreamEvent {
        AgentStreamEvent::ToolFinished {scene_editor_call_id(inputs.index), "scene_editor"}});

    // A reply that gives no candidate ends the task at once: the repair loop needs a source to
    // start from, so it can't mend this case.
    auto candidate = scene_edit_reply_candidate(
        reply->text, inputs.current_code, inputs.duration_frames, inputs.scene_name);
    if (!candidate)
        return SceneWriterFailure {std::move(candidate).error(), std::nullopt, scene_failure_model_code};

    SceneRepairState state = SceneRepairState::starting_with(std::move(*candidate));
    const EditorRepairContext context {inputs, run, usage};
    while (true) {
        // The run's cancel flag is separate from the edit's stop token, so it is read too, before
        // every round including the first.
        if (run.diagnostics.cancel_requested->load()) return canceled_scene_failure(inputs.scene_name);
        // Attempt 0 checks the edit itself, later numbers check repairs. The number is fixed for
        // the round, so the started and finished events share one call id.
        const uint64_t attempt = state.attempt;
        const std::string call_id = fmt::format("scene-edit-validation-{}-{}", inputs.index, attempt);
        const std::string path = attempt == 0 ? fmt::format("Validating scene edit · {}", inputs.scene_name)
                                              : fmt::format("Validating repaired scene · {} ({}/{})",
                                                  inputs.scene_name, attempt, scene_repair_attempt_limit);
        run.events.send(AgentStreamEvent {AgentStreamEvent::ToolStarted {call_id, "scene_validator", path}});
        run.events.send(step_progress(
            inputs, "validating", fmt::format("Validating edited scene · {}", inputs.scene_name), state));

        // After a repair that left the source unchanged, the findings kept from before stand in
        // for a new check, which would only read the same text again.
        Result<std::vector<model::SceneDiagnostic>> findings = state.retained_related;
        if (!state.last_repair_unchanged) {
            // The draft borrows the candidate for the request and gives it back uncopied.
            const std::string request_id = draft_request_id(inputs.index, attempt, state);
            // From here until the move back, candidate_source has been moved from and must not be
            // read.
            SceneDraft draft {inputs.scene_name, std::move(state.candidate_source), inputs.duration_frames,
                inputs.layer, inputs.width, inputs.height, inputs.fps, inputs.asset_paths};
            findings = request_scene_draft_diagnostics(
                request_id, draft,
                [&run](AgentStreamEvent event) { return run.events.send_checked(std::move(event)); },
                run.diagnostics, *run.wait_clock, run.stop);
            // Done before the exits below and even when the request failed, since the filter and
            // the repair both read the candidate.
            state.candidate_source = std::move(draft.code);
        }
        if (run.stop.stop_requested()) return aborted(inputs);
        run.events.send(AgentStreamEvent {AgentStreamEvent::ToolFinished {call_id, "scene_validator"}});
        if (!findings) return system_scene_failure(std::move(findings).error());

        // Only findings this filter keeps count against the scene; if it drops them all, the scene
        // passes.
        std::vector<model::SceneDiagnostic> related
            = related_scene_repair_diagnostics(state.candidate_source, std::move(*findings));
        if (related.empty()) {
            run.events.send(step_progress(
                inputs, "ready", fmt::format("Scene {} validated clean", inputs.scene_name), state));
            return EditedSceneSource {
                inputs.scene_id, inputs.scene_name, inputs.code_path, state.candidate_source};
        }
        // No failure means that the state is ready for another round. The loop keeps no count of
        // its own and uses the attempt limit only in its texts, so a scene that stays faulty ends
        // through the failure returned here.
        auto failure = run_editor_repair(state, std::move(related), context);
        if (run.stop.stop_requested()) return aborted(inputs);
        if (failure) return std::move(*failure);
    }
}

} // namespace ai
