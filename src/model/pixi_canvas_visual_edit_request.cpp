#include "model/pixi_canvas_visual_edit_request.h"

#include "platform/json/record.h"

namespace model {

namespace {

using Rect = PixiCanvasEditRect;
using Point = PixiCanvasEditPoint;
using Size = PixiCanvasEditSize;
using O = PixiCanvasObjectEdit;
using V = PixiCanvasVisualEditRequest;

constexpr auto rect_fields
    = json::record<Rect>("PixiCanvasEditRect", json::required("x", &Rect::x), json::required("y", &Rect::y),
        json::required("width", &Rect::width), json::required("height", &Rect::height))
          .array_form();

constexpr auto point_fields = json::record<Point>(
    "PixiCanvasEditPoint", json::required("x", &Point::x), json::required("y", &Point::y))
                                  .array_form();

constexpr auto size_fields = json::record<Size>(
    "PixiCanvasEditSize", json::required("width", &Size::width), json::required("height", &Size::height))
                                 .array_form();

// "remove" is defaulted but sits between required values, so the array form always carries it;
// only "objectProps" may be cut off the end.
const auto object_fields = json::record<O>("PixiCanvasObjectEdit",
    json::required("selectedHandle", &O::selected_handle), json::required("selectedKind", &O::selected_kind),
    json::required("displayName", &O::display_name), json::defaulted("remove", &O::remove).omit_default(),
    json::required("boundsBefore", &O::bounds_before), json::required("boundsAfter", &O::bounds_after),
    json::optional("localPositionBefore", &O::local_position_before).null_when_absent(),
    json::optional("localPositionAfter", &O::local_position_after).null_when_absent(),
    json::optional("localScaleBefore", &O::local_scale_before).null_when_absent(),
    json::optional("localScaleAfter", &O::local_scale_after).null_when_absent(),
    json::optional("rotationBefore", &O::rotation_before).null_when_absent(),
    json::optional("rotationAfter", &O::rotation_after).null_when_absent(),
    json::optional("textBefore", &O::text_before).null_when_absent(),
    json::optional("textAfter", &O::text_after).null_when_absent(),
    json::required("instruction", &O::instruction),
    json::defaulted("objectProps", &O::object_props, json::Extra {}, json::collapsed<json::Extra>()))
                               .array_form();

const auto request_fields = json::record<V>("PixiCanvasVisualEditRequest", json::required("kind", &V::kind),
    json::required("selectionScope", &V::selection_scope),
    json::required("timelineClipId", &V::timeline_clip_id), json::required("canvas", &V::canvas),
    json::required("sampleFrame", &V::sample_frame), json::required("sceneId", &V::scene_id),
    json::required("sceneName", &V::scene_name), json::required("codePath", &V::code_path),
    json::required("expectedCodeHash", &V::expected_code_hash), json::required("summary", &V::summary),
    json::required("objectEdits", &V::object_edits))
                                .array_form();

} // namespace

JSON_DEFINE_RECORD(PixiCanvasEditRect, rect_fields)
JSON_DEFINE_RECORD(PixiCanvasEditPoint, point_fields)
JSON_DEFINE_RECORD(PixiCanvasEditSize, size_fields)
JSON_DEFINE_RECORD(PixiCanvasObjectEdit, object_fields)
JSON_DEFINE_RECORD(PixiCanvasVisualEditRequest, request_fields)

} // namespace model
