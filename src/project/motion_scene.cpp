/*
 * Builds, checks and rewrites the JSON motion document kept in a scene's metadata. A new scene
 * starts from default_motion_scene; synchronize_motion_scene brings a document in line with its
 * project entry, building the default first when there is none. validate_metadata checks the
 * fields around the document and hands on to validate_motion_scene, which settles common members,
 * duration and canvas before branching on the engine to the Three or Pixi rules. That order
 * matters, as later checks rely on what earlier ones proved. The state lives in the caller's
 * metadata, which synchronisation alone modifies.
 */
#include "project/motion_scene.h"

#include "platform/text/text.h"
#include "project/asset_refs.h"
#include "project/files.h"
#include "project/scene_rules.h"
#include "project/three_limits.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <numbers>
#include <optional>
#include <span>

namespace project {

namespace {

using text::quote_debug;

// validate_metadata accepts both tags alike. They belong to the metadata record; the motion
// document inside it carries a separate schema tag, checked per engine.
constexpr std::string_view scene_metadata_schema_v1 = "kestrovan.scene.v1";
constexpr std::string_view scene_metadata_schema_v2 = "kestrovan.scene.v2";

// A member of another kind reads the same as a missing one, so the caller decides whether null is
// an error or a default. The pointer refers into the object and must not be kept past a change to
// it.
const std::string* string_member(const json::Object& object, std::string_view key)
{
    const json::Value* member = object.find(key);
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// Any engine text other than the Pixi one, 3D included, gets the general version.
std::string_view scene_code_version(std::string_view engine)
{
    return engine == engine_pixi ? "pixi-scene-code-v1" : "scene-code-v1";
}

// Taking json::Value rather than double lets each axis keep its own number kind: xyz(4, 5, 6)
// stays integral, while xyz(0.25, 0.35, 0) holds two doubles and an integer.
json::Value xyz(json::Value x, json::Value y, json::Value z)
{
    return json::Object {{"x", std::move(x)}, {"y", std::move(y)}, {"z", std::move(z)}};
}

// ---- The default document -----------------------------------------------------------------------

// The integers of the default 3D scene are written as integers and the fractions as doubles, so
// each literal below keeps the kind the file shows.
json::Value default_three_camera()
{
    // Six units out on z and aimed at the origin, where default_three_objects puts the box. The
    // position must keep three numeric axes, or check_three_document refuses the document.
    return json::Object {
        {"type", "perspective"},
        {"position", xyz(0, 0, 6)},
        {"target", xyz(0, 0, 0)},
        {"fov", 45},
        {"near", 0.1},
        {"far", 1000},
    };
}

json::Value default_three_lights()
{
    return json::Array {
        json::Object {{"id", "ambient"}, {"type", "ambient"}, {"color", "#ffffff"}, {"intensity", 1.2}},
        json::Object {{"id", "key"}, {"type", "directional"}, {"color", "#ffffff"}, {"intensity", 2},
            {"position", xyz(4, 5, 6)}},
    };
}

// Radians, about 14 and 20 degrees. The box's resting transform and the first keyframe share both
// values, so the animation starts in the pose the object already has; changing one place alone
// would make it jump at frame 0.
constexpr double subject_tilt_x = 0.25;
constexpr double subject_turn_y = 0.35;

json::Value default_three_objects()
{
    // The id "subject" is what the default timeline targets, so the two must be renamed together.
    return json::Array {json::Object {
        {"id", "subject"},
        {"kind", "primitive"},
        {"geometry", json::Object {{"kind", "box"}, {"width", 2}, {"height", 2}, {"depth", 2}}},
        {"material",
            json::Object {
                {"kind", "standard"}, {"color", "#38bdf8"}, {"roughness", 0.35}, {"metalness", 0.15}}},
        {"transform",
            json::Object {{"position", xyz(0, 0, 0)}, {"rotation", xyz(subject_tilt_x, subject_turn_y, 0)}}},
    }};
}

// One full turn of the subject about its y axis, ending on the scene's last frame.
json::Value default_three_timeline(uint32_t duration_frames)
{
    // Frames count from 0, so a 90-frame scene ends on frame 89. The test for 0 keeps the unsigned
    // subtraction from wrapping to 4294967295; lengths 0 and 1 both put the two keyframes on frame
    // 0.
    const uint32_t last_frame = duration_frames == 0 ? 0 : duration_frames - 1;
    // A whole turn is added to the start angle: going linearly from 0.35 to about 6.633, the box
    // revolves once and ends in the pose it began with. Equal end values would leave it still.
    const double turned_y = subject_turn_y + 2 * std::numbers::pi;
    return json::Array {json::Object {
        {"id", "subject-turn"},
        {"target", "subject"},
        {"property", "rotation"},
        {"keyframes",
            json::Array {
                json::Object {{"frame", 0}, {"value", xyz(subject_tilt_x, subject_turn_y, 0)}},
                json::Object {{"frame", last_frame}, {"value", xyz(subject_tilt_x, turned_y, 0)}},
            }},
        {"interpolation", "linear"},
    }};
}

// The name becomes "content", so a blank name yields a document that validate_motion_scene
// refuses. "st" is written here but removed again by synchronize_motion_scene.
json::Object common_members(
    std::string_view schema, std::string_view type, std::string_view name, uint32_t duration_frames)
{
    return json::Object {
        {"schema", schema},
        {"type", type},
        {"content", name},
        {"st", 0},
        {"dur", duration_frames},
        {"layer", "scene"},
    };
}

// ---- Validation ---------------------------------------------------------------------------------

Result<void> check_duration(const json::Object& document, const model::SceneRef& scene_ref)
{
    const json::Value* dur = document.find("dur");
    // A missing or non-numeric dur becomes NaN, so the isfinite test below refuses it together
    // with infinities.
    const double value
        = dur && dur->is_number() ? dur->to_double() : std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(value) || value <= 0)
        return fail(fmt::format("Scene {} motion payload requires a positive dur.", scene_ref.id));
    // Halves round away from zero, so 89.5 still names a 90-frame scene.
    const double frames
        = std::min(std::round(value), static_cast<double>(std::numeric_limits<uint32_t>::max()));
    // The cap above comes before this cast because converting a double beyond the range of
    // uint32_t is undefined. A dur of 0.4 passes the sign test but rounds to 0, so it fails here
    // for a scene of one frame or more.
    if (static_cast<uint32_t>(frames) != scene_ref.duration_frames)
        return fail(fmt::format("Scene {} motion dur must match its {}-frame timeline duration.",
            scene_ref.id, scene_ref.duration_frames));
    return {};
}

// Accepts null so that the result of a find can be passed straight in. Members besides x, y and z
// are ignored.
bool numeric_xyz(const json::Value* value)
{
    if (!value || !value->is_object()) return false;
    for (const std::string_view axis : {"x", "y", "z"}) {
        const json::Value* member = value->find(axis);
        if (!member || !member->is_number()) return false;
    }
    return true;
}

Result<void> check_three_document(const json::Object& document, std::string_view id)
{
    // Both members are dereferenced without a null test. The loop in validate_motion_scene has
    // already refused a document where either is missing or not a string, so it must run before
    // this function.
    if (*string_member(document, "schema") != three_motion_schema
        || *string_member(document, "type") != three_motion_type)
        return fail(fmt::format("Scene {} Three.js engine requires schema {} and type \"three_scene\".", id,
            quote_debug(three_motion_schema)));

    // The cloud composites 3D under the 2D layers only; a document that says nothing means that.
    if (const std::string* layer = string_member(document, "compositeLayer")) {
        // Tested ahead of the general refusal so that this layer gets its own sentence; otherwise
        // "foreground" would be answered with advice to use underlay or foreground.
        if (*layer == "foreground")
            return fail(fmt::format(
                "Scene {} requests Three.js foreground compositing, which is not supported by the cloud V1 "
                "contract.",
                id));
        if (*layer != "underlay")
            return fail(fmt::format("Scene {} Three compositeLayer must be underlay or foreground.", id));
    }

    const json::Value* camera = document.find("camera");
    if (!camera || !camera->is_object() || !numeric_xyz(camera->find("position")))
        return fail(fmt::format("Scene {} Three.js motion payload requires a numeric camera.position.", id));

    const json::Value* objects = document.find("objects");
    if (!objects || !objects->is_array())
        return fail(fmt::format("Scene {} Three.js motion payload requires objects[].", id));
    return validate_three_objects(objects->as_array(), document, id);
}

// Needs the same proven schema and type as the Three check. The message quotes the engine because
// validate_motion_scene sends every engine but threejs here.
Result<void> check_pixi_document(const json::Object& document, std::string_view id, std::string_view engine)
{
    if (*string_member(document, "schema") != pixi_motion_schema
        || *string_member(document, "type") != pixi_motion_type)
        return fail(fmt::format("Scene {} engine {} requires schema {} and type \"pixi_scene\".", id,
            quote_debug(engine), quote_debug(pixi_motion_schema)));

    // The 2D description lives in the scene's code; a stored node list would be a second truth.
    const json::Value* nodes = document.find("nodes");
    if (!nodes || !nodes->is_array() || !nodes->as_array().empty())
        return fail(fmt::format("Scene {} Pixi motion nodes must be an empty array.", id));

    // Just the presence of an object is required; what it contains is not examined.
    const json::Value* intent = document.find("intent");
    if (!intent || !intent->is_object())
        return fail(fmt::format("Scene {} Pixi motion payload requires intent.", id));
    return {};
}

// The binding is optional here: a document without a sceneCode object passes, as does one whose
// engine or entryFunction is absent. What is refused is a string that contradicts the scene's
// engine. synchronize_motion_scene fills in and corrects these members.
Result<void> check_scene_code(const json::Object& document, std::string_view id, std::string_view engine)
{
    const json::Value* scene_code = document.find("sceneCode");
    if (!scene_code || !scene_code->is_object()) return {};
    const json::Object& code = scene_code->as_object();
    if (const std::string* found = string_member(code, "engine"); found && *found != engine)
        return fail(fmt::format("Scene {} motion sceneCode engine {} does not match {}.", id,
            quote_debug(*found), quote_debug(engine)));
    const std::string_view entry = entry_function_for_engine(engine);
    if (const std::string* found = string_member(code, "entryFunction"); found && *found != entry)
        return fail(
            fmt::format("Scene {} motion sceneCode must use entry function {}.", id, quote_debug(entry)));
    return {};
}

} // namespace

Result<json::Value> default_motion_scene(std::string_view scene_id, std::string_view name,
    uint32_t duration_frames, std::string_view engine, std::string_view code_path,
    const std::vector<std::string>& asset_paths, const std::vector<std::string>& asset_handles)
{
    // Built ahead of either document because this step can fail. The empty third argument stands
    // for no existing refs, as the document is new.
    json::Array refs = TRY(asset_refs(asset_paths, asset_handles, {}));
    json::Object descriptor {
        {"version", scene_code_version(engine)},
        {"sceneId", scene_id},
        {"codePath", code_path},
        {"engine", engine},
        {"entryFunction", entry_function_for_engine(engine)},
        {"assetRefs", std::move(refs)},
        {"source", "user"},
    };

    if (engine == engine_threejs) {
        json::Object document = common_members(three_motion_schema, three_motion_type, name, duration_frames);
        document.set("compositeLayer", "underlay");
        document.set("camera", default_three_camera());
        document.set("lights", default_three_lights());
        document.set("objects", default_three_objects());
        document.set("timeline", default_three_timeline(duration_frames));
        document.set("sceneCode", std::move(descriptor));
        return json::Value(std::move(document));
    }

    // Every engine text other than threejs ends up here, and the descriptor still records it as
    // given. A canvas scene thus has a Pixi document whose sceneCode names the canvas engine.
    json::Object document = common_members(pixi_motion_schema, pixi_motion_type, name, duration_frames);
    document.set("intent",
        json::Object {{"subject", name}, {"format", "custom"}, {"style", "clean"}, {"density", "balanced"},
            {"energy", "medium"}});
    document.set("nodes", json::Array {});
    document.set("sceneCode", std::move(descriptor));
    return json::Value(std::move(document));
}

// The entry is the authority on identity: the ids must be equal. The metadata name is checked for
// form alone and is not compared with scene_ref.name.
Result<void> validate_metadata(const model::SceneMetadata& metadata, const model::SceneRef& scene_ref,
    const model::CanvasSpec& canvas, uint32_t fps)
{
    if (metadata.schema != scene_metadata_schema_v1 && metadata.schema != scene_metadata_schema_v2)
        return fail(fmt::format("Scene {} has an unsupported metadata schema.", scene_ref.id));
    if (metadata.id != scene_ref.id)
        return fail(
            fmt::format("Scene metadata id {} does not match timeline id {}.", metadata.id, scene_ref.id));
    TRY(validate_name(metadata.name, "Scene metadata name"));
    // Counted as stored: trailing white space is part of what the scene asks the writer for.
    if (text::scalar_count(metadata.vibe) > max_scene_vibe_characters)
        return fail(fmt::format("Scene {} vibe is longer than 1,000 characters.", scene_ref.id));
    TRY(validate_asset_paths(std::nullopt, metadata.asset_paths));
    return validate_motion_scene(metadata, scene_ref, canvas, fps);
}

Result<void> validate_motion_scene(const model::SceneMetadata& metadata, const model::SceneRef& scene_ref,
    const model::CanvasSpec& canvas, uint32_t fps)
{
    const std::string& id = scene_ref.id;
    if (!metadata.motion_scene) {
        // Only the entry's own word counts here: a 3D scene cannot render without its document.
        if (scene_ref.engine && *scene_ref.engine == engine_threejs)
            return fail(fmt::format(
                "Scene {} Three.js engine requires a {} motionScene payload.", id, three_motion_schema));
        return {};
    }
    if (!metadata.motion_scene->is_object())
        return fail(fmt::format("Scene {} motionScene must be an object.", id));
    const json::Object& document = metadata.motion_scene->as_object();

    for (const std::string_view member : {"schema", "type", "content"}) {
        const std::string* value = string_member(document, member);
        if (!value || text::is_blank(*value))
            return fail(fmt::format("Scene {} motion payload requires a non-empty {}.", id, member));
    }
    TRY(check_duration(document, scene_ref));
    TRY(validate_motion_canvas(document, scene_ref, canvas, fps));

    const std::string_view engine = scene_engine(scene_ref, metadata.motion_scene);
    if (engine == engine_threejs)
        TRY(check_three_document(document, id));
    else
        TRY(check_pixi_document(document, id, engine));
    TRY(check_scene_code(document, id, engine));
    return validate_motion_asset_handles(metadata, id);
}

Result<void> validate_motion_canvas(const json::Object& document, const model::SceneRef& scene_ref,
    const model::CanvasSpec& canvas, uint32_t fps)
{
    const json::Value* motion_canvas = document.find("canvas");
    if (!motion_canvas) return {};
    if (!motion_canvas->is_object())
        return fail(fmt::format("Scene {} motion canvas must be an object.", scene_ref.id));

    // Both sides are compared as doubles, so 1920 and 1920.0 match while 1920.5 does not. A
    // missing or non-numeric member counts as unequal, which makes width and height mandatory once
    // a canvas is present.
    const auto equals = [&](std::string_view key, double expected) {
        const json::Value* member = motion_canvas->find(key);
        return member && member->is_number() && member->to_double() == expected;
    };
    if (!equals("width", canvas.width) || !equals("height", canvas.height))
        return fail(fmt::format("Scene {} motion canvas must match the project {}x{} canvas.", scene_ref.id,
            canvas.width, canvas.height));
    // Looser than the size: an fps that is absent or not a number passes. The aspect ratio is not
    // compared at all.
    const json::Value* motion_fps = motion_canvas->find("fps");
    if (motion_fps && motion_fps->is_number() && !equals("fps", fps))
        return fail(fmt::format("Scene {} motion canvas FPS must match project FPS {}.", scene_ref.id, fps));
    return {};
}

Result<void> synchronize_motion_scene(model::SceneMetadata& metadata, const model::SceneRef& scene_ref,
    const model::CanvasSpec& canvas, uint32_t fps)
{
    // Chosen before the default is built, because default_motion_scene needs the engine to pick
    // the kind of document.
    const std::string_view engine = scene_engine(scene_ref, metadata.motion_scene);
    if (!metadata.motion_scene)
        metadata.motion_scene
            = TRY(default_motion_scene(scene_ref.id, scene_ref.name, scene_ref.duration_frames, engine,
                scene_ref.code_path, metadata.asset_paths, metadata.asset_handles));
    if (!metadata.motion_scene->is_object())
        return fail(fmt::format("Scene {} motionScene must be an object.", scene_ref.id));
    json::Object& document = metadata.motion_scene->as_object();

    // "schema" and "type" are left as found. A document lacking them can succeed here and still be
    // refused by validate_motion_scene, so synchronising does not replace validating.
    document.set("content", scene_ref.name);
    document.swap_remove("st");
    document.set("dur", scene_ref.duration_frames);
    // Replaces the canvas whole, dropping unknown members inside an old one, whereas sceneCode
    // below is edited member by member and keeps them. A project without a ratio stores an
    // explicit null.
    document.set("canvas",
        json::Object {
            {"width", canvas.width},
            {"height", canvas.height},
            {"fps", fps},
            {"aspectRatio", canvas.aspect_ratio ? json::Value(*canvas.aspect_ratio) : json::Value(nullptr)},
        });

    // A missing binding is created, but one of the wrong kind is refused rather than overwritten.
    // By then content, dur and canvas have already changed in the caller's metadata.
    json::Value* scene_code = document.find("sceneCode");
    if (!scene_code)
        scene_code = &document.set("sceneCode", json::Object {});
    else if (!scene_code->is_object())
        return fail(fmt::format("Scene {} motion sceneCode must be an object.", scene_ref.id));
    // Refers into the document, so no member of the document itself is added or removed until the
    // last use of this reference.
    json::Object& code = scene_code->as_object();
    code.set("version", scene_code_version(engine));
    code.set("sceneId", scene_ref.id);
    code.set("codePath", scene_ref.code_path);
    code.set("engine", engine);
    code.set("entryFunction", entry_function_for_engine(engine));

    // The span views the old array in place. asset_refs must therefore return its new array before
    // the set below replaces the one being viewed.
    const json::Value* existing = code.find("assetRefs");
    const std::span<const json::Value> current
        = existing && existing->is_array() ? std::span(existing->as_array()) : std::span<const json::Value>();
    json::Array refs = TRY(asset_refs(metadata.asset_paths, metadata.asset_handles, current));
    code.set("assetRefs", std::move(refs));
    // Inline code is a transfer form only; the code file is the one source of truth on disk.
    code.swap_remove("code");

    // Other keys inside survive, and a "metadata" that is not an object is left alone.
    if (json::Value* extra = document.find("metadata"); extra && extra->is_object()) {
        // These belong to the metadata file itself; a copy inside the document would go stale.
        for (const std::string_view key : {"vibe", "assetPaths", "createdAt", "updatedAt"})
            extra->as_object().swap_remove(key);
    }
    return {};
}

} // namespace project
