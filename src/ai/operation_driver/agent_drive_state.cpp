/*
 * Builds and sends the progress events of an edit run, turning a project-file call into a stage
 * and a sentence. The call variant and the accepted-change variant both go through
 * send_locked_edit_progress, so the edit gate and the scene fields are applied in one place.
 */
#include "ai/operation_driver/agent_drive_state.h"

#include "model/agent_stream_event.h"

#include <limits>
#include <string_view>

namespace ai {

void send_locked_edit_progress(const AgentDriveState& state, std::string_view stage, std::string_view message,
    std::optional<uint32_t> attempt, std::optional<uint32_t> max_attempts)
{
    // Callers such as the driver's finish do not test the kind of run themselves; this check is
    // what keeps a creation from sending edit events.
    if (!state.edit) return;
    (void)state.sink.send(model::AgentStreamEvent::edit_progress(
        stage, message, state.selected_scene_name, state.first_target_id, attempt, max_attempts));
}

namespace {

struct CallProgress {
    std::string_view stage;
    std::string_view message;
};

// Action names compare exactly: a model that writes "Write" gets the generic text.
CallProgress call_progress(const json::Value& arguments)
{
    static constexpr CallProgress inspecting {
        "inspecting", "Inspecting the target scene structure and edit anchors…"};
    static constexpr CallProgress editing {
        "editing", "Applying a focused change to the locked target scene…"};
    static constexpr CallProgress validating {
        "validating", "Checking the target scene in the editor runtime…"};
    static constexpr CallProgress working {"editing", "Working on the locked target scene…"};

    // A missing action, one that is not a string and arguments that are not an object all end in
    // the generic text.
    const json::Value* action = arguments.is_object() ? arguments.as_object().find("action") : nullptr;
    if (!action || !action->is_string()) return working;
    const std::string& name = action->as_string();
    for (std::string_view read : {"read", "stat", "list", "search", "readScenes"})
        if (name == read) return inspecting;
    for (std::string_view write : {"write", "replace", "writeScenes"})
        if (name == write) return editing;
    if (name == "diagnostics") return validating;
    return working;
}

} // namespace

void send_locked_edit_progress_for_call(const AgentDriveState& state, const json::Value& arguments)
{
    const CallProgress progress = call_progress(arguments);
    send_locked_edit_progress(state, progress.stage, progress.message, std::nullopt, std::nullopt);
}

void send_locked_edit_change_accepted(const AgentDriveState& state)
{
    // With no repairs so far this is attempt 1 of 3, and after two repairs 3 of 3. Saturating
    // keeps the count from wrapping round to 0.
    send_locked_edit_progress(state, "validating",
        "Validating the edited target scene across sampled frames…", saturating_increment(state.repair_count),
        locked_edit_max_attempts);
}

} // namespace ai
