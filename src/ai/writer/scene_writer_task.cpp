/*
 * Gets a first draft from the writer model, then alternates validation and repair until no related
 * finding is left or the task fails. The repair state carries the candidate source, its attempt
 * number and earlier findings from pass to pass: validation borrows the source from it, the repair
 * step receives it by reference, and progress events read their counts from it. Hooks let the
 * repair step call back into the task for its events and its request message. A failed wait goes
 * through one function that tells a stopped run, a canceled run and a system failure apart.
 */
#include "ai/writer/scene_writer_task.h"

#include "ai/plan_run/scene_progress_reporting.h"
#include "ai/repair/repair_guidance.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "ai/role_agents/role_agent.h"
#include "ai/scene_source/scene_source.h"
#include "ai/writer/scene_repair_loop.h"
#include "ai/writer/scene_writer_repair_message.h"

#include <fmt/format.h>

namespace ai {

namespace {

using model::AgentStreamEvent;

// Serves one run() only, since run() moves the message and the source out. It keeps references to
// the input, the run context and the usage, so all three must outlive it.
class SceneWriterTask {
public:
    SceneWriterTask(SceneWriterTaskInput& input, const SceneWriterRunContext& run, llm::Usage& usage,
        std::stop_token stop)
        : m_in(input)
        , m_run(run)
        , m_usage(usage)
        , m_stop(std::move(stop))
    {
    }

    SceneWriterOutcome run()
    {
        auto reply = run_streamed_role_prompt(m_in.agent, fmt::format("Scene writer for {}", m_in.title),
            std::move(m_in.writer_message), m_stop);
        if (!reply) return failed_wait(std::move(reply).error());
        // Counted before any later exit, so a run canceled during validation still reports the
        // tokens of this reply.
        m_usage += reply->usage;
        send(AgentStreamEvent::ToolFinished {m_in.writer_call_id, "scene_writer"});
        m_state
            = SceneRepairState::starting_with(source_from_model_output(reply->text, m_in.duration_frames));

        const SceneRepairTask repair {m_in.title, m_in.duration_frames, m_in.agent,
            m_in.patch_repair_instructions, m_in.full_source_repair_instructions, m_usage, m_stop};
        const SceneRepairHooks hooks {
            .started = [this](const SceneRepairDecision& decision,
                           const SceneRepairPlan& plan) { repair_started(decision, plan); },
            .request =
                [this](const SceneRepairState& state, const SceneRepairDecision& decision,
                    const SceneRepairPlan& plan) {
                    // Built only when the repair step asks for it, so the message is made from the
                    // state as it is at that moment.
                    return writer_repair_request(state, decision, plan,
                        {m_in.title, m_in.duration_frames, m_in.clip, m_in.director_brief,
                            m_in.original_brief, m_in.selected_sdk_surfaces});
                },
            .finished =
                [this](const SceneRepairPlan& plan) {
                    send(AgentStreamEvent::ToolFinished {repair_call_id(plan.attempt), "scene_repair"});
                },
        };

        // The stop token is checked before the cancel flag: a stopped run must end silently, while
        // a canceled one still sends its "canceled" progress.
        while (true) {
            if (m_stop.stop_requested()) return std::unexpected(canceled_scene_failure(m_in.title));
            if (m_run.diagnostics.cancel_requested->load()) return canceled();

            // The attempt number keeps the passes apart: slot 2 gives "scene-validation-2-0" for
            // the first draft and "scene-validation-2-1" after repair 1. Attempt 0 is the
            // unrepaired draft, so its label has no count.
            const std::string call_id = fmt::format("scene-validation-{}-{}", m_in.slot, m_state.attempt);
            const std::string label = m_state.attempt == 0
                ? fmt::format("Validating scene \u00b7 {}", m_in.title)
                : fmt::format("Validating repaired scene \u00b7 {} ({}/{})", m_in.title, m_state.attempt,
                    scene_repair_attempt_limit);
            send(AgentStreamEvent::ToolStarted {call_id, "scene_validator", label});
            progress("validating", true);

            auto diagnostics = draft_diagnostics();
            // Sent before the result is examined, so the validator call that was started is also
            // closed when the validation failed.
            send(AgentStreamEvent::ToolFinished {call_id, "scene_validator"});
            if (!diagnostics) return failed_wait(std::move(diagnostics).error());

            // Reads the candidate source, so draft_diagnostics must have put it back into the
            // state by now.
            auto related
                = related_scene_repair_diagnostics(m_state.candidate_source, std::move(*diagnostics));
            // Warnings alone never hold a draft back.
            if (related.empty()) {
                progress("ready", false);
                return GeneratedSceneSource {
                    m_in.clip, m_in.title, std::move(m_state.candidate_source), m_in.duration_frames};
            }
            // No failure means another pass, which validates whatever the repair left in the
            // state. A system failure goes through failed_wait, because a cancel or stop during
            // the model call must be reported as such; the other roles are returned unchanged.
            if (auto failure = run_scene_repair(m_state, std::move(related), repair, hooks)) {
                if (failure->role == scene_failure_system) return failed_wait(std::move(failure->message));
                return std::unexpected(std::move(*failure));
            }
        }
    }

private:
    Result<std::vector<model::SceneDiagnostic>> draft_diagnostics()
    {
        // A rejected or unchanged repair left the draft as it was: its findings are known.
        if (m_state.last_repair_unchanged) return m_state.retained_related;
        // Slot 2 at attempt 3 gives "draft-2-3-" followed by the first 12 characters of the
        // digest; a shorter digest is used whole.
        const std::string request_id = fmt::format("draft-{}-{}-{}", m_in.slot, m_state.attempt,
            std::string_view(m_state.candidate_digest).substr(0, 12));
        // The draft borrows the candidate for the request and gives it back: a scene of tens of
        // kilobytes is not copied for every pass.
        SceneDraft draft {m_in.title, std::move(m_state.candidate_source), m_in.duration_frames,
            m_in.clip.layer, m_in.canvas_width, m_in.canvas_height, m_in.fps, m_in.asset_paths};
        auto findings = request_scene_draft_diagnostics(
            request_id, draft, run_event_sender(m_run.sink), m_run.diagnostics, *m_run.wait_clock, m_stop);
        // Restored before the caller looks at the findings, on failure too. An early return
        // between the move and this line would leave the state without its source.
        m_state.candidate_source = std::move(draft.code);
        return findings;
    }

