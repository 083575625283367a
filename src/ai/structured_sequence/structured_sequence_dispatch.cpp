// Writer dispatch: where the new sequence starts, one identity, clip and writer item per planned
// main scene and shared layer, the skip rules, and the writers run at most three at a time.

#include "ai/agent_fs/director_scene_limits.h"
#include "ai/plan_run/scene_progress_reporting.h"
#include "ai/scene_source/scene_sdk_surfaces.h"
#include "ai/structured_sequence/structured_sequence_stages.h"
#include "ai/writer/main_shot_writer_prompt.h"
#include "ai/writer/scene_repair_loop.h"
#include "ai/writer/shared_layer_writer_prompt.h"

#include <fmt/format.h>

namespace ai::sequence {

namespace {

// Turns a director plan into writer work. dispatch_writers builds vectors that share one index,
// main scenes first and shared layers after them, so identities, items, slots and failures at the
// same position belong to one scene. The selection then names the indexes to write, and the others
// are reported as skipped with a diagnostic. What remains is announced as queued and handed to
// run_writers, and the completion stage reads the same DispatchedItems by those indexes.
constexpr std::string_view orchestrator_stage = "creative_director_orchestrator";

model::AgentSceneProgressDiagnostic skip_diagnostic(
    std::string_view code, std::string_view message, std::string_view hint)
{
    return model::AgentSceneProgressDiagnostic {
        std::string(code), std::string(message), std::nullopt, std::string(hint), std::string("pixi")};
}

// The limits in the text are literals, while the decision itself is made by
// is_savable_director_scene_duration, so a change of range has to reach both.
model::AgentSceneProgressDiagnostic unsupported_duration_diagnostic(uint32_t duration)
{
    return skip_diagnostic("desktop_scene_unsupported_duration",
        fmt::format(
            "The planned duration of {} frames is outside the 1 to 18000 frames a scene can have.", duration),
        "Shorten the scene or split it into several scenes of at most 18000 frames.");
}

// The identity must be the one planned for scene j: its start frame becomes the clip's, which
// keeps the progress events and the timeline on the same frame.
DirectorWriterItem main_item(const SequenceRun& run, const CreativeDirectorPlan& plan, size_t j,
    const SceneProgressIdentity& identity, uint32_t sequence_start_frame)
{
    const DirectorScenePlan& scene = plan.scenes[j];
    DirectorWriterItem item;
    item.title = scene.title;
    item.prompt = structured_scene_writer_prompt(run.request, plan, j, run.width(), run.height(), run.fps(),
        sequence_start_frame, run.available_assets, run.mentioned_asset_paths);
    // The plan can hold more scenes than the request has briefs. With no briefs and three planned
    // scenes, all three take the general direction as their brief.
    item.original_brief = j < run.request.briefs.size() ? run.request.briefs[j].brief : run.request.direction;
    item.director_brief = scene_director_brief(scene);
    item.selected_sdk_capabilities = selected_scene_sdk_surfaces(scene.capabilities);
    item.clip = main_scene_clip_input(run.run_id, plan, j, identity.start_frame);
    item.duration_frames = scene.duration_frames;
    return item;
}

// Unlike a main scene, a layer can fail here, because building its clip returns a Result whose
// error TRY passes to the caller.
Result<DirectorWriterItem> layer_item(
    const SequenceRun& run, const CreativeDirectorPlan& plan, size_t k, uint32_t sequence_start_frame)
{
    const DirectorSharedLayerPlan& layer = plan.shared_layers[k];
    DirectorWriterItem item;
    item.title = layer.title;
    item.prompt = structured_shared_layer_writer_prompt(run.request, plan, k, run.width(), run.height(),
        run.fps(), sequence_start_frame, run.available_assets, run.mentioned_asset_paths);
    // No user brief belongs to a layer, so the purpose stated in the plan stands in for it.
    item.original_brief = layer.purpose;
    item.director_brief = shared_layer_director_brief(layer);
    item.clip = TRY(shared_layer_clip_input(run.run_id, layer, k, sequence_start_frame));
    item.duration_frames = layer.duration_frames;
    return item;
}

// The driver reads the list after the run; a poisoned lock leaves it as it was.
void publish_identities(const SequenceRun& run, const std::vector<SceneProgressIdentity>& identities)
{
    auto list = run.progress->lock();
    if (list) **list = identities;
}

// The line count is zero because nothing has been written yet. The completion stage reports its
// own skips separately, with the lines of the source it drops.
void report_skip(const SequenceRun& run, const SceneProgressIdentity& identity,
    model::AgentSceneProgressDiagnostic diagnostic)
{
    emit_scene_progress(run.sink, identity,
        {"skipped", 0, 0, std::move(diagnostic), scene_failure_input, false, std::nullopt});
}

} // namespace

// Shared with the completion stage, which gives the same refusal when another run has taken the
// title while the writers were working.
model::AgentSceneProgressDiagnostic already_exists_diagnostic()
{
    return skip_diagnostic("desktop_scene_already_exists",
        "A scene with this title already exists in the active project.",
        "Use an edit request to change the existing scene.");
}

model::AgentSceneProgressDiagnostic partial_sequence_diagnostic()
{
    return skip_diagnostic("desktop_shared_layer_partial_sequence",
        "The shared layer was not generated because only part of its planned main sequence is new in this "
        "run.",
        "Create the complete sequence together, or add the overlay explicitly to the existing timeline.");
}

StageResult<DispatchedItems> dispatch_writers(SequenceRun& run, CreativeDirectorPlan plan)
{
    DispatchedItems d;
    const ExistingSceneNames existing = existing_scene_names(run.project);
    // Positions index the plan's scenes and, since mains come first, also the items and failures;
    // placement repair relies on that.
    d.new_main_positions = new_main_scene_positions(plan, existing);
    d.sequence_start_frame = structured_sequence_start_frame(run.project, plan);
    d.main_count = plan.scenes.size();

    d.identities = planned_scene_progress_identities(
        run.run_id, plan.scenes, plan.seams, d.sequence_start_frame, existing);
    auto layer_identities = planned_shared_layer_progress_identities(
        run.run_id, plan.shared_layers, d.main_count, d.sequence_start_frame);
    // Layer k lands at main_count + k. With three scenes and two layers, the second layer is at
    // index 4.
    d.identities.insert(d.identities.end(), layer_identities.begin(), layer_identities.end());
    publish_identities(run, d.identities);

    for (size_t j = 0; j < plan.scenes.size(); ++j)
        d.items.push_back(main_item(run, plan, j, d.identities[j], d.sequence_start_frame));
    for (size_t k = 0; k < plan.shared_layers.size(); ++k) {
        auto item = layer_item(run, plan, k, d.sequence_start_frame);
        // A layer error ends the run before any skip, start or queued event has been sent.
        if (!item) return run_error(item.error());
        d.items.push_back(std::move(*item));
    }
    // The items above are built from the plan by reference, so it moves only now; below this line
    // only d.plan may be read.
    d.plan = std::move(plan);
    // Items that will not be written get a slot and a failure entry too, so an index needs no
    // translation. An empty slot means there is no source.
    d.slots.resize(d.items.size());
    d.failures.resize(d.items.size());

    std::vector<std::string> titles;
    titles.reserve(d.items.size());
    for (const DirectorWriterItem& item : d.items)
        titles.push_back(item.title);
    d.selection = select_writer_items(titles, d.main_count, d.new_main_positions.size(), existing);

    for (size_t index : d.selection.existing)
        report_skip(run, d.identities[index], already_exists_diagnostic());
    for (size_t index : d.selection.partial_sequence_layer_skips)
        report_skip(run, d.identities[index], partial_sequence_diagnostic());
    // The predicate also reports and records each refusal, which works because it is applied
    // exactly once per element. With 0, 1 and 2 to write and item 1 refused, 0 and 2 remain in
    // order.
    std::erase_if(d.selection.to_write, [&](size_t index) {
        const DirectorWriterItem& item = d.items[index];
        // The save refuses such a scene; writing and repairing it first would only end in a
        // refusal that no retry mends.
        if (agent_fs::is_savable_director_scene_duration(item.duration_frames)) return false;
        auto diagnostic = unsupported_duration_diagnostic(item.duration_frames);
        report_skip(run, d.identities[index], diagnostic);
        // The tally counts the two skip lists by size but finds this refusal only through its
        // failure entry, whose input role adds it to the skipped scenes.
        d.failures[index] = SceneWriterFailure {
            agent_fs::director_scene_duration_message(item.title), diagnostic, scene_failure_input};
        return true;
    });
    // Leaves before the start time is taken, so no orchestrator start event goes out when there is
    // nothing to write.
    if (d.selection.to_write.empty()) return d;

    // Kept in the result because completion measures the closing event's elapsed time from it.
    d.orchestrator_started_at = progress_now_ms();
    emit_director_progress(run.sink, run.run_id, run.director_events, orchestrator_stage, "start",
        "Directing parallel scene and shared-layer execution", d.orchestrator_started_at, 0, std::nullopt);
    for (size_t index : d.selection.to_write)
        emit_scene_progress(
            run.sink, d.identities[index], {"queued", 0, 0, std::nullopt, std::nullopt, true, std::nullopt});
    STAGE_TRY(run_writers(run, d));
    return d;
}

} // namespace ai::sequence
