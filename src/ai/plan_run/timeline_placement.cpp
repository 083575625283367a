/*
 * Decides where a structured run's scenes and shared layers go on the timeline and builds the clip
 * inputs and save arguments for them. Planned titles are first compared with the project's to find
 * what is new, which fixes the sequence start and the items to write. Clips are then built from
 * the plan, and when some main scenes fail, the rest can be closed up as cuts and a persistent
 * background cropped to them. The functions share no state; they agree through normalised titles,
 * clip ids and 0-based positions.
 */
#include "ai/plan_run/timeline_placement.h"

#include "ai/repair/source_search.h"
#include "ai/scene_source/scene_source.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace ai {

namespace {

constexpr size_t run_id_slug_limit = 72;
// Held in 64 bits so that a sum of two 32-bit frame values can be compared with it before it is
// narrowed.
constexpr uint64_t frame_max = std::numeric_limits<uint32_t>::max();

bool is_slug_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

// Replaces each character outside ASCII letters, digits, "-", "." and "_" by one "-". "run é1"
// gives "run--1": the space and the lead byte of "é" each add a dash, and its continuation byte
// adds nothing.
std::string run_id_slug(std::string_view run_id)
{
    const std::string_view kept = text::take_scalars(run_id, run_id_slug_limit);
    std::string slug;
    slug.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto c = static_cast<unsigned char>(kept[i]);
        if (is_slug_byte(c))
            slug += static_cast<char>(c);
        else if (c < 0x80 || c >= 0xC0)
            // One "-" per character: continuation bytes of a multi-byte character add nothing.
            slug += '-';
    }
    return slug;
}

// Here scene counts from 1, as after_scene_index does. Gives the first match, or null when there
// is only a cut or no seam; the pointer lasts no longer than the seams vector.
const DirectorSeamPlan* first_overlapping_seam_after(
    const std::vector<DirectorSeamPlan>& seams, uint64_t scene)
{
    for (const DirectorSeamPlan& seam : seams)
        if (seam.after_scene_index == scene && seam.kind != "cut") return &seam;
    return nullptr;
}

} // namespace

// Position counts from 0 but the id from 1: run "r1", kind "main" and position 0 give
// "desktop-r1-main-1". Seams refer to clips by this id, so the same arguments must keep giving the
// same text.
std::string safe_timeline_clip_id(std::string_view run_id, std::string_view kind, size_t position)
{
    return fmt::format("desktop-{}-{}-{}", run_id_slug(run_id), kind, static_cast<uint64_t>(position) + 1);
}

// Names are stored normalised, so a title must be normalised too before it is looked up in the
// set.
ExistingSceneNames existing_scene_names(const model::LoadedProject& project)
{
    ExistingSceneNames names;
    for (const model::SceneRef& scene : project.manifest.scenes)
        names.insert(normalized_scene_name(scene.name));
    return names;
}

// With a timeline, the end is the latest clip end on any track: clips at 0 for 100 frames and at
// 90 for 50 give 140. Without one, scenes are taken as laid end to end, so 100 and 50 frames give
// 150.
uint32_t project_timeline_end(const model::LoadedProject& project)
{
    uint32_t end = 0;
    if (const auto& timeline = project.manifest.timeline) {
        for (const model::TimelineTrack& track : timeline->tracks)
            for (const model::TimelineClip& clip : track.clips)
                end = std::max(end, saturating_frame_add(clip.start_frame, clip.duration_frames));
        // A timeline without clips ends at 0; the scene durations are not used in its place.
        return end;
    }
    for (const model::SceneRef& scene : project.manifest.scenes)
        end = saturating_frame_add(end, scene.duration_frames);
    return end;
}

// Takes the first scene whose normalised name matches. Its earliest clip on the first "scene"
// track gives the start; without a timeline, such a track or a clip there, the summed durations of
// the scenes before it do. No match gives nothing.
std::optional<uint32_t> existing_main_scene_start_frame(
    const model::LoadedProject& project, std::string_view title)
{
    const std::string key = normalized_scene_name(title);
    uint32_t cursor = 0;
    for (const model::SceneRef& scene : project.manifest.scenes) {
        if (normalized_scene_name(scene.name) != key) {
            cursor = saturating_frame_add(cursor, scene.duration_frames);
            continue;
        }
        const auto& timeline = project.manifest.timeline;
        if (!timeline) return cursor;
        const auto track
            = std::ranges::find(timeline->tracks, std::string_view("scene"), &model::TimelineTrack::layer);
        if (track == timeline->tracks.end()) return cursor;
        std::optional<uint32_t> earliest;
        for (const model::TimelineClip& clip : track->clips)
            if (clip.scene_id == scene.id)
                earliest = std::min(earliest.value_or(clip.start_frame), clip.start_frame);
        return earliest.value_or(cursor);
    }
    return std::nullopt;
}

