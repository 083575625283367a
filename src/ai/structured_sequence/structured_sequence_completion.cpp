// Completion: placement repair of a partial sequence, the save in a phase an abort no longer
// interrupts, every scene's last phase, the closing events and the run's outcome.

#include "ai/plan_run/build_summary.h"
#include "ai/plan_run/scene_progress_reporting.h"
#include "ai/records/mentioned_asset_path_list.h"
#include "ai/repair/source_search.h"
#include "ai/structured_sequence/structured_sequence_stages.h"
#include "ai/writer/scene_repair_loop.h"
#include "platform/saturating.h"
#include "project/load.h"
#include "project/project_lock.h"

#include <algorithm>
#include <fmt/format.h>

namespace ai::sequence {

namespace {

constexpr std::string_view orchestrator_stage = "creative_director_orchestrator";
constexpr std::string_view save_tool = "save_director_scenes";

std::string save_label(const std::vector<GeneratedSceneSource>& sources, bool has_failure_text)
{
    if (sources.size() == 1) return fmt::format("Creating validated scene · {}", sources.front().title);
    if (has_failure_text) return fmt::format("Keeping {} validated timeline scenes", sources.size());
    return fmt::format("Creating {} timeline scenes", sources.size());
}

// What the tally and the save leave for the closing events.
struct Tally {
    std::vector<size_t> successful; // items with a validated source, in index order
    std::vector<GeneratedSceneSource> sources;
    uint64_t skipped = 0;
    uint64_t system_errors = 0;
    uint64_t saved = 0;
    bool canceled = false;
    bool persistence_error = false;
    std::vector<std::string> failure_texts;
    std::vector<std::string> saved_titles;
};

// Another run may have saved scenes since this one planned, so the titles are looked at again in
// the project as it stands, under the creation lock that keeps any other run from saving until this
// one is done. A title taken meanwhile is refused as it would have been at planning; once one of
// this run's main scenes is refused its sequence is only partly new, so the shared layers written
// for the whole of it are skipped and the other main scenes close up as hard cuts.
void refuse_titles_taken_meanwhile(SequenceRun& run, DispatchedItems& d)
{
    const Result<model::LoadedProject> project = project::load_project_from_root(run.tool.root());
    // A project that does not load fails each save with the reason.
    if (!project) return;
    const ExistingSceneNames taken = existing_scene_names(*project);
    auto skip = [&](size_t index, model::AgentSceneProgressDiagnostic diagnostic) {
        const uint64_t lines = scene_source_line_count(d.slots[index]->source);
        d.slots[index].reset();
        emit_scene_progress(run.sink, d.identities[index],
            {"skipped", lines, 0, std::move(diagnostic), scene_failure_input, false, std::nullopt});
    };
    bool main_refused = false;
    for (size_t index : d.selection.to_write) {
        if (!d.slots[index] || !taken.contains(normalized_scene_name(d.items[index].title))) continue;
        skip(index, already_exists_diagnostic());
        d.selection.existing.push_back(index);
        main_refused = main_refused || index < d.main_count;
    }
    if (!main_refused) return;
    d.selection.partial_sequence = true;
    for (size_t index : d.selection.to_write) {
        if (index < d.main_count || !d.slots[index]) continue;
        skip(index, partial_sequence_diagnostic());
        d.selection.partial_sequence_layer_skips.push_back(index);
    }
}

// Main scenes that failed leave holes: the surviving mains close up as hard cuts, the persistent
// background shrinks to their span, and any other layer is dropped, since it was written against
// the sequence as planned.
void repair_placement(SequenceRun& run, DispatchedItems& d)
{
    const bool main_failed = std::ranges::any_of(
        d.new_main_positions, [&](size_t position) { return d.failures[position].has_value(); });
    if (!main_failed && !d.selection.partial_sequence) return;
    retime_generated_main_clips_as_cuts(d.slots, d.main_count, d.sequence_start_frame, d.identities);
    if (!main_failed) return;

    const uint32_t planned_span = planned_sequence_span(d.plan);
    std::vector<model::TimelineClipInput> present_mains;
    for (size_t i = 0; i < d.main_count; ++i)
        if (d.slots[i]) present_mains.push_back(d.slots[i]->clip);
    for (size_t i = d.main_count; i < d.items.size(); ++i) {
        if (!d.slots[i]) continue;
        auto cropped = crop_validated_persistent_background_to_successful_mains(
            *d.slots[i], d.sequence_start_frame, planned_span, present_mains);
        if (cropped) {
            d.identities[i].start_frame = cropped->clip.start_frame;
            d.slots[i] = std::move(cropped);
            continue;
        }
        const uint64_t lines = scene_source_line_count(d.slots[i]->source);
        d.slots[i].reset();
        const model::AgentSceneProgressDiagnostic diagnostic = shared_layer_missing_main_scene_diagnostic();
        emit_scene_progress(run.sink, d.identities[i],
            {"skipped", lines, 0, diagnostic, scene_failure_input, false, std::nullopt});
        d.failures[i] = SceneWriterFailure {
            shared_layer_missing_main_scene_message(d.items[i].title), diagnostic, scene_failure_input};
    }
}

Tally tally(const DispatchedItems& d)
{
    Tally t;
    for (size_t index : d.selection.to_write) {
        if (!d.slots[index]) continue;
        t.successful.push_back(index);
        t.sources.push_back(*d.slots[index]);
    }
    t.skipped = d.selection.existing.size() + d.selection.partial_sequence_layer_skips.size();
    for (const auto& failure : d.failures) {
        if (!failure) continue;
        if (failure->role == scene_failure_input || failure->role == scene_failure_model_code) ++t.skipped;
        if (failure->role == scene_failure_system) ++t.system_errors;
        if (failure->role == scene_failure_canceled) t.canceled = true;
        t.failure_texts.push_back(failure->message);
    }
    return t;
}

void report_save_failure(
    SequenceRun& run, Tally& t, const SceneProgressIdentity& identity, std::string text, uint64_t lines)
{
    t.persistence_error = true;
    t.system_errors = numeric::saturating_increment(t.system_errors);
    emit_scene_progress(run.sink, identity,
        {"system_error", lines, 0, progress_system_diagnostic(text), "system", true, std::nullopt});
    t.failure_texts.push_back(std::move(text));
}

std::optional<std::string> saved_scene_id(
    const Result<model::LoadedProject>& reloaded, std::string_view code_path)
{
    if (!reloaded) return std::nullopt;
    for (const model::LoadedScene& scene : reloaded->scenes)
        if (scene.scene.code_path == code_path) return scene.scene.id;
    return std::nullopt;
}

// The save: its own stop source goes into the slot first, so an abort from now on reaches nothing;
// the cancel flag, read by the tool between scenes, is what stops it.
StageResult<> save_sources(
    SequenceRun& run, DispatchedItems& d, Tally& t, std::optional<project::ProjectCreationLock>& creation)
{
    const std::string call_id = fmt::format("scene-batch-create-{}", run.project.scenes.size());
    run.send(model::AgentStreamEvent::ToolStarted {
        call_id, std::string(save_tool), save_label(t.sources, !t.failure_texts.empty())});
    for (size_t j = 0; j < t.successful.size(); ++j)
        emit_scene_progress(run.sink, d.identities[t.successful[j]],
            {"saving", scene_source_line_count(t.sources[j].source), 0, std::nullopt, std::nullopt, false,
                std::nullopt});
    {
        auto slot = run.handles.abort_slot->lock();
        if (!slot) return run_error(abort_handle_poisoned_error);
        **slot = std::stop_source();
    }

    std::vector<agent_fs::ProjectFsSceneArgs> scenes;
    scenes.reserve(t.sources.size());
    const std::vector<std::string> asset_paths = mentioned_asset_path_list(run.mentioned_asset_paths);
    for (const GeneratedSceneSource& source : t.sources)
        scenes.push_back(scene_save_args(source, asset_paths));
    const agent_fs::ProjectFsSceneBatchOutcome batch = run.tool.create_scenes_from_sources(
        std::move(scenes), *run.handles.cancel_requested, creation ? &*creation : nullptr);
    run.send(model::AgentStreamEvent::ToolFinished {call_id, std::string(save_tool)});
    t.canceled
        = t.canceled || batch.canceled || run.handles.cancel_requested->load(std::memory_order_acquire);

    const Result<model::LoadedProject> reloaded = project::load_project_from_root(run.tool.root());
    for (size_t j = 0; j < t.sources.size(); ++j) {
        const GeneratedSceneSource& source = t.sources[j];
        const SceneProgressIdentity& identity = d.identities[t.successful[j]];
        const uint64_t lines = scene_source_line_count(source.source);
        if (j >= batch.outcomes.size()) {
            if (batch.canceled) {
                emit_scene_progress(run.sink, identity,
                    {"canceled", lines, 0, std::nullopt, std::nullopt, false, std::nullopt});
            } else {
                report_save_failure(run, t, identity,
                    fmt::format("Validated scene {} did not receive a persistence outcome.", source.title),
                    lines);
            }
            continue;
        }
        if (const auto* failed = std::get_if<agent_fs::ProjectFsSceneFailed>(&batch.outcomes[j])) {
            report_save_failure(run, t, identity,
                fmt::format("Could not save validated scene {}: {}", source.title, failed->message), lines);
            continue;
        }
        const auto& saved = std::get<agent_fs::ProjectFsSceneSaved>(batch.outcomes[j]);
        t.saved = numeric::saturating_increment(t.saved);
        t.saved_titles.push_back(source.title);
        emit_scene_progress(run.sink, identity,
            {"saved", lines, 0, std::nullopt, std::nullopt, false,
                saved_scene_id(reloaded, saved.code_path)});
    }
    return {};
}

std::string_view closing_message(const Tally& t)
{
    if (t.canceled) return "Parallel scene execution was canceled";
    if (t.persistence_error)
        return "Parallel scene execution finished with one or more local persistence errors";
    if (t.failure_texts.empty()) return "Parallel scene execution complete";
    return "Parallel scene execution finished with skipped scenes";
}

} // namespace

StructuredSequenceOutcome finish_without_writers(SequenceRun& run, const DispatchedItems& d)
{
    const Tally t = tally(d);
    std::string summary
        = emit_scene_build_summary(run.sink, d.items.size(), 0, t.skipped, t.system_errors, false);
    return StructuredSequenceOutcome {{}, t.failure_texts, run.planning_notes,
        outcome_message(std::move(summary), run.planning_notes.size()), run.usage, d.items.size()};
}

StageResult<StructuredSequenceOutcome> complete_sequence(SequenceRun& run, DispatchedItems d)
{
    // The writers' results are in; an abort that came after the last of them still ends the run
    // before anything more is sent or saved.
    if (run.abort.stop_requested()) return run_stopped();
    // Held to the last save, so the run's scenes go onto the timeline together, after what stands
    // there when it starts, and another run that saves meanwhile waits. A cancel ends the wait and
    // leaves the save to find the cancel before its first scene.
    std::optional<project::ProjectCreationLock> creation
        = project::lock_project_creation(run.tool.root(), [&] {
              return run.abort.stop_requested()
                  || run.handles.cancel_requested->load(std::memory_order_acquire);
          });
    if (run.abort.stop_requested()) return run_stopped();
    if (creation) refuse_titles_taken_meanwhile(run, d);
    repair_placement(run, d);
    Tally t = tally(d);
    if (!t.sources.empty()) STAGE_TRY(save_sources(run, d, t, creation));
    creation.reset();
    t.canceled = t.canceled || run.handles.cancel_requested->load(std::memory_order_acquire);
    const bool warning = t.canceled || !t.failure_texts.empty();
    emit_director_progress(run.sink, run.run_id, run.director_events, orchestrator_stage,
        warning ? "warning" : "complete", closing_message(t), d.orchestrator_started_at,
        elapsed_ms_since(d.orchestrator_started_at), std::nullopt);
    std::string summary
        = emit_scene_build_summary(run.sink, d.items.size(), t.saved, t.skipped, t.system_errors, t.canceled);
    return StructuredSequenceOutcome {std::move(t.saved_titles), std::move(t.failure_texts),
        run.planning_notes, outcome_message(std::move(summary), run.planning_notes.size()), run.usage,
        d.items.size()};
}

} // namespace ai::sequence
