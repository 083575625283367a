/*
 * Audits the project after an agent step and decides whether the run ends clean, ends stopped,
 * fails or goes round again with a repair prompt. run_validation_pass narrows the audit to the
 * target scene, counts its errors and, while repairs remain, writes the next prompt, phase and
 * cancel pair into the shared AgentDriveState. The next streamed step reads all three from there,
 * so they must be set before ValidationRepairPrepared is returned.
 */
#include "ai/discovery/agent_prompt_context.h"
#include "ai/operation_driver/agent_drive.h"
#include "ai/operation_driver/agent_drive_steps.h"
#include "ai/repair/repair_scene_context.h"
#include "ai/structured_sequence/structured_sequence_run.h"
#include "model/agent_stream_event.h"
#include "platform/json/writer.h"

#include <algorithm>
#include <fmt/format.h>

namespace ai {

namespace {

// Compared with repair_count after it is raised: counting from 0, the first and second audits with
// errors prepare a repair, and the third, with the count at 3, ends the run.
constexpr uint32_t max_repair_passes = 2;
// A run validates once per step and takes at most two repair passes.
constexpr uint32_t max_validation_passes = max_repair_passes + 1;

// Sent beside the scenes in the prompt's JSON. It names the "repairScenes" key, so the key and
// this text must change together.
constexpr std::string_view repair_instruction
    = "The editor found scene errors. Every affected scene's complete current source is already included in "
      "repairScenes, so do not call read or readScenes. Correct the supplied source directly. For one "
      "affected "
      "file, make exactly one write or replace call; for multiple affected files, make exactly one "
      "writeScenes "
      "call containing every corrected complete source. Do not recreate scenes and do not make a post-write "
      "summary call; the host checkpoints and validates immediately after the mutation. Project and scene "
      "JSON "
      "remain editor-owned.";

// The repair pass gets a stop source of its own, stored where a cancel finds it.
Result<void> arm_new_abort_pair(AgentDriveState& state)
{
    std::stop_source source;
    // Taken before the source is moved into the slot, since a moved-from stop_source has no stop
    // state to give a token for.
    std::stop_token registration = source.get_token();
    auto slot = state.handles.abort_slot->lock();
    if (!slot) return fail(std::string(abort_handle_poisoned_error));
    **slot = std::move(source);
    // Stored only once the slot holds the matching source. The next step moves this token out and
    // fails if there is none.
    state.abort_registration = std::move(registration);
    return {};
}

// The repair prompt carries the code of every scene it asks to repair as the audit read it, and
// the model's writes are made from that code: the tool writes them only while it stands.
void note_repair_sources(const AgentDriveState& state, const model::LoadedProject& project,
    const std::vector<model::AgentSceneDiagnostics>& relevant)
{
    if (!state.tool) return;
    for (const model::AgentSceneDiagnostics& entry : relevant) {
        // Warnings alone do not count: a scene without an error is not noted as read.
        const bool in_prompt = std::any_of(entry.diagnostics.begin(), entry.diagnostics.end(),
            [](const model::SceneDiagnostic& found) { return found.severity == "error"; });
        if (!in_prompt) continue;
        for (const model::LoadedScene& scene : project.scenes)
            if (scene.scene.id == entry.scene_id) state.tool->note_read(scene.scene.code_path, scene.code);
    }
}

} // namespace

std::vector<model::AgentSceneDiagnostics> relevant_diagnostics(
    const std::vector<model::AgentSceneDiagnostics>& scenes,
    const std::optional<std::string>& first_target_id)
{
    if (!first_target_id) return scenes;
    // A target the audit does not list gives an empty result, which error_count then takes as 0
    // errors.
    std::vector<model::AgentSceneDiagnostics> relevant;
    for (const model::AgentSceneDiagnostics& scene : scenes)
        if (scene.scene_id == *first_target_id) relevant.push_back(scene);
    return relevant;
}

uint64_t error_count(const std::vector<model::AgentSceneDiagnostics>& scenes)
{
    uint64_t count = 0;
    for (const model::AgentSceneDiagnostics& scene : scenes)
        for (const model::SceneDiagnostic& diagnostic : scene.diagnostics)
            if (diagnostic.severity == "error") ++count;
    return count;
}

std::string automatic_repair_prompt(uint32_t repair_pass, const model::LoadedProject& project,
    const std::vector<model::AgentSceneDiagnostics>& relevant)
{
    return json::to_compact(json::Value(json::Object {
        {"automaticRepairPass", repair_pass},
        {"instruction", repair_instruction},
        {"activeProject", compact_agent_project(project)},
        {"repairScenes", repair_scene_context(relevant, project)},
    }));
}

Result<ValidationEnd> run_validation_pass(AgentDriveState& state)
{
    auto audit = request_editor_diagnostic_audit(
        state.project_root, run_event_sender(state.sink), state.handles, *state.wait_clock);
    if (!audit) {
        // An audit that fails while a cancel is pending counts as a stop, not as an error. The
        // flag pointer may be null.
        if (state.handles.cancel_requested && state.handles.cancel_requested->load())
            return ValidationEnd(ValidationStopped {});
        return fail(std::move(audit).error());
    }

    // The streamed step builds its repair activity id from this count, so it rises before a repair
    // is prepared.
    state.audit_count = saturating_increment(state.audit_count);
    (void)state.sink.send(model::AgentStreamEvent {model::AgentStreamEvent::DiagnosticsChecked {
        state.audit_count, audit->scenes.size(), audit->error_count, audit->warning_count}});

    // The event above reports the whole audit, but only errors in the target scene, or in any
    // scene when there is no target, lead to a repair.
    const std::vector<model::AgentSceneDiagnostics> relevant
        = relevant_diagnostics(audit->scenes, state.first_target_id);
    const uint64_t errors = error_count(relevant);
    if (errors == 0) return ValidationEnd(ValidationClean {std::move(audit->project)});

    state.repair_count = saturating_increment(state.repair_count);
    send_locked_edit_progress(state, "repairing",
        "Validation found a target-scene issue; preparing a bounded repair…", state.repair_count,
        locked_edit_max_attempts);
    if (state.repair_count > max_repair_passes)
        return fail(fmt::format(
            "The agent stopped after {} validation passes with {} scene error(s) still present to "
            "prevent runaway token usage. {}",
            max_validation_passes, errors, accepted_changes_kept_text));

    // The prompt and the read notes come from the same audited project, so the code noted as read
    // is the code the model is given.
    state.current_prompt = automatic_repair_prompt(state.repair_count, audit->project, relevant);
    note_repair_sources(state, audit->project, relevant);
    state.phase = AgentDrivePhase::RepairPass;
    TRY(arm_new_abort_pair(state));
    return ValidationEnd(ValidationRepairPrepared {});
}

} // namespace ai