std::vector<size_t> new_main_scene_positions(
    const CreativeDirectorPlan& plan, const ExistingSceneNames& existing)
{
    std::vector<size_t> positions;
    for (size_t i = 0; i < plan.scenes.size(); ++i)
        if (!existing.contains(normalized_scene_name(plan.scenes[i].title))) positions.push_back(i);
    return positions;
}

// Any new main scene sends the sequence to the end of the timeline. When all planned scenes exist
// already, the sequence starts where the first of them stands, so that shared layers still to be
// written line up with it.
uint32_t structured_sequence_start_frame(
    const model::LoadedProject& project, const CreativeDirectorPlan& plan)
{
    const uint32_t timeline_end = project_timeline_end(project);
    if (!new_main_scene_positions(plan, existing_scene_names(project)).empty()) return timeline_end;
    // An empty plan has no new positions either, so it must be caught here before front() is
    // called.
    if (plan.scenes.empty()) return timeline_end;
    return existing_main_scene_start_frame(project, plan.scenes.front().title).value_or(timeline_end);
}

// The span runs from the sequence start to the end of the last scene. An empty plan gives 0, and
// so does an end beyond the 32-bit frame range.
uint32_t planned_sequence_span(const CreativeDirectorPlan& plan)
{
    if (plan.scenes.empty()) return 0;
    const std::vector<uint32_t> starts = relative_scene_start_frames(plan.scenes, 0, 0, plan.seams);
    const uint64_t end = uint64_t {starts.back()} + plan.scenes.back().duration_frames;
    return end > frame_max ? 0 : static_cast<uint32_t>(end);
}

model::TimelineClipInput main_scene_clip_input(
    std::string_view run_id, const CreativeDirectorPlan& plan, size_t position, uint32_t start_frame)
{
    model::TimelineClipInput clip;
    clip.clip_id = safe_timeline_clip_id(run_id, "main", position);
    clip.layer = "scene";
    clip.role = "scene";
    clip.start_frame = start_frame;
    // A position outside the plan gives a clip of no length instead of reading past the scenes.
    clip.duration_frames = position < plan.scenes.size() ? plan.scenes[position].duration_frames : 0;
    clip.z_order = 0;
    if (position == 0) return clip;
    // The 0-based position of this scene equals the 1-based number of the one before it. Position
    // 2 looks for the seam after scene 2, and position - 1 then gives the ids ending in "seam-2"
    // and "main-2", the latter being the previous clip's own id.
    if (const DirectorSeamPlan* seam = first_overlapping_seam_after(plan.seams, position)) {
        clip.incoming_seam
            = model::IncomingTimelineSeamInput {safe_timeline_clip_id(run_id, "seam", position - 1),
                safe_timeline_clip_id(run_id, "main", position - 1), seam->kind, seam->duration_frames,
                seam->purpose};
    }
    return clip;
}

Result<model::TimelineClipInput> shared_layer_clip_input(std::string_view run_id,
    const DirectorSharedLayerPlan& layer, size_t position, uint32_t sequence_start_frame)
{
    const uint64_t start = uint64_t {sequence_start_frame} + layer.start_frame;
    // An out-of-range start is an error here, not saturated, since a clamped layer would no longer
    // sit at its planned offset.
    if (start > frame_max) return fail(std::string(shared_layer_range_error));
    model::TimelineClipInput clip;
    clip.clip_id = safe_timeline_clip_id(run_id, layer.role, position);
    clip.layer = layer.layer;
    clip.role = layer.role;
    clip.start_frame = static_cast<uint32_t>(start);
    clip.duration_frames = layer.duration_frames;
    // Background layers are ordered by position alone and others from 100 up: position 2 gives 2
    // or 102. Main scenes use 0.
    clip.z_order = static_cast<int64_t>(position) + (layer.layer == "background" ? 0 : 100);
    return clip;
}

// Expects the main scenes first in item_titles and the shared layers from main_scene_count on.
// Each index lands in exactly one of the three lists, and an existing title is tested first, so a
// layer already in the project counts as existing, not as skipped.
WriterItemSelection select_writer_items(std::span<const std::string> item_titles, size_t main_scene_count,
    size_t new_main_count, const ExistingSceneNames& existing)
{
    WriterItemSelection selection;
    // With 3 main scenes, 1 or 2 new ones make the sequence partial; 0 or 3 do not.
    selection.partial_sequence = new_main_count > 0 && new_main_count < main_scene_count;
    for (size_t i = 0; i < item_titles.size(); ++i) {
        if (existing.contains(normalized_scene_name(item_titles[i]))) {
            selection.existing.push_back(i);
        } else if (selection.partial_sequence && i >= main_scene_count) {
            // A layer spans the whole sequence; with part of it already in the project there is no
            // span left that it could cover alone.
            selection.partial_sequence_layer_skips.push_back(i);
        } else {
            selection.to_write.push_back(i);
        }
    }
    return selection;
}

