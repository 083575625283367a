#pragma once

// The canvas manipulations that a canvas edit carries out: the request with the rendered canvas
// size, the sample frame and the scene it concerns, and one entry per manipulated object with its
// bounds, local position, scale, rotation and text before and after.
//
// Each record reads from an object (other keys skipped) or from an array of its values in key
// order, expecting "struct <Name>"; each writes an object in the same order. Doubles are written
// with a fractional part (1920.0).

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {

struct PixiCanvasEditRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // All four required; the array form holds exactly four values.
    JSON_RECORD_MEMBERS(PixiCanvasEditRect);

    friend bool operator==(const PixiCanvasEditRect&, const PixiCanvasEditRect&) = default;
};

struct PixiCanvasEditPoint {
    double x = 0;
    double y = 0;

    JSON_RECORD_MEMBERS(PixiCanvasEditPoint);

    friend bool operator==(const PixiCanvasEditPoint&, const PixiCanvasEditPoint&) = default;
};

struct PixiCanvasEditSize {
    double width = 0;
    double height = 0;

    JSON_RECORD_MEMBERS(PixiCanvasEditSize);

    friend bool operator==(const PixiCanvasEditSize&, const PixiCanvasEditSize&) = default;
};

struct PixiCanvasObjectEdit {
    std::string selected_handle {};
    std::string selected_kind {};
    std::string display_name {};
    bool remove = false;
    PixiCanvasEditRect bounds_before {};
    PixiCanvasEditRect bounds_after {};
    std::optional<PixiCanvasEditPoint> local_position_before {};
    std::optional<PixiCanvasEditPoint> local_position_after {};
    std::optional<PixiCanvasEditPoint> local_scale_before {};
    std::optional<PixiCanvasEditPoint> local_scale_after {};
    std::optional<double> rotation_before {};
    std::optional<double> rotation_after {};
    std::optional<std::string> text_before {};
    std::optional<std::string> text_after {};
    std::string instruction {};
    // Ordered by the bytes of the keys, whatever order they arrived in.
    json::Extra object_props {};

    // Written with fifteen keys, "remove" (true) as a sixteenth after "displayName" only when it
    // is set; the eight optional values as null when absent; "objectProps" always ({} when empty).
    // Read: "remove" false and "objectProps" empty when missing. The array form holds sixteen
    // values, or fifteen without "objectProps"; "remove" is always its fourth.
    JSON_RECORD_MEMBERS(PixiCanvasObjectEdit);

    friend bool operator==(const PixiCanvasObjectEdit&, const PixiCanvasObjectEdit&) = default;
};

struct PixiCanvasVisualEditRequest {
    std::string kind {};
    std::string selection_scope {};
    std::string timeline_clip_id {};
    PixiCanvasEditSize canvas {};
    uint32_t sample_frame = 0;
    std::string scene_id {};
    std::string scene_name {};
    std::string code_path {};
    std::string expected_code_hash {};
    std::string summary {};
    std::vector<PixiCanvasObjectEdit> object_edits {};

    // All eleven keys required and always written; the array form holds exactly eleven values.
    JSON_RECORD_MEMBERS(PixiCanvasVisualEditRequest);

    friend bool operator==(const PixiCanvasVisualEditRequest&, const PixiCanvasVisualEditRequest&) = default;
};

} // namespace model
