/*
 * Fills in the fields that a test case seldom varies, so the case states only ids, frames and the
 * value it is about. Clips and seams go into timeline_of, its result goes into manifest_of, and
 * outcome turns the answer of the timeline functions into a string to compare. None of the
 * builders check their arguments, so a broken timeline is built as readily as a valid one.
 */
#pragma once

// Small builders for timeline tests: clips, seams and a version-2 manifest whose scene list holds
// every scene the clips show.

#include "model/project_manifest.h"
#include "model/timeline.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace timeline_test {

// Tests also use its negative as the lower zOrder bound. One step past either bound still fits
// int64_t, so the refused values can be written without overflow.
inline constexpr int64_t safe_max = 9'007'199'254'740'991; // 2^53 - 1
// The greatest uint32_t: a clip of one frame that starts here would end at 2^32, which the type
// cannot hold.
inline constexpr uint32_t frame_max = 4'294'967'295;

inline model::TimelineClip main_clip(
    std::string id, uint32_t start, uint32_t duration, std::optional<int64_t> z_order = std::nullopt)
{
    return {.id = std::move(id),
        .scene_id = "s1",
        .start_frame = start,
        .duration_frames = duration,
        .layer = "scene",
        .role = "scene",
        .z_order = z_order};
}

// The layer has to match the track that receives the clip, or the timeline fails validation.
inline model::TimelineClip persistent_clip(std::string id, std::string layer, uint32_t start,
    uint32_t duration, std::optional<int64_t> z_order = std::nullopt)
{
    return {.id = std::move(id),
        .scene_id = "s2",
        .start_frame = start,
        .duration_frames = duration,
        .layer = std::move(layer),
        .role = "persistent",
        .z_order = z_order};
}

inline model::TimelineSeam cut(std::string id, std::string out, std::string in, uint32_t start)
{
    return {.id = std::move(id),
        .outgoing_clip_id = std::move(out),
        .incoming_clip_id = std::move(in),
        .kind = "cut",
        .start_frame = start,
        .duration_frames = 0};
}

inline model::TimelineSeam dissolve(std::string id, std::string out, std::string in, uint32_t start,
    uint32_t duration, std::optional<std::string> purpose = "Carry the motion across")
{
    return {.id = std::move(id),
        .outgoing_clip_id = std::move(out),
        .incoming_clip_id = std::move(in),
        .kind = "dissolve",
        .start_frame = start,
        .duration_frames = duration,
        .purpose = std::move(purpose)};
}

inline model::ProjectTimeline timeline_of(std::vector<model::TimelineClip> main,
    std::vector<model::TimelineSeam> seams = {}, std::vector<model::TimelineClip> background = {},
    std::vector<model::TimelineClip> foreground = {})
{
    // Tests reach tracks by position, with 0 for background, 1 for scene and 2 for foreground, so
    // this order must stay.
    return {
        .schema = "kestrovan.timeline.v1",
        .tracks = {
            { .id = "background", .layer = "background", .clips = std::move(background) },
            { .id = "scene", .layer = "scene", .clips = std::move(main) },
            { .id = "foreground", .layer = "foreground", .clips = std::move(foreground) },
        },
        .seams = std::move(seams),
    };
}

inline model::SceneRef scene_ref(std::string id, uint32_t duration)
{
    // The id is copied rather than moved because four fields are built from it.
    return {.id = id,
        .name = id,
        .scene_path = "scenes/" + id + ".json",
        .code_path = "scenes/" + id + ".js",
        .duration_frames = duration};
}

inline model::ProjectManifest manifest_of(std::optional<model::ProjectTimeline> timeline)
{
    // Passing nullopt gives a version-2 manifest without a timeline.
    return {
        .schema = "kestrovan.project.v2",
        .name = "Timeline test",
        .created_at = "2024-01-01T00:00:00Z",
        .updated_at = "2024-01-01T00:00:00Z",
        .canvas = {.width = 1920, .height = 1080, .background = "#000000"},
        .fps = 30,
        .scenes = {scene_ref("s1", 90), scene_ref("s2", 60), scene_ref("s3", 30)},
        .timeline = std::move(timeline),
    };
}

// The error text, or "" for success, so tables can hold both outcomes.
inline std::string outcome(const Result<void>& result)
{
    return result ? std::string() : result.error();
}

} // namespace timeline_test
