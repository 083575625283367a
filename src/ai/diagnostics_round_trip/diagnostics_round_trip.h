#pragma once

// The agent's two round trips with the front end's renderer, which alone runs scene code: the
// final audit of the whole project as it stands on disk, and the check of one unsaved scene draft.
// Each sends a request event on the run's stream and then watches the run's diagnostics store,
// which the report commands fill: first on the caller's thread right after sending, then from a
// wait on the blocking pool. Nothing here holds a lock while it sleeps, sends or assembles: every
// look copies what it needs and lets go.
//
// The request operations block their caller until the answer, a cancel or the time limit (10 s
// for an audit, 15 s for a draft); call them from the run's asynchronous work, never from the
// main thread, which must stay free to serve the report commands.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/run_context.h"
#include "ai/records/agent_diagnostics.h"
#include "model/agent_stream_event.h"
#include "model/loaded_project.h"
#include "model/scene_diagnostic.h"
#include "platform/guarded.h"
#include "platform/result.h"
#include "platform/tasks.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace ai {

inline constexpr std::chrono::milliseconds final_audit_poll_interval {40};
inline constexpr std::chrono::seconds final_audit_time_limit {10};
inline constexpr std::chrono::seconds draft_time_limit {15};

// The monotonic time the waits measure their limits with; tests put a clock in place that jumps,
// so a time-out needs no real waiting. Implementations are safe to call from any thread.
class WaitClock {
public:
    virtual ~WaitClock() = default;
    virtual tasks::Clock::time_point now() const = 0;
    // The pause between two looks of a wait: false when `stop` ended it early. Really sleeps
    // unless a test clock overrides it.
    virtual bool pause(std::chrono::milliseconds interval, std::stop_token stop) const;
};

// std::chrono::steady_clock.
const WaitClock& steady_wait_clock();

// The result of a final audit: the project loaded when it began and the findings reported for it.
struct EditorDiagnosticAudit {
    model::LoadedProject project;
    // As reported, in report order.
    std::vector<model::AgentSceneDiagnostics> scenes;
    // Findings whose severity is exactly "error" and exactly "warning".
    uint64_t error_count = 0;
    uint64_t warning_count = 0;
};

// Sends one event on the run's stream; the sink's text when it fails.
using DiagnosticsEventSender = std::function<Result<void>(model::AgentStreamEvent)>;

// The sender of a live run: its AgentEventSink.
DiagnosticsEventSender run_event_sender(desktop_agent_runs::AgentEventSink sink);

// The handles of one run that the round trips watch, shared with its AgentRunControl: the
// revision, the diagnostics store and the cancel flag (the abort slot plays no part).
using RunDiagnosticsHandles = desktop_agent_runs::RunHandles;

// What the renderer needs to check one unsaved scene draft; the engine is always "pixi".
struct SceneDraft {
    std::string scene_name;
    std::string code;
    uint32_t duration_frames = 0;
    std::string layer;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    std::vector<std::string> asset_paths;
};

// The audit of `project` from the reported findings, or "The editor returned an incomplete
// per-scene runtime audit." when the reported scene ids are not exactly the project's.
Result<EditorDiagnosticAudit> assemble_editor_diagnostic_audit(
    model::LoadedProject project, std::vector<model::AgentSceneDiagnostics> scenes);

// Loads the project at `root` and audits it: a stored report of the current revision or newer is
// used without asking; otherwise the slot is emptied, "diagnosticsRequested" sent and the answer
// awaited. Fails with the load's, the sink's, the cancel, the time-out or the assembly text.
Result<EditorDiagnosticAudit> request_editor_diagnostic_audit(const std::filesystem::path& root,
    const DiagnosticsEventSender& send, const RunDiagnosticsHandles& run,
    const WaitClock& clock = steady_wait_clock());

// Sends "draftDiagnosticsRequested" for `draft` under `request_id` (valid and unique within the
// run, or no report is ever taken and the wait ends by time-out) and returns the findings reported
// for it, taking them out of the store. A draft past the scene byte limit fails with the limit's
// text, and nothing is sent. The wait also ends, with the cancel text, once `stop` fires.
Result<std::vector<model::SceneDiagnostic>> request_scene_draft_diagnostics(const std::string& request_id,
    const SceneDraft& draft, const DiagnosticsEventSender& send, const RunDiagnosticsHandles& run,
    const WaitClock& clock = steady_wait_clock(), std::stop_token stop = {});

} // namespace ai
