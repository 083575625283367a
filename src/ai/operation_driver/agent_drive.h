#pragma once

// The agent operation driver: carries out the operation a local agent run has settled on. A
// creation goes through the structured creation run, an edit with target scenes through the
// structured edit sequence, anything else as a streamed run of the writer agent over the
// project-file tool that stops at its first accepted change. After every step the front end audits
// the whole project; a failing audit starts an automatic repair pass, at most two of them.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/run_context.h"
#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/records/agent_diagnostics.h"
#include "llm/agent.h"
#include "llm/completion.h"
#include "model/loaded_project.h"
#include "platform/guarded.h"
#include "platform/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace ai {

// The closing sentence of the failure after the last validation pass. The run command puts another
// in its place when it undid the run's changes after all.
inline constexpr std::string_view accepted_changes_kept_text
    = "Accepted changes were kept; continue with a focused repair request.";

// Which kind of step runs next.
enum class AgentDrivePhase : uint8_t {
    Streamed = 0, // a streamed run of the writer agent
    Structured = 1, // the first step of a creation or of an edit with targets
    RepairPass = 2, // an automatic repair pass
};

// The driver's answer when the run ends without an error.
struct AgentDriveOutcome {
    // As last loaded: by the final audit, by the reload of a stopped run, or the first project when
    // every storyboard scene already existed.
    model::LoadedProject project;
    // The final assistant text; empty for a stopped run.
    std::string message;
    // Input, output and total tokens of the whole run, each saturating at 2^64 - 1.
    llm::Usage usage;
    bool canceled = false;
    // The structured creation reported failed scenes or planned a batch without the director.
    bool partial = false;

    friend bool operator==(const AgentDriveOutcome&, const AgentDriveOutcome&) = default;
};

// What the run hands the driver, in the order the run command has them. The shared handles are the
// ones the run's AgentRunControl holds as well.
struct AgentDriveInputs {
    // The run's writer agent (preamble, skills, the project-file tool); the driver owns it.
    llm::Agent writer_agent;
    // The execution context the local run built; also the first user message of a streamed step.
    std::string execution_context;
    std::filesystem::path project_root;
    desktop_agent_runs::AgentEventSink sink;
    // The run's cancel flag, abort slot, revision and diagnostics store.
    desktop_agent_runs::RunHandles handles;
    // The registration of the stop source the run command stored in the abort slot; taken by the
    // first abortable stage.
    std::optional<std::stop_token> abort_registration;
    // The run's project-file tool (the writer agent's tool set holds the same one).
    std::shared_ptr<agent_fs::ProjectFsTool> tool;
};

// Settings for tests and benchmarks; the defaults are the editor's.
struct AgentDriveSettings {
    // The clock the audits and the edit sequence measure their time limits with.
    const WaitClock* wait_clock = &steady_wait_clock();
};

// Runs the operation to its end on the calling thread (the run command's task) and blocks until
// then. A cancel (the flag set and the slot's stop source fired) ends the run stopped, with the
// project reloaded. The error text is the one the run fails with; nothing is rolled back. A write
// of the project-file tool refused because another change saved its scene after the run read it is
// said at the end of the final text or of the error text, one sentence per scene.
Result<AgentDriveOutcome> drive_agent(AgentDriveInputs inputs, const AgentDriveSettings& settings = {});

} // namespace ai
