#pragma once

// Turning a 3D solver's result into the scene's stored motion document: the timing normaliser and
// the timeline tracks generated from the solver's keyframes. They work on JSON values, since the
// motion document keeps members this core does not model; the scene-file entry points that read
// the project records and run the materializer build on them.

#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>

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

} // namespace project
