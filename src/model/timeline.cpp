/*
 * Holds the key tables of the stored timeline and of the clip request, and defines the structs'
 * JSON members from them. A timeline reads its tracks and seams through their own tables, and a
 * track its clips, so an unknown key at any depth fails the whole read. Nothing here compares
 * values: ids, layers, roles and kinds pass through as text.
 */
#include "model/timeline.h"

#include "platform/json/record.h"

#include <array>
#include <utility>

namespace model {

namespace {

// "zOrder" is optional but not defaulted, so the array form must still give its place: seven
// values, with null last when there is no order.
constexpr auto clip_fields = json::record<TimelineClip>("TimelineClip",
    json::required("id", &TimelineClip::id), json::required("sceneId", &TimelineClip::scene_id),
    json::required("startFrame", &TimelineClip::start_frame),
    json::required("durationFrames", &TimelineClip::duration_frames),
    json::required("layer", &TimelineClip::layer), json::required("role", &TimelineClip::role),
    json::optional("zOrder", &TimelineClip::z_order))
                                 .refuse_others()
                                 .array_form();

constexpr auto track_fields
    = json::record<TimelineTrack>("TimelineTrack", json::required("id", &TimelineTrack::id),
        json::required("layer", &TimelineTrack::layer), json::required("clips", &TimelineTrack::clips))
          .refuse_others()
          .array_form();

// The two clip ids are plain text at this point; a seam that names a clip found in no track still
// reads.
constexpr auto seam_fields
    = json::record<TimelineSeam>("TimelineSeam", json::required("id", &TimelineSeam::id),
        json::required("outgoingClipId", &TimelineSeam::outgoing_clip_id),
        json::required("incomingClipId", &TimelineSeam::incoming_clip_id),
        json::required("kind", &TimelineSeam::kind), json::required("startFrame", &TimelineSeam::start_frame),
        json::required("durationFrames", &TimelineSeam::duration_frames),
        json::optional("purpose", &TimelineSeam::purpose))
          .refuse_others()
          .array_form();

// "schema" must be present, but its text is not compared with timeline_schema_v1 during the read.
constexpr auto timeline_fields
    = json::record<ProjectTimeline>("ProjectTimeline", json::required("schema", &ProjectTimeline::schema),
        json::required("tracks", &ProjectTimeline::tracks), json::required("seams", &ProjectTimeline::seams))
          .refuse_others()
          .array_form();

// Not interchangeable with a stored seam: the id's key is "seamId", "purpose" is required, and
// there is no "incomingClipId" or "startFrame". As the record is closed, a stored seam given here
// fails on its "id" key.
constexpr auto incoming_seam_fields = json::record<IncomingTimelineSeamInput>("IncomingTimelineSeamInput",
    json::required("seamId", &IncomingTimelineSeamInput::seam_id),
    json::required("outgoingClipId", &IncomingTimelineSeamInput::outgoing_clip_id),
    json::required("kind", &IncomingTimelineSeamInput::kind),
    json::required("durationFrames", &IncomingTimelineSeamInput::duration_frames),
    json::required("purpose", &IncomingTimelineSeamInput::purpose))
                                          .refuse_others()
                                          .array_form();

// "zOrder" and "incomingSeam" take null as absent (their type does) and, being defaulted, may be
// cut off the end of the array form.
constexpr auto clip_input_fields = json::record<TimelineClipInput>("TimelineClipInput",
    json::required("clipId", &TimelineClipInput::clip_id), json::required("layer", &TimelineClipInput::layer),
    json::required("role", &TimelineClipInput::role),
    json::required("startFrame", &TimelineClipInput::start_frame),
    json::required("durationFrames", &TimelineClipInput::duration_frames),
    json::defaulted("zOrder", &TimelineClipInput::z_order),
    json::defaulted("incomingSeam", &TimelineClipInput::incoming_seam))
                                       .refuse_others()
                                       .array_form();

} // namespace

// The structs declare both reading and writing, so each needs the RECORD macro; a table change
// alters what is accepted and what is written together.
JSON_DEFINE_RECORD(TimelineClip, clip_fields)
JSON_DEFINE_RECORD(TimelineTrack, track_fields)
JSON_DEFINE_RECORD(TimelineSeam, seam_fields)
JSON_DEFINE_RECORD(ProjectTimeline, timeline_fields)
JSON_DEFINE_RECORD(IncomingTimelineSeamInput, incoming_seam_fields)
JSON_DEFINE_RECORD(TimelineClipInput, clip_input_fields)

} // namespace model
