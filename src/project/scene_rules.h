#pragma once

// The small rules every scene operation shares: ids and how one is made from a name, the three
// engines and their entry functions, the engine of a stored scene, the source of a new scene, the
// size and entry-contract checks of a source text, and a scene's length read back from its source.
//
// All routines are synchronous, keep no state and are safe from any thread. The checks return
// nothing or one English sentence that a command replies with unchanged; the others cannot fail.

#include "model/project_manifest.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/time.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace project {

inline constexpr std::string_view engine_canvas2d = "canvas2d";
inline constexpr std::string_view engine_pixi = "pixi";
inline constexpr std::string_view engine_threejs = "threejs";

// The shortest scene length and the longest, in frames.
inline constexpr uint32_t min_scene_duration_frames = 1;
inline constexpr uint32_t max_scene_duration_frames = 18'000;

using SceneIds = std::set<std::string, std::less<>>;

// A new scene id made from a display name that is not in `taken`: the ASCII letters and digits of
// the trimmed, lower-cased name, with one "-" for every run of other characters, at most 50 bytes,
// "scene" when nothing is left; then "-2", "-3", … up to "-9999" while taken. When all of those are
// taken, "scene-{milliseconds of `clock`}", not compared with `taken`.
std::string slugify(
    std::string_view name, const SceneIds& taken, const timeutil::Clock& clock = timeutil::system_clock());

// 1 to 64 bytes: a lower-case ASCII letter or digit, then lower-case ASCII letters, digits, "-", "_".
bool valid_scene_id(std::string_view id);

// Exactly "canvas2d", "pixi" or "threejs", byte for byte.
bool valid_scene_engine(std::string_view engine);

// "buildThreeScene" for "threejs", "drawAnimatedFrame" for "canvas2d", "drawPixiFrame" for any
// other text.
std::string_view entry_function_for_engine(std::string_view engine);

// The engine of a stored scene: the entry's "engine" when it is a valid name, else a valid name in
// the motion document's "sceneCode"."engine", else "pixi". An invalid name is passed over here;
// reporting it is validate_scene_ref's task. `motion_scene` is the scene metadata's "motionScene".
std::string_view scene_engine(const model::SceneRef& entry, const std::optional<json::Value>& motion_scene);

// The source text of a new scene of `engine` (any text but "threejs" and "canvas2d" gets the pixi
// source). The 2D sources start with "const sceneDurationFrames = {duration_frames};" and show
// the title as a JSON string literal; the Three source is fixed.
std::string default_scene_code(std::string_view title, uint32_t duration_frames, std::string_view engine);

// The byte limit of a source, chosen by what it contains: 96,000 with "drawAnimatedFrame",
// otherwise 128,000 with "drawPixiFrame", otherwise 32,000.
std::size_t scene_code_byte_limit(std::string_view source);

// The byte limit, then emptiness (blank counts as empty).
Result<void> validate_code(std::string_view source);
// The byte limit alone, with validate_code's text.
Result<void> validate_code_size(std::string_view source);

// validate_code, then the entry contract of the scene's engine (scene_engine): "pixi" and
// "canvas2d" sources must name their entry function somewhere; a "threejs" source must contain
// "=>" or, trimmed, begin with "async function" or "function".
Result<void> validate_scene_code_contract(
    std::string_view source, const model::SceneRef& entry, const std::optional<json::Value>& motion_scene);

// The number after the first "const sceneDurationFrames =" when it is 1 to 18,000; nothing when
// that first declaration does not give one (later ones are not tried).
std::optional<uint32_t> scene_duration_from_code(std::string_view source);

} // namespace project
