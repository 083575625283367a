#pragma once

// The bounds of a 3D scene's motion document that the cloud renderer accepts: how many objects,
// vertices, particles and physics bodies it holds, how many timeline tracks it animates, which
// property each track may drive and with which keyframe values, and how many simulation steps it
// asks for. Motion-document validation applies them to every "three_scene" document.
//
// Pure functions of their input: no state, no lock, safe from any thread. Checks return nothing or
// the one sentence that names the first broken bound.

#include "platform/json/value.h"
#include "platform/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace project {

inline constexpr std::size_t max_three_objects = 500;
inline constexpr double max_three_vertices = 250'000;
inline constexpr double max_three_particles = 150'000;
inline constexpr std::size_t max_three_physics_bodies = 200;
inline constexpr std::size_t max_three_tracks = 1'000;
// Not a bound of the cloud renderer: a keyframe on every frame of the longest scene (18,000
// frames) is far below it, and without one a received document could hold any number.
inline constexpr std::size_t max_three_keyframes_per_track = 100'000;
inline constexpr double max_three_simulation_steps = 3'600;

// Borrowed pointers into the objects array they were collected from.
using ThreeObjectList = std::vector<const json::Value*>;

// Appends every element of `objects` to `out`, the children of a "group" right after their group,
// depth first in array order. Fails when an element is not an object or a group's "children" is
// present but not an array; `out` then holds what was collected before the fault.
Result<void> collect_three_objects(
    const json::Array& objects, ThreeObjectList& out, std::string_view scene_id);

// Every bound, in this order: collecting, the object count, each object's id, kind and kind-specific
// members, the vertex, particle and physics-body sums, the timeline tracks, the simulation steps.
// `objects` is the document's "objects" array; `document` supplies "camera", "lights", "timeline"
// and "metadata".
Result<void> validate_three_objects(
    const json::Array& objects, const json::Object& document, std::string_view scene_id);

// A finite JSON number, or a text that, trimmed of white space, reads as a finite decimal number
// ("2", " -1.5 ", "1e3", ".5"); its value, or nothing.
std::optional<double> timeline_number(const json::Value& value);
bool finite_timeline_number(const json::Value& value);

// An object whose "x", "y" and "z" are timeline numbers.
bool timeline_vector(const json::Value& value);

// What a timeline track drives.
enum class ThreeTarget { Camera, Object, Light };

// The canonical name of a track property for its kind of target ("camera.lookAt" on the camera is
// "target", "color" on an object is "material.color", "intensity" on a light is
// "light.intensity"), or nothing when the target has no such property. `property` is trimmed.
std::optional<std::string> canonical_three_property(ThreeTarget target, std::string_view property);

// Whether a keyframe value may drive a canonical property: a timeline number, a timeline vector, a
// boolean or a colour (a non-blank text, or an object whose "fallback" is one), by the property.
bool three_value_compatible(std::string_view canonical_property, const json::Value& value);

} // namespace project
