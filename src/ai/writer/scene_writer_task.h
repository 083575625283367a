#pragma once

// The scene writer task: one planned main shot or shared layer of a structured creation run
// becomes validated scene source. The writer model is asked once, the front end compiles and
// samples the unsaved draft, and while it fails the repair loop (up to eight repairs) follows.
// The task saves nothing; the run collects its outcome by slot.
//
// The task blocks its thread from start to end (run it as a blocking-pool job); every wait (the
// model stream, the draft validation) ends once the run's stop token fires, after which the task
// stores no phase, sends nothing and ends.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/records/agent_progress.h"
#include "ai/scene_source/generated_scene_source.h"
#include "ai/writer/scene_writer_failure.h"
#include "llm/agent.h"
#include "llm/completion.h"
#include "model/timeline.h"
#include "platform/json/value.h"
#include "platform/time.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace ai {

// The writer's own maximum output.
inline constexpr uint64_t scene_writer_output_tokens = 24000;

// What one writer task is given. It owns the clip, the message, the title and the agent; the rest
// are copies of the run's values.
struct SceneWriterTaskInput {
    model::TimelineClipInput clip {};
    std::string writer_message {};
    std::string title {};
    // Configured for writing (the writer system prompt with the run's motion skills, 24,000
    // tokens); reconfigured in place for each repair.
    llm::Agent agent;
    // The callId of the writer's toolStarted, sent by the pool: "{role}-writer-{slot}".
    std::string writer_call_id {};
    uint32_t duration_frames = 0;
    SceneProgressIdentity progress {};
    // The item's index in the run's writer list; part of the validation, draft and repair ids.
    size_t slot = 0;
    uint32_t canvas_width = 0;
    uint32_t canvas_height = 0;
    uint32_t fps = 0;
    // The run's mentioned asset paths, for the draft validation.
    std::vector<std::string> asset_paths {};
    // The two repair system prompts with the run's motion skills.
    std::string patch_repair_instructions {};
    std::string full_source_repair_instructions {};
    // What the full-source repair message quotes.
    json::Value director_brief {};
    std::string original_brief {};
    std::vector<std::string> selected_sdk_surfaces {};
};

// What the writer tasks of one run share with it.
struct SceneWriterRunContext {
    desktop_agent_runs::AgentEventSink sink;
    // The run's diagnostics store and cancel flag.
    RunDiagnosticsHandles diagnostics;
    // The draft wait's clock; tests shorten its 15-second limit through it. Must outlive the run.
    const WaitClock* wait_clock = &steady_wait_clock();
    // The clock of the progress events' timestamps. Must outlive the run.
    const timeutil::Clock* clock = &timeutil::system_clock();
};

using SceneWriterOutcome = std::expected<GeneratedSceneSource, SceneWriterFailure>;

// Writes, validates and repairs one scene. Ends with the validated source, or with a failure whose
// role says how the pool reports it: "system" (a model call or the draft validation failed),
// "model_code" (still failing after repair 8) or "canceled" (the run's cancel flag was seen, its
// "canceled" progress already sent; or the stop token fired, and nothing was sent). `usage` keeps
// every reply's counts on every end.
SceneWriterOutcome scene_writer_task(
    SceneWriterTaskInput input, const SceneWriterRunContext& run, llm::Usage& usage, std::stop_token stop);

} // namespace ai
