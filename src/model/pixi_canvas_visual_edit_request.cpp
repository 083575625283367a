/*
 * Maps a canvas edit request and its parts to JSON with one field table per record. The tables
 * nest: the request holds a canvas size and a list of object edits, and an object edit holds
 * rectangles and points. They settle keys, order and presence only; whether a kind is known or a
 * width is positive is not judged here. In the array form of an object edit, the optional before
 * and after values sit between required ones, so an absent one must stand as null to keep later
 * values in place.
 */
#include "model/pixi_canvas_visual_edit_request.h"

#include "platform/json/record.h"

namespace model {

namespace {

// In the array form, [10, 20, 300, 40] is a rectangle at x 10, y 20 that is 300 wide and 40 high;
// swapping entries here would silently swap those meanings.
constexpr auto rect_fields
    = json::record<PixiCanvasEditRect>("PixiCanvasEditRect", json::required("x", &PixiCanvasEditRect::x),
        json::required("y", &PixiCanvasEditRect::y), json::required("width", &PixiCanvasEditRect::width),
        json::required("height", &PixiCanvasEditRect::height))
          .array_form();

// Object edits use this record for scales as well as positions, so a scale of 2 by 1 is written as
// {"x":2.0,"y":1.0}.
constexpr auto point_fields = json::record<PixiCanvasEditPoint>("PixiCanvasEditPoint",
    json::required("x", &PixiCanvasEditPoint::x), json::required("y", &PixiCanvasEditPoint::y))
                                  .array_form();

// The keys match the last two of a rectangle, but the array form differs: a size is two values,
// with the width first.
constexpr auto size_fields = json::record<PixiCanvasEditSize>("PixiCanvasEditSize",
    json::required("width", &PixiCanvasEditSize::width),
    json::required("height", &PixiCanvasEditSize::height))
                                 .array_form();

// "remove" is defaulted but sits between required values, so the array form always carries it;
// only "objectProps" may be cut off the end.
const auto object_fields = json::record<PixiCanvasObjectEdit>("PixiCanvasObjectEdit",
    json::required("selectedHandle", &PixiCanvasObjectEdit::selected_handle),
    json::required("selectedKind", &PixiCanvasObjectEdit::selected_kind),
    json::required("displayName", &PixiCanvasObjectEdit::display_name),
    json::defaulted("remove", &PixiCanvasObjectEdit::remove).omit_default(),
    json::required("boundsBefore", &PixiCanvasObjectEdit::bounds_before),
    json::required("boundsAfter", &PixiCanvasObjectEdit::bounds_after),
    json::optional("localPositionBefore", &PixiCanvasObjectEdit::local_position_before).null_when_absent(),
    json::optional("localPositionAfter", &PixiCanvasObjectEdit::local_position_after).null_when_absent(),
    json::optional("localScaleBefore", &PixiCanvasObjectEdit::local_scale_before).null_when_absent(),
    json::optional("localScaleAfter", &PixiCanvasObjectEdit::local_scale_after).null_when_absent(),
    json::optional("rotationBefore", &PixiCanvasObjectEdit::rotation_before).null_when_absent(),
    json::optional("rotationAfter", &PixiCanvasObjectEdit::rotation_after).null_when_absent(),
    json::optional("textBefore", &PixiCanvasObjectEdit::text_before).null_when_absent(),
    json::optional("textAfter", &PixiCanvasObjectEdit::text_after).null_when_absent(),
    json::required("instruction", &PixiCanvasObjectEdit::instruction),
    json::defaulted(
        "objectProps", &PixiCanvasObjectEdit::object_props, json::Extra {}, json::collapsed<json::Extra>()))
                               .array_form();

// No key has a default here, so a request without edits still has to carry "objectEdits" as an
// empty list. The canvas sides are doubles while "sampleFrame" is an unsigned 32-bit integer.
const auto visual_edit_fields = json::record<PixiCanvasVisualEditRequest>("PixiCanvasVisualEditRequest",
    json::required("kind", &PixiCanvasVisualEditRequest::kind),
    json::required("selectionScope", &PixiCanvasVisualEditRequest::selection_scope),
    json::required("timelineClipId", &PixiCanvasVisualEditRequest::timeline_clip_id),
    json::required("canvas", &PixiCanvasVisualEditRequest::canvas),
    json::required("sampleFrame", &PixiCanvasVisualEditRequest::sample_frame),
    json::required("sceneId", &PixiCanvasVisualEditRequest::scene_id),
    json::required("sceneName", &PixiCanvasVisualEditRequest::scene_name),
    json::required("codePath", &PixiCanvasVisualEditRequest::code_path),
    json::required("expectedCodeHash", &PixiCanvasVisualEditRequest::expected_code_hash),
    json::required("summary", &PixiCanvasVisualEditRequest::summary),
    json::required("objectEdits", &PixiCanvasVisualEditRequest::object_edits))
                                    .array_form();

} // namespace

// The tables are local to this file, so these definitions have to stay here, below them.
JSON_DEFINE_RECORD(PixiCanvasEditRect, rect_fields)
JSON_DEFINE_RECORD(PixiCanvasEditPoint, point_fields)
JSON_DEFINE_RECORD(PixiCanvasEditSize, size_fields)
JSON_DEFINE_RECORD(PixiCanvasObjectEdit, object_fields)
JSON_DEFINE_RECORD(PixiCanvasVisualEditRequest, visual_edit_fields)

} // namespace model