    // Uses the plan's attempt, the repair now starting, where progress() uses the state's. The
    // stop check is needed here because emit_scene_progress writes to the sink without passing
    // through send().
    void repair_started(const SceneRepairDecision& decision, const SceneRepairPlan& plan)
    {
        if (m_stop.stop_requested()) return;
        emit_scene_progress(m_run.sink, m_in.progress,
            {"retrying", m_state.candidate_line_count, plan.attempt,
                progress_diagnostic_from_scene(decision.primary, targeted_repair_guidance(decision.primary)),
                scene_failure_model_code, true, std::nullopt},
            *m_run.clock);
        send(AgentStreamEvent::ToolStarted {
            repair_call_id(plan.attempt), "scene_repair", scene_repair_progress_text(plan, m_in.title)});
    }

    // Start and finish of a repair both take their id from here, so they match: slot 2, attempt 1
    // gives "scene-repair-2-1".
    std::string repair_call_id(uint64_t attempt) const
    {
        return fmt::format("scene-repair-{}-{}", m_in.slot, attempt);
    }

    // A wait that failed: once the run is stopped, the task just ends; a canceled run explains the
    // failure, which is then no system error; otherwise the host failed.
    SceneWriterOutcome failed_wait(std::string error)
    {
        if (m_stop.stop_requested()) return std::unexpected(canceled_scene_failure(m_in.title));
        if (m_run.diagnostics.cancel_requested->load()) return canceled();
        return std::unexpected(system_scene_failure(std::move(error)));
    }

    SceneWriterOutcome canceled()
    {
        progress("canceled", false);
        return std::unexpected(canceled_scene_failure(m_in.title));
    }

    // A phase of the current draft at its own attempt, without a finding.
    void progress(std::string_view phase, bool retryable)
    {
        if (m_stop.stop_requested()) return;
        emit_scene_progress(m_run.sink, m_in.progress,
            {phase, m_state.candidate_line_count, m_state.attempt, std::nullopt, std::nullopt, retryable,
                std::nullopt},
            *m_run.clock);
    }

    void send(AgentStreamEvent::Data data)
    {
        // Covers every tool event of the task. The result of the send is dropped, so a sink that
        // refuses an event doesn't end the writing.
        if (m_stop.stop_requested()) return;
        (void)m_run.sink.send(AgentStreamEvent {std::move(data)});
    }

    SceneWriterTaskInput& m_in;
    const SceneWriterRunContext& m_run;
    llm::Usage& m_usage;
    const std::stop_token m_stop;
    // Holds its defaults until the first reply arrives, so a cancel during the first model call
    // reports the default line count and attempt.
    SceneRepairState m_state;
};

} // namespace

SceneWriterOutcome scene_writer_task(
    SceneWriterTaskInput input, const SceneWriterRunContext& run, llm::Usage& usage, std::stop_token stop)
{
    // The input parameter lives in this frame until run() returns, which keeps the task's
    // reference to it valid.
    return SceneWriterTask(input, run, usage, std::move(stop)).run();
}

} // namespace ai
