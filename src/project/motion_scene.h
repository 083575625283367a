#pragma once

// A scene's motion document: the declarative description under "motionScene" in
// "scenes/<id>.json", beside the scene's code. Pixi and canvas scenes carry a Pixi document, 3D
// scenes a Three document; both bind themselves to the scene's code through "sceneCode".
//
// Here: the document a new scene starts with, the check of a scene's metadata against its entry
// in "project.json" (motion document included), and the synchronisation that rewrites the members
// the system owns. The document stays a JSON value, so members this program does not know survive;
// setting a member keeps its place, a new member goes last, a removed member's slot takes the last
// member.
//
// All routines are synchronous, touch no file, keep no state and are safe from any thread. Errors
// are the one sentence a command replies with unchanged.

#include "model/project_manifest.h"
#include "model/scene_metadata.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace project {

inline constexpr std::string_view pixi_motion_schema = "kestrovan.pixi-motion.v1";
inline constexpr std::string_view pixi_motion_type = "pixi_scene";
inline constexpr std::string_view three_motion_schema = "kestrovan.three-motion.v1";
inline constexpr std::string_view three_motion_type = "three_scene";

// The longest scene vibe, in Unicode scalar values.
inline constexpr std::size_t max_scene_vibe_characters = 1'000;

// The first document of a scene: a Three document when `engine` is exactly "threejs" (a camera,
// two lights, one box turning once about its y axis over the scene), else a Pixi document with no
// nodes. Its "sceneCode" names the scene's code file, engine, entry function and one "assetRefs"
// entry per asset path. Fails only when the two asset lists differ in length.
Result<json::Value> default_motion_scene(std::string_view scene_id, std::string_view name,
    uint32_t duration_frames, std::string_view engine, std::string_view code_path,
    const std::vector<std::string>& asset_paths, const std::vector<std::string>& asset_handles);

// The metadata file against its scene list entry, first failure wins: schema tag, id, name, vibe
// length, asset paths (their form only; no file is looked at), then validate_motion_scene.
Result<void> validate_metadata(const model::SceneMetadata& metadata, const model::SceneRef& scene_ref,
    const model::CanvasSpec& canvas, uint32_t fps);

// The motion document against its scene: present when the entry says "threejs"; the common
// members, duration and canvas; the engine's schema and shape (for 3D, the cloud limits of
// three_limits.h); the code binding; every asset it references attached to the scene.
Result<void> validate_motion_scene(const model::SceneMetadata& metadata, const model::SceneRef& scene_ref,
    const model::CanvasSpec& canvas, uint32_t fps);

// The document's optional "canvas" against the project canvas and frame rate.
Result<void> validate_motion_canvas(const json::Object& document, const model::SceneRef& scene_ref,
    const model::CanvasSpec& canvas, uint32_t fps);

// Rewrites the system's members of the metadata's document from the entry, the asset lists and
// the project canvas and frame rate; a missing document becomes the default one first. Edits are
// made in place step by step: on failure the document keeps the edits made before it, so callers
// write the metadata only after success.
Result<void> synchronize_motion_scene(model::SceneMetadata& metadata, const model::SceneRef& scene_ref,
    const model::CanvasSpec& canvas, uint32_t fps);

} // namespace project
