#pragma once

// The project timeline ("timeline" of project.json) and the clip request that travels with a new
// scene. The records hold layers, roles and seam kinds as plain text: reading accepts any string,
// and only validation holds them to the vocabulary below, so a file from a newer editor still
// loads far enough to say what is wrong with it.
//
// Every record here is closed: a key outside its list fails the read with the unknown-field error.
// Each also reads from a JSON array of its values in key order. Writers emit the keys in table
// order and leave absent optional keys out (never null); they cannot fail.
// Every member has an initializer, so designated initializers may leave any of them out.

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// ---- Vocabulary ---------------------------------------------------------------------------------

inline constexpr std::string_view timeline_schema_v1 = "kestrovan.timeline.v1";

// ---- Stored timeline ----------------------------------------------------------------------------

// One clip on a track. Frames are counts at the project's frame rate.
struct TimelineClip {
    std::string id {};
    std::string scene_id {};
    uint32_t start_frame = 0;
    uint32_t duration_frames = 0;
    std::string layer {};
    std::string role {};
    std::optional<int64_t> z_order {}; // absent orders as 0

    JSON_RECORD_MEMBERS(TimelineClip);

    friend bool operator==(const TimelineClip&, const TimelineClip&) = default;
};

struct TimelineTrack {
    std::string id {};
    std::string layer {};
    std::vector<TimelineClip> clips {};

    JSON_RECORD_MEMBERS(TimelineTrack);

    friend bool operator==(const TimelineTrack&, const TimelineTrack&) = default;
};

// A transition between two adjacent main clips.
struct TimelineSeam {
    std::string id {};
    std::string outgoing_clip_id {};
    std::string incoming_clip_id {};
    std::string kind {};
    uint32_t start_frame = 0;
    uint32_t duration_frames = 0;
    std::optional<std::string> purpose {};

    JSON_RECORD_MEMBERS(TimelineSeam);

    friend bool operator==(const TimelineSeam&, const TimelineSeam&) = default;
};

struct ProjectTimeline {
    std::string schema {};
    std::vector<TimelineTrack> tracks {};
    std::vector<TimelineSeam> seams {};

    JSON_RECORD_MEMBERS(ProjectTimeline);

    friend bool operator==(const ProjectTimeline&, const ProjectTimeline&) = default;
};

// ---- Clip requests ------------------------------------------------------------------------------

// The transition from the previous main clip into a requested one.
struct IncomingTimelineSeamInput {
    std::string seam_id {};
    std::string outgoing_clip_id {};
    std::string kind {};
    uint32_t duration_frames = 0;
    std::string purpose {};

    JSON_RECORD_MEMBERS(IncomingTimelineSeamInput);

    friend bool operator==(const IncomingTimelineSeamInput&, const IncomingTimelineSeamInput&) = default;
};

// A clip to insert with a new scene. Its array form may stop after "durationFrames" (5 to 7
// values); "zOrder" and "incomingSeam" then stay absent.
struct TimelineClipInput {
    std::string clip_id {};
    std::string layer {};
    std::string role {};
    uint32_t start_frame = 0;
    uint32_t duration_frames = 0;
    std::optional<int64_t> z_order {};
    std::optional<IncomingTimelineSeamInput> incoming_seam {};

    JSON_RECORD_MEMBERS(TimelineClipInput);

    friend bool operator==(const TimelineClipInput&, const TimelineClipInput&) = default;
};

} // namespace model
