#pragma once

// The stages of the structured creation run over its shared state: planning, writer dispatch, and
// completion with the save. Internal to the run; each stage runs on the run's thread, one after
// the other.

#include "ai/plan_run/timeline_placement.h"
#include "ai/planning/creative_director_plan.h"
#include "ai/scene_source/generated_scene_source.h"
#include "ai/structured_sequence/structured_sequence_run.h"
#include "ai/writer/scene_writer_failure.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ai::sequence {

// A stage ended the run: with an error text, or because the run was aborted.
struct RunStopped { };
using StageEnd = std::variant<std::string, RunStopped>;
template<class T = void>
using StageResult = std::expected<T, StageEnd>;

inline std::unexpected<StageEnd> run_error(std::string_view text)
{
    return std::unexpected(StageEnd(std::string(text)));
}
inline std::unexpected<StageEnd> run_stopped()
{
    return std::unexpected(StageEnd(RunStopped {}));
}

// TRY for stage results: passes an error text or the stop on to the caller.
#define STAGE_TRY(expr)                                                                                      \
    __extension__({                                                                                          \
        auto stage_result_ = (expr);                                                                         \
        if (!stage_result_) return std::unexpected(std::move(stage_result_).error());                        \
        std::move(stage_result_).value();                                                                    \
    })

// The inputs of the run, borrowed for its length, and what its stages share.
struct SequenceRun {
    const std::string& run_id;
    const llm::Agent& writer_agent;
    const StructuredSceneRequest& request;
    const model::LoadedProject& project;
    const json::Value& available_assets;
    const json::Value& mentioned_asset_paths;
    const agent_fs::ProjectFsTool& tool;
    const desktop_agent_runs::AgentEventSink& sink;
    const desktop_agent_runs::RunHandles& handles;
    const std::shared_ptr<SceneProgressList>& progress;
    std::stop_token abort;

    uint64_t started_at = 0;
    uint32_t director_events = 0;
    llm::Usage usage; // the run's token totals
    std::vector<std::string> planning_notes;

    uint32_t fps() const { return project.manifest.fps; }
    uint32_t width() const { return project.manifest.canvas.width; }
    uint32_t height() const { return project.manifest.canvas.height; }
    // Sends one event; a delivery failure is the sink's business, never the run's.
    void send(model::AgentStreamEvent::Data event) const;
    // The usage event with the run's totals.
    void send_usage() const;
};

// The failure kind of an item the run itself turns down (skip rules); the writers' kinds are in
// ai/writer/scene_writer_failure.h.
inline constexpr std::string_view scene_failure_input = "input";

// What dispatch made of the approved plan and the writers' results, carried into completion.
struct DispatchedItems {
    CreativeDirectorPlan plan;
    std::vector<DirectorWriterItem> items; // main scenes first, then shared layers
    std::vector<SceneProgressIdentity> identities; // one per item
    size_t main_count = 0;
    std::vector<size_t> new_main_positions;
    uint32_t sequence_start_frame = 0;
    WriterItemSelection selection;
    uint64_t orchestrator_started_at = 0;
    // Per item: the validated source, or why there is none.
    std::vector<std::optional<GeneratedSceneSource>> slots;
    std::vector<std::optional<SceneWriterFailure>> failures;
};

// The skip diagnostics of an item whose title the project has already, and of a shared layer whose
// main sequence is only partly this run's.
model::AgentSceneProgressDiagnostic already_exists_diagnostic();
model::AgentSceneProgressDiagnostic partial_sequence_diagnostic();

// Milliseconds since `since` (0 when the clock reads earlier).
uint64_t elapsed_ms_since(uint64_t since);

// The director's plan of the whole request, with `run.planning_notes` filled.
StageResult<CreativeDirectorPlan> plan_sequence(SequenceRun& run);

// Writer items, skips, and the writers run to their end; nothing to write answers no items to save
// through `early_end`.
StageResult<DispatchedItems> dispatch_writers(SequenceRun& run, CreativeDirectorPlan plan);

// Runs the writers of `d.selection.to_write`, at most three at a time, and keeps each one's
// validated source or failure in its slot; a usage event follows each finished writer.
StageResult<> run_writers(SequenceRun& run, DispatchedItems& d);

// The early end of a plan with nothing to write.
StructuredSequenceOutcome finish_without_writers(SequenceRun& run, const DispatchedItems& dispatched);

// Placement repair, the save, the closing events and the outcome.
StageResult<StructuredSequenceOutcome> complete_sequence(SequenceRun& run, DispatchedItems dispatched);

// The outcome's message: the summary line, with the fallback sentence when planning fell back.
std::string outcome_message(std::string summary, size_t planning_note_count);

} // namespace ai::sequence
