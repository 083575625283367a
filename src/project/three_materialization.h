#pragma once

// Turning a 3D solver's result into the scene's stored motion document: the worker's request, the
// timing normaliser, the timeline tracks generated from the solver's keyframes, the finished
// document and the stamp that ties it to the code. They work on JSON values, since the motion
// document keeps members this core does not model; the scene-file entry points, which read the
// project records, check them and run the materializer, build on them.

#include "platform/json/value.h"
#include "platform/result.h"
#include "three_materializer/three_materializer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace project {

// What of the project's canvas a motion document takes over.
struct ThreeCanvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::optional<std::string> aspect_ratio;
};

// Sets "schema", "type", "dur" (frames, written as a floating-point number), "compositeLayer" and
// "canvas" of a solver's scene, in place. A "dur" of more than 0 and at most 30 that the solver
// changed reads as seconds and is multiplied by the frame rate, with a "timingNormalized" note in
// "metadata"; `sent_duration` is the "dur" the core sent to the solver, which stays a frame count
// when it comes back unchanged (a scene of 1 to 30 frames). Without it every such "dur" is seconds.
void normalize_three_solver_timing(
    json::Object& scene, const ThreeCanvas& canvas, uint32_t frame_rate, std::optional<double> sent_duration);

// One linear track per pair of object id and property that the keyframes animate, in order of
// first appearance, keyframes sorted by frame. `keyframes` is the solver result's "keyframes", or
// null when it has none (or they are not an array).
json::Array generated_three_timeline_tracks(const json::Value* keyframes);

// Puts generated tracks into the scene's "timeline" (created empty when absent): a track whose id
// is already there replaces it in place, so materializing again does not pile up copies; others
// are appended. Nothing happens without tracks. A "timeline" that is not an array fails with
// "The materialized Three timeline must be an array.".
Result<void> merge_generated_three_tracks(json::Object& scene, json::Array tracks);

// What the scene-file entry point knows when it materializes one scene.
struct ThreeMaterializationContext {
    std::string scene_id;
    // The code file's text exactly as stored (hashed as it is; the worker trims its own copy).
    std::string code;
    // The stored motion document before this materialization, or null when there is none.
    const json::Value* previous_document = nullptr;
    ThreeCanvas canvas;
    uint32_t frame_rate = 0;
};

// The worker's request: the code as stored, a copy of the motion document with "st" set to the
// scene's start frame, and a canvas object {"width", "height", "fps"}.
three_materializer::ThreeMaterializeRequest three_materialize_request(
    const ThreeMaterializationContext& context, uint32_t start_frame);

// The motion document to store for a worker's result: its scene with normalised timing and
// without "st", generated tracks merged into "timeline", the code descriptor pointed at
// "code/{id}.js" and the "engine" and "threeAgent" notes in "metadata". Errors: "Three materializer
// returned no declarative scene.", "The materialized Three timeline must be an array.", "The
// materialized Three sceneCode must be an object.", "The materialized Three metadata must be an
// object.".
Result<json::Value> materialized_three_document(
    const json::Value& result, const ThreeMaterializationContext& context);

// The stamp stored beside a materialized document: {"version", "codeHash", "sceneHash"}.
json::Value three_materialization_stamp(std::string_view code, const json::Value& document);

// Whether `stamp` still vouches for this code text and this stored document: an object with the
// current version, the code's hash and the document's hash. Any edit to either makes it false.
bool three_stamp_is_current(const json::Value* stamp, std::string_view code, const json::Value* document);

} // namespace project
