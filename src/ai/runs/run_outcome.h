#pragma once

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/runs/canvas_visual_edit_snapshot.h"
#include "ai/runs/local_agent_run.h"
#include "model/motion_agent_request.h"
#include "model/motion_agent_result.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>

namespace ai {

// The terminal outcome of a run from the body's `outcome`, whether a stop was asked for, and the
// canvas edit's snapshot: a stopped or failed canvas edit puts back the scene the run itself
// changed (or leaves another change's save and says so); a stop turns the body's failure into a
// stopped result that still carries that failure, the run's changed paths and a selected scene.
// A failed run announces the project as it now loads through `sink`. Runs on the run command's
// thread once the body has returned.
desktop_agent_runs::AgentRunTerminal settle_run_outcome(const std::filesystem::path& root,
    const model::MotionAgentRequest& request, Result<model::MotionAgentResult> outcome, bool stop_requested,
    const std::optional<VisualEditSnapshot>& snapshot, const AgentRunHandles& handles,
    const desktop_agent_runs::AgentEventSink& sink);

} // namespace ai
