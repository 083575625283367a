#pragma once

// The structured edit of an agent run: every target scene gets its own editor (the canvas-edit
// prompt for the scene a canvas visual edit belongs to, the code-edit prompt for the others), at
// most three work at a time, and only when every target validated are the scenes saved, the
// project reloaded and the new revision announced. All or nothing: a failed target saves nothing,
// a target that another change saved while the editors worked saves nothing (its code is compared
// under the save's lock with the code the edit read), and a failed save or reload puts back every
// file the saves had changed.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/run_context.h"
#include "ai/editing/scene_editor_task.h"
#include "ai/records/agent_diagnostics.h"
#include "llm/agent.h"
#include "llm/completion.h"
#include "model/loaded_project.h"
#include "model/pixi_canvas_visual_edit_request.h"
#include "platform/guarded.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

struct StructuredEditOutcome {
    // The saved scenes, in target order.
    std::vector<std::string> scene_ids;
    std::vector<std::string> scene_names;
    std::vector<std::string> code_paths;
    // The code of each saved scene as read back under the save's lock, in target order.
    std::vector<std::string> saved_codes;
    // "Updated and validated scene {}." or "Updated and validated {} scenes: {}.".
    std::string message;
    llm::Usage usage;
};

// Settings for tests and benchmarks; the defaults are the editor's.
struct StructuredEditSettings {
    const WaitClock* wait_clock = &steady_wait_clock();
};

// What one edit works on, borrowed for the length of the call: the targets and the user's request,
// the project folder and the project as loaded just before, the writer agent the editors copy, and
// the execution context's values (an empty array where it has none).
struct StructuredEditInputs {
    std::span<const std::string> target_scene_ids;
    std::string_view user_request;
    const std::filesystem::path& project_root;
    const std::optional<model::PixiCanvasVisualEditRequest>& visual_edit;
    const llm::Agent& writer_agent;
    const model::LoadedProject& project;
    const json::Value& available_assets;
    const json::Value& mentioned_asset_paths;
    const json::Value& skill_contracts;
};

// Runs the edit on the calling thread (the run's command task) until every editor has ended, then
// saves. The outcome; nothing when `stop` (the driver's abort registration) fired while the
// editors worked, in which case every editor was stopped and joined and nothing was sent after
// the stop or saved; or the error text that ends the run.
Result<std::optional<StructuredEditOutcome>> generate_structured_scene_edit_sequence(
    const desktop_agent_runs::RunContext& context, const StructuredEditInputs& edit, std::stop_token stop,
    const StructuredEditSettings& settings = {});

} // namespace ai
