#pragma once

// Progress of a structured creation run as the front end sees it: the identities of the planned
// main scenes and shared layers, and the sceneProgress and directorProgress events sent through
// the run's sink. Sending never fails the work that reports: the sink's errors are dropped, and a
// poisoned status cell only loses the stored phase. Run on the run's own task or a writer task.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/planning/creative_director_plan.h"
#include "ai/records/agent_progress.h"
#include "platform/time.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// The normalised titles of the scenes already in the project.
using ExistingSceneNames = std::set<std::string, std::less<>>;

// One identity per planned main scene, in plan order, layer "scene": each starts where the new
// scenes before it end (overlaps of dissolves and wipes subtracted); a scene whose normalised title
// already exists takes no room.
std::vector<SceneProgressIdentity> planned_scene_progress_identities(std::string_view run_id,
    const std::vector<DirectorScenePlan>& scenes, const std::vector<DirectorSeamPlan>& seams,
    uint32_t sequence_start_frame, const ExistingSceneNames& existing_names,
    const timeutil::Clock& clock = timeutil::system_clock());

// One identity per shared layer, in plan order: indices after the main scenes, started at the
// sequence start plus the layer's start (saturating), keyed by the layer's role.
std::vector<SceneProgressIdentity> planned_shared_layer_progress_identities(std::string_view run_id,
    const std::vector<DirectorSharedLayerPlan>& layers, size_t main_scene_count,
    uint32_t sequence_start_frame, const timeutil::Clock& clock = timeutil::system_clock());

// Stores the update's phase in the identity's status cell and sends its sceneProgress event.
void emit_scene_progress(const desktop_agent_runs::AgentEventSink& sink,
    const SceneProgressIdentity& identity, SceneProgressUpdate update,
    const timeutil::Clock& clock = timeutil::system_clock());

// Raises the run's director event counter (saturating) and sends the directorProgress event.
void emit_director_progress(const desktop_agent_runs::AgentEventSink& sink, std::string_view run_id,
    uint32_t& event_counter, std::string_view stage, std::string_view event, std::string_view message,
    uint64_t started_at, uint64_t duration_ms, std::optional<AgentTokenUsage> usage);

} // namespace ai
