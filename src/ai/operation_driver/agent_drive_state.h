#pragma once

// What the driver keeps for one run and hands each of its steps: the values read from the
// execution context, the run's handles, the counters, and the per-step fields that the step head
// resets. Also the pieces a step uses of the driver: the locked-edit progress events of an edit run
// and the saturating counters. One state per call of drive_agent, used on its thread only.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/run_context.h"
#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/operation_driver/agent_drive.h"
#include "ai/records/agent_diagnostics.h"
#include "ai/records/structured_scene_request.h"
#include "ai/structured_sequence/structured_sequence_run.h"
#include "llm/agent.h"
#include "llm/completion.h"
#include "model/loaded_project.h"
#include "platform/guarded.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/saturating.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

inline constexpr uint32_t first_step_turn_limit = 8;
inline constexpr uint32_t repair_pass_turn_limit = 2;
// The "maxAttempts" of the locked-edit progress events that carry an attempt.
inline constexpr uint32_t locked_edit_max_attempts = 3;

struct AgentDriveState {
    // ---- The run's handles (from the inputs) -------------------------------------------------------
    llm::Agent writer_agent;
    std::filesystem::path project_root {};
    desktop_agent_runs::AgentEventSink sink;
    desktop_agent_runs::RunHandles handles {};
    std::shared_ptr<agent_fs::ProjectFsTool> tool {};
    const WaitClock* wait_clock = &steady_wait_clock();

    // ---- Read from the execution context at setup --------------------------------------------------
    json::Value execution_context {};
    std::string user_request {};
    json::Value available_assets {};
    json::Value mentioned_asset_paths {};
    // The operation's kind is "edit": gates the locked-edit progress events.
    bool edit = false;
    std::vector<std::string> target_scene_ids {};
    std::optional<std::string> selected_scene_name {};
    std::optional<std::string> first_target_id {};
    // Built-in motion skills only, in context order (duplicates kept).
    std::vector<std::string> active_skill_ids {};
    // One {"id": <skill id>} per active skill id.
    json::Value active_skills {};
    // A creation's request, its skill list replaced by the active skill ids.
    std::optional<StructuredSceneRequest> structured_request {};
    model::LoadedProject first_project {};
    std::string run_id {};

    // ---- Kept for the whole run --------------------------------------------------------------------
    // The user message of the next streamed step: the context text, then the repair prompt.
    std::string current_prompt {};
    // Saturating at 2^64 - 1.
    llm::Usage usage_totals {};
    // The final text a structured step settled on.
    std::optional<std::string> pending_message {};
    // Filled by the creation run; read when a creation is stopped.
    std::shared_ptr<SceneProgressList> progress_identities {};
    // Validation passes done and those that found relevant errors; saturating at 2^32 - 1.
    uint32_t audit_count = 0;
    uint32_t repair_count = 0;
    bool canceled = false;
    bool partial = false;
    AgentDrivePhase phase = AgentDrivePhase::Streamed;
    // Taken by the next abortable stage.
    std::optional<std::stop_token> abort_registration {};

    // ---- Per step, reset by the step head ----------------------------------------------------------
    // The project as the step head loaded it (the step's view of "before").
    std::optional<model::LoadedProject> step_project {};
    size_t step_scene_count = 0;
    uint64_t step_revision = 0;
    uint32_t turn_limit = first_step_turn_limit;
    llm::Usage step_usage {};
    std::string final_reply {};
    bool final_reply_seen = false;
    bool changes_accepted = false;
};

// ---- Counters --------------------------------------------------------------------------------------

// Token sums saturate at 2^64 - 1 (llm::Usage adds through the same function), counters at their
// type's maximum.
using numeric::saturating_add;
using numeric::saturating_increment;

// ---- Locked-edit progress events (edit runs only; nothing is sent otherwise) ------------------------
// sceneName is the selected scene name and sceneId the first target id, each left out when absent.
// A failed send is dropped.

// One event with the given stage, message and attempts.
void send_locked_edit_progress(const AgentDriveState& state, std::string_view stage, std::string_view message,
    std::optional<uint32_t> attempt, std::optional<uint32_t> max_attempts);
// For a complete project-file call: "inspecting" for read, stat, list, search and readScenes;
// "editing" for write, replace and writeScenes; "validating" for diagnostics; "editing" with the
// generic text for anything else (also no action, or one that is not a string). `arguments` is the
// call's argument object.
void send_locked_edit_progress_for_call(const AgentDriveState& state, const json::Value& arguments);
// The step accepted a project change: "validating", attempt = repair count + 1 (saturating) of 3.
void send_locked_edit_change_accepted(const AgentDriveState& state);

// ---- The streamed step -----------------------------------------------------------------------------

// One streamed multi-turn run of the writer agent on `state.current_prompt` (no earlier messages)
// under `state.turn_limit`, taking `state.abort_registration`, until the stream ends or the first
// change the tool accepts (the checkpoint). An error text ends the run; otherwise the step flags,
// the step usage, the final reply and `canceled` are set in the state as the stream left them.
Result<void> run_streamed_agent_step(AgentDriveState& state);

} // namespace ai
