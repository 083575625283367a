#pragma once

// Where the scenes of a structured creation run go on the timeline: the frame the new sequence
// starts at, clip and seam ids, the clip of every main scene and shared layer, which writer items
// are written, the hard-cut retiming and background cropping of a partial result, and the scenes
// handed over for saving. Pure functions; frame sums saturate at 4294967295 unless said otherwise.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/plan_run/scene_progress_reporting.h"
#include "ai/planning/creative_director_plan.h"
#include "ai/records/agent_progress.h"
#include "ai/scene_source/generated_scene_source.h"
#include "model/loaded_project.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

inline constexpr std::string_view shared_layer_range_error
    = "The planned shared-layer range exceeds the supported frame range.";

// "desktop-{slug}-{kind}-{position + 1}"; the slug is the run id's first 72 characters with every
// character but A-Z a-z 0-9 - . _ replaced by one "-".
std::string safe_timeline_clip_id(std::string_view run_id, std::string_view kind, size_t position);

// The normalised names of the project's scenes.
ExistingSceneNames existing_scene_names(const model::LoadedProject& project);

// The latest clip end on any track; without a timeline, the scenes' durations added up.
uint32_t project_timeline_end(const model::LoadedProject& project);

// Where the project's first scene named like `title` starts: its earliest clip on the first "scene"
// track, else the durations of the scenes listed before it. Nothing when no scene has that name.
std::optional<uint32_t> existing_main_scene_start_frame(
    const model::LoadedProject& project, std::string_view title);

// The plan positions of the main scenes whose names are not taken yet (all of them for a project
// without scenes).
std::vector<size_t> new_main_scene_positions(
    const CreativeDirectorPlan& plan, const ExistingSceneNames& existing);

// The timeline end when some main scene is new; else where the first planned scene already starts.
uint32_t structured_sequence_start_frame(
    const model::LoadedProject& project, const CreativeDirectorPlan& plan);

// The length of the planned sequence with its overlaps; 0 for no scene or past 32 bits.
uint32_t planned_sequence_span(const CreativeDirectorPlan& plan);

// The clip of the main scene at `position` (from 0) starting at `start_frame` (its identity's):
// an incoming seam from the first non-cut seam after the previous scene.
model::TimelineClipInput main_scene_clip_input(
    std::string_view run_id, const CreativeDirectorPlan& plan, size_t position, uint32_t start_frame);

// The clip of the shared layer at `position` (from 0); fails with shared_layer_range_error when its
// start passes 32 bits.
Result<model::TimelineClipInput> shared_layer_clip_input(std::string_view run_id,
    const DirectorSharedLayerPlan& layer, size_t position, uint32_t sequence_start_frame);

// Which of a run's writer items (main scenes first, then shared layers) are written.
struct WriterItemSelection {
    bool partial_sequence = false; // some planned main scenes exist, others are new
    std::vector<size_t> partial_sequence_layer_skips; // shared layers not written for that reason
    std::vector<size_t> to_write;
    std::vector<size_t> existing; // reported as skipped
};

WriterItemSelection select_writer_items(std::span<const std::string> item_titles, size_t main_scene_count,
    size_t new_main_count, const ExistingSceneNames& existing);

// Lays the filled main slots out again back to back from `sequence_start_frame` as hard cuts, and
// moves the matching identities with them.
void retime_generated_main_clips_as_cuts(std::vector<std::optional<GeneratedSceneSource>>& slots,
    size_t main_scene_count, uint32_t sequence_start_frame, std::vector<SceneProgressIdentity>& identities);

// The persistent background cut down to the main clips that survived, its source re-stamped for
// the new length; nothing when it is no such layer or it no longer fits (the layer is then skipped).
std::optional<GeneratedSceneSource> crop_validated_persistent_background_to_successful_mains(
    const GeneratedSceneSource& layer, uint32_t sequence_start_frame, uint32_t planned_span,
    std::span<const model::TimelineClipInput> main_clips);

// What a shared layer that cannot be cropped is reported with.
std::string shared_layer_missing_main_scene_message(std::string_view title);
model::AgentSceneProgressDiagnostic shared_layer_missing_main_scene_diagnostic();

// A validated result as a scene to save, engine "pixi".
agent_fs::ProjectFsSceneArgs scene_save_args(
    const GeneratedSceneSource& result, const std::vector<std::string>& asset_paths);

} // namespace ai
