#pragma once

// Scene source from a writer model's reply. Models asked for one scene file answer in many shapes
// (the bare file, a fenced block after a sentence, a JSON object carrying the file, a file that
// exports its draw function); these turn any of them into the file the host validates, with the
// clip's duration stamped into its "const sceneDurationFrames" line. Pure and thread-safe.

#include "platform/json/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ai {

// The two words that mark a text as a scene file.
inline constexpr std::string_view scene_draw_function_marker = "drawPixiFrame";
inline constexpr std::string_view scene_duration_marker = "sceneDurationFrames";
// The start of the duration line every converted source begins with.
inline constexpr std::string_view scene_duration_declaration = "const sceneDurationFrames";

// The first string inside `value` that contains either marker, depth first: an array's elements in
// order; an object's "code", "source", "content", "javascript" and "text" members, then every member
// in the object's order. A view into `value`.
std::optional<std::string_view> scene_source_from_json(const json::Value& value);

// The scene source a reply carries, its duration line set to `duration_frames`. Never fails: a
// reply that is no scene comes back as text behind the duration line, for draft validation to
// refuse.
std::string source_from_model_output(std::string_view reply, uint32_t duration_frames);
// The same for a reply the caller gives up: a reply that is the scene file as it stands (a patched
// source) becomes the result without a copy.
std::string source_from_owned_model_output(std::string reply, uint32_t duration_frames);

// "const sceneDurationFrames = {n};".
std::string scene_duration_line(uint32_t duration_frames);

} // namespace ai
