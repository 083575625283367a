#pragma once

// One streamed step of an agent run: the writer agent's multi-turn request over the project-file
// tool, read item by item into progress events, stopped at the first change the tool accepts (the
// checkpoint) so that change is audited before the model goes on. The driver owns the state; this
// is what the step reads and what it leaves. Blocks its thread while the stream waits (run it on
// the blocking pool).

#include "desktop_agent_runs/local_agent_run_handle.h"
#include "llm/agent.h"
#include "platform/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace ai {

// The driver's phase byte for an automatic repair pass.
inline constexpr uint8_t repair_pass_phase = 2;

// What a streamed step reads. Borrowed fields must outlive the call.
struct StreamedStepInputs {
    const llm::Agent& agent; // its tool set holds "project_fs"
    std::string prompt; // the step's only user message
    uint8_t phase = 0; // the driver's phase byte
    std::filesystem::path root;
    desktop_agent_runs::AgentEventSink sink;
    std::shared_ptr<std::atomic<bool>> cancel_requested;
    std::shared_ptr<std::atomic<uint64_t>> revision;
    // Locked-edit progress: sent only in edit runs.
    bool edit = false;
    std::optional<std::string> selected_scene_name {};
    std::optional<std::string> first_target_id {};
    // The run's totals before this step, for the running "usage" figures.
    llm::Usage usage_totals {};
    uint32_t audit_count = 0;
    uint32_t repair_count = 0;
    // Set by the step head.
    uint64_t scene_count_at_start = 0;
    uint64_t revision_at_start = 0;
    uint32_t turn_limit = 8;
};

// What a streamed step leaves for the step loop when it does not fail.
struct StreamedStepOutcome {
    llm::Usage usage {};
    std::string final_reply {};
    bool final_reply_seen = false;
    bool changes_accepted = false;
    // The cancel flag was seen on an item, or the stream was aborted.
    bool canceled = false;
};

// Runs the step. `abort_registration` is taken (left empty); without one the step fails with "The
// agent repair stream has no cancellation handle." after the repair pass's opening notice. Fails
// with the stream's error message, or with the checkpoint's load error, after putting back the
// files of the project as they were when the step began (see the .cpp).
Result<StreamedStepOutcome> run_streamed_step(
    const StreamedStepInputs& inputs, std::optional<std::stop_token>& abort_registration);

} // namespace ai
