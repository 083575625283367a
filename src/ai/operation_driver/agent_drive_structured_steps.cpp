/*
 * Runs the first step of a creation or a targeted edit, and answers at once when a storyboard has
 * no scene left to make. Each step takes the abort registration, reloads the project from disk,
 * runs its sequence and translates the answer into the state fields the driver loop reads next. A
 * stop is reported as success with `canceled` set, not as an error. A creation also closes the
 * progress its scenes still show.
 */
#include "ai/editing/structured_scene_edit_sequence.h"
#include "ai/operation_driver/agent_drive_steps.h"
#include "ai/plan_run/build_summary.h"
#include "ai/plan_run/scene_progress_reporting.h"
#include "ai/records/agent_progress.h"
#include "ai/structured_sequence/structured_sequence_run.h"
#include "model/pixi_canvas_visual_edit_request.h"
#include "platform/json/record.h"
#include "project/load.h"

#include <fmt/format.h>

namespace ai {

namespace {

constexpr std::string_view no_director_registration_error
    = "The director pipeline has no cancellation handle.";
constexpr std::string_view no_edit_registration_error = "The edit pipeline has no cancellation handle.";

std::optional<std::stop_token> take_registration(AgentDriveState& state)
{
    std::optional<std::stop_token> taken = std::move(state.abort_registration);
    // Moving from an optional leaves it engaged, so without the reset a later stage would find a
    // token here that can no longer signal a stop.
    state.abort_registration.reset();
    return taken;
}

// Any phase outside these four counts as still running and gets a closing event when a creation is
// stopped.
bool is_terminal_phase(const std::string& phase)
{
    return phase == "saved" || phase == "skipped" || phase == "system_error" || phase == "canceled";
}

// A stopped creation closes the progress of every scene the front end still shows as running and
// sends the stopped summary; what the scenes had reached stays as the run left it.
void close_stopped_creation(const AgentDriveState& state)
{
    std::vector<SceneProgressIdentity> identities;
    // The list is copied so that the events below are built from a snapshot. If the lock cannot be
    // taken, the copy stays empty and only a summary with zero scenes is sent.
    if (auto list = state.progress_identities->lock()) identities = **list;
    const TerminalSceneProgressCounts counts = terminal_scene_progress_counts(identities);

    for (const SceneProgressIdentity& identity : identities) {
        std::optional<std::string> phase;
        if (identity.status)
            if (auto status = identity.status->lock()) phase = **status;
        // A scene without a status, or with one that cannot be locked, has no known phase and is
        // closed as well. Of two scenes, one "saved" and one with no status, only the second gets
        // the "canceled" event.
        if (phase && is_terminal_phase(*phase)) continue;
        emit_scene_progress(
            state.sink, identity, {"canceled", 0, 0, std::nullopt, std::nullopt, false, std::nullopt});
    }
    (void)emit_scene_build_summary(
        state.sink, identities.size(), counts.saved, counts.skipped, counts.system_errors, true);
}

std::string creation_message(const StructuredSequenceOutcome& outcome)
{
    // Planning notes add to the text only when scenes failed too. With one failure and two notes,
    // the partial summary is followed by the sentence about fallback in 2 batch(es); with notes
    // alone, the sequence's own message is used unchanged.
    if (outcome.failures.empty()) return outcome.message;
    std::string summary
        = partial_structured_sequence_summary(outcome.total_count, outcome.saved_titles, outcome.failures);
    if (outcome.planning_notes.empty()) return summary;
    return fmt::format("{} Planning also used deterministic fallback in {} batch(es), while preserving every "
                       "authored scene brief.",
        summary, outcome.planning_notes.size());
}

// The driver keeps the run's handles with the rest of its state; the sequences take just these.
desktop_agent_runs::RunContext run_context(const AgentDriveState& state)
{
    return desktop_agent_runs::RunContext {state.run_id, state.sink, state.handles};
}

std::optional<model::PixiCanvasVisualEditRequest> visual_edit(const json::Value& context)
{
    const json::Value* value = context.is_object() ? context.as_object().find("visualEdit") : nullptr;
    if (!value) return std::nullopt;
    auto request = json::from_value<model::PixiCanvasVisualEditRequest>(*value);
    // A "visualEdit" that does not convert is treated as absent, so the edit goes on without it.
    if (!request) return std::nullopt;
    return std::move(*request);
}

} // namespace

std::optional<AgentDriveOutcome> storyboard_check(
    const StructuredSceneRequest& request, const model::LoadedProject& first_project)
{
    // A request without briefs has nothing to compare with the project, so it always goes on to
    // the creation step.
    if (request.briefs.empty() || next_missing_structured_scene(request, first_project)) return std::nullopt;
    return AgentDriveOutcome {first_project, structured_sequence_summary(request), {}, false, false};
}

Result<void> run_structured_creation_step(AgentDriveState& state)
{
    std::optional<std::stop_token> registration = take_registration(state);
    if (!registration) return fail(std::string(no_director_registration_error));
    // Read again from disk, so the sequence starts from the files as they are now and not from the
    // project loaded at setup.
    const model::LoadedProject project = TRY(project::load_project_from_root(state.project_root));

    // Dereferences structured_request, which run_step has tested before choosing this step.
    StructuredSequenceAnswer answer = TRY(generate_structured_scene_sequence(run_context(state),
        state.writer_agent, *state.structured_request, project, state.available_assets,
        state.mentioned_asset_paths, *state.tool, state.progress_identities, *registration));

    auto* outcome = std::get_if<StructuredSequenceOutcome>(&answer);
    // Any answer other than an outcome means the sequence was stopped. Its usage is not recorded,
    // and drive_steps takes the stop exit when it sees `canceled`.
    if (!outcome) {
        state.canceled = true;
        close_stopped_creation(state);
        return {};
    }
    state.step_usage = outcome->usage;
    // Planning notes alone make the run partial, even if every scene was saved.
    if (!outcome->failures.empty() || !outcome->planning_notes.empty()) state.partial = true;
    std::string message = creation_message(*outcome);
    state.pending_message = message;
    // Exactly one of the two flags is set here, so drive_steps never takes a finished creation for
    // one without a response. If three scenes were planned and none was saved, the summary of the
    // failures becomes the final reply and no change is claimed.
    if (!outcome->saved_titles.empty()) {
        state.changes_accepted = true;
    } else {
        state.final_reply_seen = true;
        state.final_reply = std::move(message);
    }
    return {};
}

Result<void> run_structured_edit_step(AgentDriveState& state)
{
    std::optional<std::stop_token> registration = take_registration(state);
    if (!registration) return fail(std::string(no_edit_registration_error));
    const model::LoadedProject project = TRY(project::load_project_from_root(state.project_root));

    std::optional<StructuredEditOutcome> outcome
        = TRY(generate_structured_scene_edit_sequence(run_context(state),
            StructuredEditInputs {.target_scene_ids = state.target_scene_ids,
                .user_request = state.user_request,
                .project_root = state.project_root,
                .visual_edit = visual_edit(state.execution_context),
                .writer_agent = state.writer_agent,
                .project = project,
                .available_assets = state.available_assets,
                .mentioned_asset_paths = state.mentioned_asset_paths,
                .skill_contracts = state.active_skills},
            *registration, StructuredEditSettings {.wait_clock = state.wait_clock}));
    // An empty optional is the sequence's sign for a stop; errors have already returned through
    // TRY.
    if (!outcome) {
        state.canceled = true;
        return {};
    }
    // The edit saved its scenes past the project-file tool; a canvas edit's guard must expect the
    // code of that save, or the repair pass could never write the scene the run itself changed.
    if (state.tool)
        for (size_t index = 0; index < outcome->code_paths.size(); ++index)
            state.tool->accept_own_scene_save(outcome->code_paths[index], outcome->saved_codes[index]);
    state.step_usage = outcome->usage;
    state.pending_message = std::move(outcome->message);
    // An edit that was not stopped always counts as an accepted change, and the validation pass
    // audits it next.
    state.changes_accepted = true;
    state.final_reply_seen = true;
    return {};
}

} // namespace ai