// Closes the gaps left by empty slots. From frame 200, with slots of 100 frames, empty and 50
// frames, the clips start at 200 and 300. Seams are dropped because the clips no longer overlap
// and the clip a seam names may be absent.
void retime_generated_main_clips_as_cuts(std::vector<std::optional<GeneratedSceneSource>>& slots,
    size_t main_scene_count, uint32_t sequence_start_frame, std::vector<SceneProgressIdentity>& identities)
{
    uint32_t cursor = sequence_start_frame;
    const size_t count = std::min(main_scene_count, slots.size());
    for (size_t i = 0; i < count; ++i) {
        if (!slots[i]) continue;
        model::TimelineClipInput& clip = slots[i]->clip;
        clip.start_frame = cursor;
        clip.incoming_seam.reset();
        // Keeps later progress reports in step with the moved clip; identities are matched to
        // slots by index.
        if (i < identities.size()) identities[i].start_frame = cursor;
        cursor = saturating_frame_add(cursor, clip.duration_frames);
    }
}

// Cuts a persistent background down to the stretch from the first usable main clip's start to the
// last one's end. With a window and layer of 100 to 400 and mains at 100 to 200 and 200 to 300,
// the result runs from 100 for 200 frames. Gives nothing when the layer does not qualify or no
// usable main clip overlaps it.
std::optional<GeneratedSceneSource> crop_validated_persistent_background_to_successful_mains(
    const GeneratedSceneSource& layer, uint32_t sequence_start_frame, uint32_t planned_span,
    std::span<const model::TimelineClipInput> main_clips)
{
    const model::TimelineClipInput& clip = layer.clip;
    if (clip.layer != "background" || clip.role != "persistent" || clip.duration_frames == 0)
        return std::nullopt;
    const uint64_t window_end = uint64_t {sequence_start_frame} + planned_span;
    const uint64_t layer_start = clip.start_frame;
    const uint64_t layer_end = layer_start + clip.duration_frames;
    if (window_end > frame_max || layer_end > frame_max) return std::nullopt;
    // The layer must lie wholly inside the planned window. A planned span of 0 therefore rejects
    // every layer, as its length is not 0.
    if (layer_start < sequence_start_frame || layer_end > window_end) return std::nullopt;

    std::optional<uint64_t> lowest_start;
    std::optional<uint64_t> highest_end;
    for (const model::TimelineClipInput& main : main_clips) {
        const uint64_t start = main.start_frame;
        const uint64_t end = start + main.duration_frames;
        // Clips that are not scenes, have no length or leave the window are passed over without
        // failing the crop.
        if (main.layer != "scene" || main.duration_frames == 0 || start < sequence_start_frame
            || end > frame_max || end > window_end)
            continue;
        lowest_start = std::min(lowest_start.value_or(start), start);
        highest_end = std::max(highest_end.value_or(end), end);
    }
    if (!lowest_start) return std::nullopt;
    const uint64_t new_start = std::max(*lowest_start, layer_start);
    const uint64_t new_end = std::min(*highest_end, layer_end);
    if (new_end <= new_start) return std::nullopt;

    GeneratedSceneSource cropped = layer;
    const auto length = static_cast<uint32_t>(new_end - new_start);
    // The clip length, the scene duration and the length given for the source must agree, so all
    // three are set from the same value. The caller's layer stays as it was.
    cropped.clip.start_frame = static_cast<uint32_t>(new_start);
    cropped.clip.duration_frames = length;
    cropped.duration_frames = length;
    cropped.source = source_from_model_output(layer.source, length);
    return cropped;
}

std::string shared_layer_missing_main_scene_message(std::string_view title)
{
    return fmt::format(
        "{} was validated but not saved because one or more required main scenes failed.", title);
}

model::AgentSceneProgressDiagnostic shared_layer_missing_main_scene_diagnostic()
{
    model::AgentSceneProgressDiagnostic diagnostic;
    diagnostic.code = "desktop_shared_layer_missing_main_scene";
    diagnostic.message
        = "A validated shared layer cannot be committed without its complete main-scene sequence.";
    diagnostic.hint = "Retry the failed main scene; the director will regenerate the dependent shared layer "
                      "with the same "
                      "boundary context.";
    diagnostic.api_family = "pixi";
    return diagnostic;
}

// Carries the length twice, in the clip and as the scene's duration; both come from the result, so
// a cropped layer is saved with its new length.
agent_fs::ProjectFsSceneArgs scene_save_args(
    const GeneratedSceneSource& result, const std::vector<std::string>& asset_paths)
{
    agent_fs::ProjectFsSceneArgs args;
    args.title = result.title;
    args.source = result.source;
    args.engine = "pixi";
    args.asset_paths = asset_paths;
    args.timeline_clip = result.clip;
    args.duration = result.duration_frames;
    return args;
}

} // namespace ai
