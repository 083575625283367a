/*
 * Works out where planned scenes and layers are to start, as identities for progress reports, and
 * sends progress events through the run's sink. Main scenes are indexed from 0 and shared layers
 * follow them, so the two lists never share an index when the caller passes the true main scene
 * count. Nothing is kept here between calls; the director's event counter belongs to the caller.
 */
#include "ai/plan_run/scene_progress_reporting.h"

#include "ai/repair/source_search.h"

namespace ai {

std::vector<SceneProgressIdentity> planned_scene_progress_identities(std::string_view run_id,
    const std::vector<DirectorScenePlan>& scenes, const std::vector<DirectorSeamPlan>& seams,
    uint32_t sequence_start_frame, const ExistingSceneNames& existing_names, const timeutil::Clock& clock)
{
    std::vector<SceneProgressIdentity> identities;
    identities.reserve(scenes.size());
    uint32_t start = sequence_start_frame;
    for (size_t i = 0; i < scenes.size(); ++i) {
        const DirectorScenePlan& scene = scenes[i];
        // Made before the skip below, so an existing scene gets an identity too, with the same
        // start as the next new scene.
        identities.push_back(scene_progress_identity(run_id, i, scene.title, start, "scene", "scene", clock));
        // A scene that already exists is skipped and leaves its place to the next new one.
        if (existing_names.contains(normalized_scene_name(scene.title))) continue;
        start = saturating_frame_add(start, scene.duration_frames);
        // after_scene_index counts from 1, hence i + 1. With scenes of 100 and 80 frames from
        // frame 0 and a 10-frame dissolve after the first, the second starts at 90. The first
        // matching seam that is not a cut decides.
        for (const DirectorSeamPlan& seam : seams) {
            if (seam.after_scene_index == i + 1 && seam.kind != "cut") {
                start = saturating_frame_sub(start, seam.duration_frames);
                break;
            }
        }
    }
    return identities;
}

std::vector<SceneProgressIdentity> planned_shared_layer_progress_identities(std::string_view run_id,
    const std::vector<DirectorSharedLayerPlan>& layers, size_t main_scene_count,
    uint32_t sequence_start_frame, const timeutil::Clock& clock)
{
    std::vector<SceneProgressIdentity> identities;
    identities.reserve(layers.size());
    for (size_t j = 0; j < layers.size(); ++j) {
        const DirectorSharedLayerPlan& layer = layers[j];
        // With 3 main scenes the first layer gets index 3.
        identities.push_back(scene_progress_identity(run_id, main_scene_count + j, layer.title,
            saturating_frame_add(sequence_start_frame, layer.start_frame), layer.layer, layer.role, clock));
    }
    return identities;
}

void emit_scene_progress(const desktop_agent_runs::AgentEventSink& sink,
    const SceneProgressIdentity& identity, SceneProgressUpdate update, const timeutil::Clock& clock)
{
    // An event the run can no longer deliver must not stop the scene it reports on.
    (void)sink.send(scene_progress_event(identity, std::move(update), clock));
}

void emit_director_progress(const desktop_agent_runs::AgentEventSink& sink, std::string_view run_id,
    uint32_t& event_counter, std::string_view stage, std::string_view event, std::string_view message,
    uint64_t started_at, uint64_t duration_ms, std::optional<AgentTokenUsage> usage)
{
    (void)sink.send(director_progress_event(
        run_id, event_counter, stage, event, message, started_at, duration_ms, usage));
}

} // namespace ai
