#pragma once

// The body of one local agent run, between the run command's start (journal, "started") and its
// end (stop phase, canvas restore, terminal journal): it settles what the run is to do, tells the
// operation driver through the execution context, and checks that what changed on disk fits the
// operation. It takes no lock of the application state and starts no task; it blocks the calling
// thread while the discovery pass and the driver run.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/run_context.h"
#include "ai/providers/provider_state.h"
#include "ai/records/agent_diagnostics.h"
#include "model/loaded_project.h"
#include "model/motion_agent_request.h"
#include "model/motion_agent_result.h"
#include "model/project_asset.h"
#include "platform/guarded.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/time.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent_fs {
class OwnWrites;
}

namespace ai {

using ChangedPathList = Guarded<std::vector<std::string>>;

inline constexpr std::string_view changed_paths_poisoned_text = "Agent changed-path state lock was poisoned.";

// The handles a run shares between the run command, its control record, the project-file tool and
// the driver. The body reads none of them itself; it only passes them on.
struct AgentRunHandles {
    // The cancel flag, abort slot, revision and diagnostics store of the run's control record.
    desktop_agent_runs::RunHandles shared;
    // The registration half of the abort pair; the run command keeps the source.
    std::stop_token abort_registration;
    std::shared_ptr<std::atomic<bool>> no_abort;
    std::shared_ptr<ChangedPathList> changed_paths;
    // What the run itself last wrote to each file; the run command reads it to undo only the run's
    // own changes. The tool keeps a record of its own when it is absent.
    std::shared_ptr<agent_fs::OwnWrites> own_writes;
};

// What the loaded project looked like before the driver ran.
struct RunSnapshotBefore {
    std::set<std::string> ids;
    std::map<std::string, std::string> code_hashes;

    static RunSnapshotBefore of(const model::LoadedProject& project);
};

// A run that goes on to the driver: the working copy of the request with its settled operation,
// the project as loaded at the start, its before-run snapshot, the project's assets and the active
// skill ids.
struct PreparedRun {
    model::MotionAgentRequest request;
    model::LoadedProject project;
    RunSnapshotBefore before;
    std::vector<model::ProjectAsset> assets;
    std::vector<std::string> skill_ids;
};

// Either the run's early result (a discovery answer or question) or the run to drive.
using RunPreparation = std::variant<model::MotionAgentResult, PreparedRun>;

// Steps up to the execution context: load the project, settle the operation (discovery for a chat
// scope), send the planning, rebuild and locating events, check the selected scene, the mentioned
// assets and the skills. Fails with the first failing step's text. A run stopped while the
// discovery pass waits on the provider ends early as "Stopped by user.".
Result<RunPreparation> prepare_local_run(const std::filesystem::path& root,
    const AiProviderRuntimeConfig& config, const model::MotionAgentRequest& request,
    const desktop_agent_runs::AgentEventSink& sink);
// The same steps on a load of the project at `root` that the caller has made (or its failure,
// which is then the run's), ending the discovery pass's request early once `stop` is requested.
Result<RunPreparation> prepare_local_run(const std::filesystem::path& root,
    const AiProviderRuntimeConfig& config, const model::MotionAgentRequest& request,
    const desktop_agent_runs::AgentEventSink& sink, Result<model::LoadedProject> loaded,
    std::stop_token stop);

// The execution context of a prepared run, keys in the order the driver's prompt shows them;
// "currentTimeUtc" is `now` with "+00:00".
json::Value execution_context(
    const std::filesystem::path& root, const PreparedRun& run, timeutil::TimePoint now);

// The part of the driver's outcome the body reads.
struct DrivenRun {
    model::LoadedProject project;
    std::string message;
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t total_tokens = 0;
    bool stopped = false;
    bool partial = false;
};

// Whether what the run changed fits the operation: nothing, or "CREATION_PRODUCED_NO_SCENES",
// "OUT_OF_SCOPE_MUTATION" or "EDIT_TARGET_UNCHANGED". The run is judged by its changed paths (a
// create by the new scenes whose files it wrote); scenes other windows add, remove, reorder or
// save meanwhile neither fail it nor count as its result.
Result<void> check_run_outcome(const model::AgentOperation& operation, const RunSnapshotBefore& before,
    const model::LoadedProject& reloaded, const std::vector<std::string>& changed_paths);

// The steps after the driver: the changed paths, the outcome check (skipped for a stopped run), the
// selected scene, the message, the "usage" event and the result. The project files stay as the
// driver left them whatever the check says.
Result<model::MotionAgentResult> finish_local_run(const PreparedRun& run, DrivenRun driven,
    ChangedPathList& changed_paths, const desktop_agent_runs::AgentEventSink& sink);

// The whole body (prepare, context, tool, writer agent, driver, finish) on a load of the project
// that the caller has made, as prepare_local_run takes it.
Result<model::MotionAgentResult> run_rig_agent(const std::filesystem::path& root,
    const AiProviderRuntimeConfig& config, const model::MotionAgentRequest& request,
    const desktop_agent_runs::AgentEventSink& sink, const AgentRunHandles& handles,
    Result<model::LoadedProject> loaded);

} // namespace ai
