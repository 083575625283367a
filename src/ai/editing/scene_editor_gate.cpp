/*
 * Runs the editors of a structured edit side by side, limited by the semaphore passed in. Each
 * target becomes a gated task with three endings: run, canceled or refused, and each ending yields
 * an outcome carrying the target's index, so the caller can match results that arrive out of
 * order. The calling thread then takes outcomes one at a time until the set reports that no more
 * will come.
 */
#include "ai/editing/scene_editor_gate.h"

#include "ai/records/agent_progress.h"
#include "ai/writer/gated_task_set.h"
#include "platform/tasks.h"

#include <fmt/format.h>
#include <memory>

namespace ai {

namespace {

using model::AgentStreamEvent;

} // namespace

SceneWriterFailure scene_editor_gate_closed_failure()
{
    std::string message = "The local scene-editor concurrency gate closed unexpectedly.";
    // The diagnostic is built from the message before the message is moved into the failure.
    auto diagnostic = progress_system_diagnostic(message);
    return SceneWriterFailure {std::move(message), std::move(diagnostic), "system"};
}

SceneWriterFailure scene_editor_gate_canceled_failure(std::string_view scene_name)
{
    return SceneWriterFailure {fmt::format("{} edit was canceled.", scene_name), std::nullopt, "canceled"};
}

SceneEditorOutcome scene_editor_gate_body(SceneEditorTaskInputs& inputs, const SceneEditorRun& run)
{
    // A slot freed by the abort itself may still be granted to a waiting gate; it must not start.
    if (run.stop.stop_requested())
        return SceneEditorOutcome {scene_editor_gate_canceled_failure(inputs.scene_name), inputs.index, {}};
    const std::string call_id = scene_editor_call_id(inputs.index);
    run.events.send(AgentStreamEvent {AgentStreamEvent::ToolStarted {
        call_id, "scene_editor", fmt::format("Editing {}", inputs.scene_name)}});
    AgentStreamEvent::EditProgress progress;
    progress.stage = "editing";
    progress.message = fmt::format("Editing {}", inputs.scene_name);
    progress.scene_name = inputs.scene_name;
    progress.scene_id = inputs.scene_id;
    progress.run_id = inputs.run_id;
    progress.started_at = progress_now_ms();
    progress.updated_at = progress_now_ms();
    run.events.send(AgentStreamEvent {std::move(progress)});

    // The outcome exists before the task runs because the task adds its token use straight into
    // it, so the tokens are reported even when the edit fails.
    SceneEditorOutcome outcome {EditedSceneSource {}, inputs.index, {}};
    outcome.result = scene_editor_task(inputs, run, outcome.usage);
    return outcome;
}

bool run_scene_editor_gates(std::vector<SceneEditorTaskInputs> targets, const SceneEditorRun& run,
    std::shared_ptr<tasks::Semaphore> slots, const std::function<void(SceneEditorOutcome)>& on_outcome)
{
    GatedTaskSet<SceneEditorOutcome> gates(std::move(slots), run.diagnostics.cancel_requested, run.stop);
    for (SceneEditorTaskInputs& target : targets) {
        // Index and name are copied out first, because `target` is moved from just below and the
        // canceled and refused endings still need them.
        const size_t index = target.index;
        std::string name = target.scene_name;
        // Held by pointer because the task takes its inputs as a mutable reference, which a
        // by-value capture in this non-mutable lambda could not give.
        auto inputs = std::make_shared<SceneEditorTaskInputs>(std::move(target));
        gates.add(GatedTask<SceneEditorOutcome> {
            .run =
                [inputs, run](std::stop_token stop) {
                    // The set's token also fires when the set aborts; the editor watches it.
                    SceneEditorRun job = run;
                    job.stop = std::move(stop);
                    return scene_editor_gate_body(*inputs, job);
                },
            .canceled =
                [index, name] {
                    return SceneEditorOutcome {scene_editor_gate_canceled_failure(name), index, {}};
                },
            .refused =
                [index] {
                    return SceneEditorOutcome {scene_editor_gate_closed_failure(), index, {}};
                },
        });
    }
    while (true) {
        auto outcome = gates.next();
        // Closed marks the normal end of the set, but it counts as finished only if no stop was
        // requested; every other wait error gives false.
        if (!outcome) return outcome.error() == tasks::WaitError::Closed && !run.stop.stop_requested();
        on_outcome(std::move(*outcome));
    }
}

} // namespace ai
