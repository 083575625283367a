#pragma once

// The rules of the project timeline and the edits that keep it valid when scenes come and go.
//
// Validation is a pure check of one manifest's timeline against the manifest's schema and scene
// list; it returns the first broken rule as one sentence and never reorders or repairs anything.
// The editing routines change a manifest held in memory and never touch the disk: callers work on
// a copy, validate the whole manifest before writing "project.json", and drop the copy on any
// error. Frame sums are 32-bit; a sum past 4,294,967,295 is reported, never wrapped.
//
// Everything here is synchronous, keeps no state between calls and is safe on any thread.

#include "model/project_manifest.h"
#include "model/timeline.h"
#include "platform/result.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace project {

// Clips over all three tracks, and seams, that one timeline may hold.
inline constexpr size_t max_timeline_clips = 1024;
inline constexpr size_t max_timeline_seams = 512;

// The integers a double holds exactly (2^53 - 1); zOrder values must stay within ± this bound
// because the editor handles them as JavaScript numbers.
inline constexpr int64_t max_safe_z_order = 9'007'199'254'740'991;

// Purposes of non-cut seams are limited in bytes of UTF-8, not in characters.
inline constexpr size_t max_seam_purpose_bytes = 500;

// 1 to 128 bytes: an ASCII letter or digit, then ASCII letters, digits, "-", "." or "_".
bool valid_timeline_id(std::string_view text);

// Exactly "background", "scene" or "foreground".
bool valid_timeline_layer(std::string_view text);

// Passes a manifest without a timeline. Otherwise checks, in a fixed order and stopping at the
// first failure: the schemas, the three tracks and their clips, the clip and seam limits, every
// seam with its geometry, the transition windows inside each main clip, overlapping neighbours and
// seams that skip a clip. The manifest is only read.
Result<void> validate_project_timeline(const model::ProjectManifest& manifest);

// The check of a clip request on its own (ids, layer and role, frames, zOrder, incoming seam).
Result<void> validate_timeline_clip_input(const model::TimelineClipInput& request);

// A main clip for `scene` that starts where the last clip of the first "scene" track ends (0 for
// an empty track), with zOrder 0 and no incoming seam. Fails without a scene track or when a
// clip's end overflows.
Result<model::TimelineClipInput> default_main_timeline_clip(
    std::span<const model::TimelineTrack> tracks, const model::SceneRef& scene);

// The timeline of a manifest that has none yet: the scenes back to back on the scene track in
// list order, joined by hard cuts "seam-1", "seam-2", ..., and empty background and foreground
// tracks. Fails when the scenes together run past the 32-bit frame range.
Result<model::ProjectTimeline> legacy_project_timeline(std::span<const model::SceneRef> scenes);

// Inserts the requested clip, showing `scene_id`, into the first track of its layer (kept in clip
// order). A main clip joins the previous main clip: with a hard cut "cut-N" when it starts exactly
// at its end, with the requested seam when it overlaps it, with nothing across a gap. On failure
// the manifest is unchanged.
Result<void> append_timeline_clip(
    model::ProjectManifest& manifest, std::string_view scene_id, const model::TimelineClipInput& request);

// A clip of a batch whose frames were planned against an earlier state of the timeline, placed on
// `timeline` as it stands now. It moves by `shift`, the move of the batch's clips before it; a main
// clip whose incoming seam no longer joins the last main clip (names another clip, or no longer
// overlaps it by exactly the seam's length) loses the seam, and a main clip that
// would then overlap the last main clip starts at its end instead, the extra move added to `shift`.
// A batch that nobody else's clips came between keeps its planned frames.
model::TimelineClipInput place_batch_clip(
    model::TimelineClipInput clip, const model::ProjectTimeline& timeline, uint32_t& shift);

// Removes every clip that shows `scene_id` and every seam touching one of those clips. The other
// clips keep their frames (a gap stays) and no seam is made between former neighbours.
void remove_scene_timeline_entries(model::ProjectManifest& manifest, std::string_view scene_id);

} // namespace project
