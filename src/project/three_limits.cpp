/*
 * Checks a scene's objects and timeline against fixed limits and stops at the first failure.
 * validate_three_objects drives it: collect_three_objects flattens nested groups into one list,
 * check_object walks that list while filling a shared id set and the running Sums, and the id set
 * then moves into check_timeline, where track targets are looked up. For a track,
 * canonical_three_property first settles the property's name, and three_value_compatible then
 * judges the keyframe values by that name. Ids are kept as string views and objects as pointers
 * into the caller's JSON, which must therefore stay alive and unchanged during the call.
 */
#include "project/three_limits.h"

#include "platform/text/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <set>
#include <system_error>

namespace project {

namespace {

using text::quote_debug;

using IdSet = std::set<std::string_view, std::less<>>;

// Compares the byte itself, so the answer does not depend on the locale, and a byte of a
// multi-byte character is simply not a digit.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Leaves the text untouched when the prefix is missing, so a caller can try several prefixes in a
// row without looking at the results. A prefix comes off once per call: "mesh.mesh.color" becomes
// "mesh.color".
bool strip_prefix(std::string_view& text, std::string_view prefix)
{
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// The comparison is exact and case-sensitive: "Fov" does not match "fov".
template<std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names)
{
    return std::find(names.begin(), names.end(), text) != names.end();
}

// A decimal number as people write it: an optional sign, digits with an optional point (at least
// one digit on either side), an optional exponent. Nothing else, so "0x10", "1_000" and "1,5" are
// not numbers whatever the locale says. Infinities and NaN are never finite, so they are left out.
std::optional<double> parse_decimal(std::string_view text)
{
    std::size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    // The sign is stepped over here and applied at the end, because std::from_chars does not
    // accept a leading plus.
    const std::size_t mantissa_begin = at;

    // The zero count grows only while every digit so far was a zero, so "00120" gives five digits
    // and two leading zeros. The difference is the number of significant integer digits, needed
    // below if the value is out of range.
    std::size_t integer_digits = 0;
    std::size_t leading_zeros = 0;
    while (at < text.size() && is_digit(text[at])) {
        if (text[at] == '0' && leading_zeros == integer_digits) ++leading_zeros;
        ++integer_digits;
        ++at;
    }
    // Counted in the same way after the point: "0.005" has three fraction digits, two of them
    // leading zeros, which puts its first significant digit at the third decimal place.
    std::size_t fraction_digits = 0;
    std::size_t fraction_zeros = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_digit(text[at])) {
            if (text[at] == '0' && fraction_zeros == fraction_digits) ++fraction_zeros;
            ++fraction_digits;
            ++at;
        }
    }
    // Stops ".", a lone sign and words such as "inf" or "nan", which std::from_chars would
    // otherwise read as values. A second sign, as in "+-5", ends here too.
    if (integer_digits == 0 && fraction_digits == 0) return std::nullopt;

    long long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool exponent_negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) exponent_negative = text[at++] == '-';
        const std::size_t exponent_begin = at;
        while (at < text.size() && is_digit(text[at])) {
            // Saturates far beyond any double's range; only the sign of the magnitude matters then.
            exponent = std::min<long long>(exponent * 10 + (text[at] - '0'), 1'000'000'000);
            ++at;
        }
        // An exponent mark needs digits after it. Without this test "1e" would reach
        // std::from_chars, which reads the "1" and leaves the rest.
        if (at == exponent_begin) return std::nullopt;
        if (exponent_negative) exponent = -exponent;
    }
    if (at != text.size()) return std::nullopt;

    double value = 0;
    const std::string_view digits = text.substr(mantissa_begin);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Out of range means overflow (not finite) or underflow (a finite zero): the decimal
        // magnitude of the first significant digit tells them apart.
        const bool all_zero = leading_zeros == integer_digits && fraction_zeros == fraction_digits;
        // Zero digits have no magnitude to compare, so the result is zero whatever the exponent
        // says, as in "0e999999". The sign is kept.
        if (all_zero) return negative ? -0.0 : 0.0;
        // The power of ten of the first significant digit. "12e400" gives 2 - 0 - 1 + 400 = 401,
        // an overflow, so there is no number; "0.005e-400" gives -2 - 1 - 400 = -403, an
        // underflow, so the result is zero. An out-of-range double lies hundreds of powers away
        // from 0, so the sign alone decides.
        const long long magnitude = integer_digits > leading_zeros
            ? static_cast<long long>(integer_digits - leading_zeros) - 1 + exponent
            : -static_cast<long long>(fraction_zeros) - 1 + exponent;
        if (magnitude > 0) return std::nullopt;
        return negative ? -0.0 : 0.0;
    }
    // The scan above has already accepted the whole text, so the parser must also end exactly at
    // its last character; a shorter read would mean the two disagree on what a number is.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

// A JSON number that is finite and at least zero (never a text).
std::optional<double> non_negative_number(const json::Value* value)
{
    if (!value || !value->is_number()) return std::nullopt;
    const double number = value->to_double();
    if (!std::isfinite(number) || number < 0) return std::nullopt;
    return number;
}

// A missing member and one that is not a text both give null, so callers report them alike. The
// pointer borrows from the object and lasts no longer than it does.
const std::string* string_member(const json::Value& object, std::string_view key)
{
    const json::Value* member = object.find(key);
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// An object whose kind is missing or not a text counts as no group here: it is collected without
// its children, and check_object refuses it later.
bool is_group(const json::Value& object)
{
    const std::string* kind = string_member(object, "kind");
    return kind && *kind == "group";
}

// A colour keyframe: a non-blank text, or an object carrying one as its "fallback".
bool colour_value(const json::Value& value)
{
    if (value.is_string()) return !text::is_blank(value.as_string());
    if (!value.is_object()) return false;
    const std::string* fallback = string_member(value, "fallback");
    return fallback && !text::is_blank(*fallback);
}

// Vertices and particles are doubles because they add up JSON numbers, which may be fractions or
// very large. A sum that grew to infinity would still compare as above its limit.
struct Sums {
    double vertices = 0;
    double particles = 0;
    std::size_t physics_bodies = 0;
};

// The vertex count is optional: when it is missing, negative or a text, nothing is added and
// nothing fails. The particle count in check_object is stricter and must be present.
void add_vertex_count(const json::Value* holder, Sums& sums)
{
    if (!holder || !holder->is_object()) return;
    if (const auto count = non_negative_number(holder->find("vertexCount"))) sums.vertices += *count;
}

// The index is the position in the flattened list, not in the object's own array: after a group at
// 0 with two children, the next top-level object is 3. Errors name an object by this index until
// its id is known to be usable.
Result<void> check_object(
    const json::Value& object, std::size_t index, IdSet& ids, Sums& sums, std::string_view scene)
{
    const std::string* id = string_member(object, "id");
    if (!id || id->empty())
        return fail(fmt::format("Scene {} Three object {} requires a non-empty id.", scene, index));
    // The insertion is also the duplicate test. The set spans the whole tree, so a child may not
    // reuse the id of an object in another group.
    if (!ids.insert(*id).second)
        return fail(
            fmt::format("Scene {} Three object id {} appears more than once.", scene, quote_debug(*id)));
    const std::string* kind = string_member(object, "kind");
    if (!kind || kind->empty())
        return fail(fmt::format("Scene {} Three object {} requires a kind.", scene, quote_debug(*id)));

    if (*kind == "primitive" || *kind == "mesh") {
        const json::Value* geometry = object.find("geometry");
        if (!geometry || !geometry->is_object())
            return fail(fmt::format(
                "Scene {} Three {} object {} requires geometry.", scene, *kind, quote_debug(*id)));
        add_vertex_count(geometry, sums);
    } else if (*kind == "particles") {
        const auto count = non_negative_number(object.find("particleCount"));
        if (!count)
            return fail(fmt::format("Scene {} particle object {} requires a non-negative particleCount.",
                scene, quote_debug(*id)));
        sums.particles += *count;
    } else if (*kind == "gltf") {
        if (!string_member(object, "url"))
            return fail(
                fmt::format("Scene {} Three GLTF object {} requires a URL.", scene, quote_debug(*id)));
        add_vertex_count(object.find("mesh"), sums);
    } else if (*kind == "ready_player_me_avatar") {
        const json::Value* avatar = object.find("avatar");
        if (!avatar || !avatar->is_object() || !string_member(*avatar, "url"))
            return fail(fmt::format(
                "Scene {} Ready Player Me object {} requires avatar.url.", scene, quote_debug(*id)));
    } else if (*kind != "group") {
        // A group needs nothing beyond its id and kind. Any kind without a branch above ends here,
        // so supporting a new one means adding a branch with its required members and its share of
        // the sums.
        return fail(fmt::format("Scene {} Three object {} uses unsupported kind {}.", scene, quote_debug(*id),
            quote_debug(*kind)));
    }
    // The presence of the member is what counts, whatever it holds, and it counts for groups as
    // well.
    if (object.find("physics")) ++sums.physics_bodies;
    return {};
}

// What a track may name as its target.
struct Targets {
    const std::string* camera_id = nullptr;
    IdSet objects;
    IdSet lights;

    // The order settles clashes: the word "camera" means the camera even when an object has that
    // id, and an object wins over a light with the same id. The kind returned decides which
    // properties the track may drive.
    std::optional<ThreeTarget> resolve(std::string_view target) const
    {
        if (target == "camera" || (camera_id && target == *camera_id)) return ThreeTarget::Camera;
        if (objects.contains(target)) return ThreeTarget::Object;
        if (lights.contains(target)) return ThreeTarget::Light;
        return std::nullopt;
    }
};

// Lights without a text id are skipped rather than refused, so a track just cannot name them. The
// camera id and light ids point into the document, and the object ids into the objects array.
Targets timeline_targets(const json::Object& document, IdSet object_ids)
{
    Targets targets;
    targets.objects = std::move(object_ids);
    if (const json::Value* camera = document.find("camera"); camera && camera->is_object())
        targets.camera_id = string_member(*camera, "id");
    if (const json::Value* lights = document.find("lights"); lights && lights->is_array()) {
        for (const json::Value& light : lights->as_array())
            if (light.is_object())
                if (const std::string* id = string_member(light, "id")) targets.lights.insert(*id);
    }
    return targets;
}

Result<void> check_keyframe(const json::Value& keyframe, std::size_t index, std::string_view label,
    std::string_view property, std::string_view scene)
{
    if (!keyframe.is_object())
        return fail(fmt::format("Scene {} {}.keyframes[{}] must be an object.", scene, label, index));
    // The number may also be written as a text, such as "12". One usable member is enough: a
    // keyframe with a negative frame and a time of 0.5 passes.
    const auto at_or_after_zero = [&](std::string_view key) {
        const json::Value* member = keyframe.find(key);
        const auto number = member ? timeline_number(*member) : std::nullopt;
        return number && *number >= 0;
    };
    if (!at_or_after_zero("frame") && !at_or_after_zero("time"))
        return fail(fmt::format(
            "Scene {} {}.keyframes[{}] requires a non-negative frame or time.", scene, label, index));
    const json::Value* value = keyframe.find("value");
    if (!value || !three_value_compatible(property, *value))
        return fail(fmt::format("Scene {} {}.keyframes[{}] value is incompatible with property {}.", scene,
            label, index, quote_debug(property)));
    return {};
}

// The checks build on each other: the target gives the kind, the kind gives the canonical
// property, and that property decides which keyframe values are allowed. The track itself is not
// rewritten.
Result<void> check_track(
    const json::Value& track, std::size_t index, const Targets& targets, std::string_view scene)
{
    if (!track.is_object())
        return fail(fmt::format("Scene {} Three timeline track {} must be an object.", scene, index));
    const std::string* id = string_member(track, "id");
    // Errors call the track by its id or, when that is missing or blank, by its position, as in
    // "track_3".
    const std::string label = id && !text::is_blank(*id) ? *id : fmt::format("track_{}", index);

    const std::string* target = string_member(track, "target");
    if (!target || text::is_blank(*target))
        return fail(fmt::format("Scene {} {}: target is required.", scene, label));
    const auto target_kind = targets.resolve(*target);
    if (!target_kind)
        return fail(fmt::format("Scene {} {}: target {} does not match camera, lights, or scene objects.",
            scene, label, quote_debug(*target)));

    // A missing property becomes an empty name, which no target supports, so it fails below with
    // the same message as an unknown one.
    const std::string* stored_property = string_member(track, "property");
    const std::string_view property
        = stored_property ? std::string_view(*stored_property) : std::string_view();
    const auto canonical = canonical_three_property(*target_kind, property);
    if (!canonical)
        return fail(fmt::format("Scene {} {}: unsupported property {} for target {}.", scene, label,
            quote_debug(property), quote_debug(*target)));

    const json::Value* keyframes = track.find("keyframes");
    if (!keyframes || !keyframes->is_array() || keyframes->as_array().empty())
        return fail(fmt::format("Scene {} {}: keyframes must be a non-empty canonical array.", scene, label));
    const json::Array& list = keyframes->as_array();
    if (list.size() > max_three_keyframes_per_track)
        return fail(fmt::format("Scene {} track {} exceeds the 100,000-keyframe limit.", scene, label));
    for (std::size_t k = 0; k < list.size(); ++k)
        TRY(check_keyframe(list[k], k, label, *canonical, scene));
    return {};
}

// The timeline is optional, but one that is present must be an array, even if empty. The track
// count is tested first, so an oversized timeline is refused before any track is examined.
Result<void> check_timeline(const json::Object& document, IdSet object_ids, std::string_view scene)
{
    const json::Value* timeline = document.find("timeline");
    if (!timeline) return {};
    if (!timeline->is_array())
        return fail(fmt::format("Scene {} Three timeline must be an array of canonical tracks.", scene));
    const json::Array& tracks = timeline->as_array();
    if (tracks.size() > max_three_tracks)
        return fail(fmt::format("Scene {} exceeds the cloud 1,000-track limit.", scene));
    const Targets targets = timeline_targets(document, std::move(object_ids));
    for (std::size_t index = 0; index < tracks.size(); ++index)
        TRY(check_track(tracks[index], index, targets, scene));
    return {};
}

// The first key that holds a non-negative number decides and the later ones are not read. Other
// values are passed over, so a scene without a usable step count passes. Exactly 3,600 steps are
// still allowed.
Result<void> check_simulation_steps(const json::Object& document, std::string_view scene)
{
    const json::Value* metadata = document.find("metadata");
    if (!metadata || !metadata->is_object()) return {};
    for (const std::string_view key : {"simulationSteps", "maxSimulationSteps", "physicsSteps"}) {
        const auto steps = non_negative_number(metadata->find(key));
        if (!steps) continue;
        if (*steps > max_three_simulation_steps)
            return fail(fmt::format("Scene {} exceeds the cloud 3,600-simulation-step limit.", scene));
        return {};
    }
    return {};
}

// Camera names are canonical without a prefix, so a match is returned as it stands.
constexpr std::array<std::string_view, 16> camera_properties
    = {"fov", "far", "zoom", "near", "target", "position", "rotation", "target.x", "target.y", "target.z",
        "position.x", "position.y", "position.z", "rotation.x", "rotation.y", "rotation.z"};
constexpr std::array<std::string_view, 3> camera_target_aliases = {"lookAt", "look_at", "cameraTarget"};
// Listed without "material.", which canonical_three_property puts in front, so that both the short
// and the full spelling can be looked up here.
constexpr std::array<std::string_view, 8> material_properties
    = {"size", "color", "opacity", "emissive", "roughness", "metalness", "wireframe", "pointSize"};
constexpr std::array<std::string_view, 12> transform_properties = {"position", "rotation", "scale", "scale.x",
    "scale.y", "scale.z", "position.x", "position.y", "position.z", "rotation.x", "rotation.y", "rotation.z"};
constexpr std::array<std::string_view, 10> light_properties
    = {"light.color", "light.decay", "light.angle", "light.position", "light.distance", "light.penumbra",
        "light.intensity", "light.position.x", "light.position.y", "light.position.z"};

// This list and the two below hold canonical names. Names ending in an axis are absent because
// three_value_compatible recognises them by suffix. A new property needs an entry both in its
// target's list above and in a value rule, or its keyframes are all refused.
constexpr std::array<std::string_view, 14> number_properties = {"fov", "far", "zoom", "near", "light.decay",
    "light.angle", "light.distance", "light.penumbra", "light.intensity", "material.size", "material.opacity",
    "material.roughness", "material.metalness", "material.pointSize"};
constexpr std::array<std::string_view, 6> vector_properties
    = {"target", "position", "rotation", "light.position", "transform.position", "transform.rotation"};
constexpr std::array<std::string_view, 3> colour_properties
    = {"light.color", "material.color", "material.emissive"};

} // namespace

std::optional<double> timeline_number(const json::Value& value)
{
    if (value.is_number()) {
        const double number = value.to_double();
        return std::isfinite(number) ? std::optional(number) : std::nullopt;
    }
    if (value.is_string()) return parse_decimal(text::trim(value.as_string()));
    return std::nullopt;
}

bool finite_timeline_number(const json::Value& value)
{
    return timeline_number(value).has_value();
}

// Axes may mix numbers and numeric texts, as in x 1, y "2", z 0. Members other than the three axes
// are ignored.
bool timeline_vector(const json::Value& value)
{
    if (!value.is_object()) return false;
    for (const std::string_view axis : {"x", "y", "z"}) {
        const json::Value* member = value.find(axis);
        if (!member || !finite_timeline_number(*member)) return false;
    }
    return true;
}

// The three owner prefixes are tried once each in this order, whatever the target:
// "object.mesh.color" on an object shrinks to "color" and becomes "material.color", while
// "mesh.object.color" keeps its "object." and is refused.
std::optional<std::string> canonical_three_property(ThreeTarget target, std::string_view property)
{
    std::string_view name = text::trim(property);
    strip_prefix(name, "camera.");
    strip_prefix(name, "object.");
    strip_prefix(name, "mesh.");

    switch (target) {
    case ThreeTarget::Camera:
        strip_prefix(name, "transform.");
        if (one_of(name, camera_properties)) return std::string(name);
        if (one_of(name, camera_target_aliases)) return std::string("target");
        return std::nullopt;
    case ThreeTarget::Object: {
        if (one_of(name, material_properties)) return "material." + std::string(name);
        // Works on a copy of the view, so that the name keeps its "material." prefix for the
        // return value and for the transform test that follows.
        std::string_view material = name;
        if (strip_prefix(material, "material.") && one_of(material, material_properties))
            return std::string(name);
        // Taken off only after the material tests, so "transform.color" does not pass as a
        // material property. "scale" and "transform.scale" both end as "transform.scale".
        strip_prefix(name, "transform.");
        if (one_of(name, transform_properties)) return "transform." + std::string(name);
        if (name == "visible") return std::string("visible");
        return std::nullopt;
    }
    case ThreeTarget::Light: {
        strip_prefix(name, "transform.");
        // Adds the prefix unless it is there, so "position", "transform.position" and
        // "light.position" all give "light.position".
        std::string light = name.starts_with("light.") ? std::string(name) : "light." + std::string(name);
        if (one_of(std::string_view(light), light_properties)) return light;
        return std::nullopt;
    }
    }
    // Reached only with a value outside the enumerators, as each case above returns.
    return std::nullopt;
}

// Expects a name from canonical_three_property: the short "color" matches no rule and gives false,
// while "material.color" is tested as a colour. A scale may be one number for all axes or a
// vector.
bool three_value_compatible(std::string_view property, const json::Value& value)
{
    if (property.ends_with(".x") || property.ends_with(".y") || property.ends_with(".z")
        || one_of(property, number_properties))
        return finite_timeline_number(value);
    if (one_of(property, vector_properties)) return timeline_vector(value);
    if (property == "transform.scale") return finite_timeline_number(value) || timeline_vector(value);
    if (property == "visible" || property == "material.wireframe") return value.is_bool();
    if (one_of(property, colour_properties)) return colour_value(value);
    return false;
}

// Recurses once per level of nested groups. Children of an object that is not a group are not
// looked at. In the messages the index counts within the array at hand, not within the flattened
// list.
Result<void> collect_three_objects(
    const json::Array& objects, ThreeObjectList& out, std::string_view scene_id)
{
    for (std::size_t index = 0; index < objects.size(); ++index) {
        const json::Value& object = objects[index];
        if (!object.is_object())
            return fail(fmt::format("Scene {} Three object {} must be an object.", scene_id, index));
        out.push_back(&object);
        if (!is_group(object)) continue;
        const json::Value* children = object.find("children");
        if (!children) continue;
        if (!children->is_array())
            return fail(
                fmt::format("Scene {} Three group object {} children must be an array.", scene_id, index));
        TRY(collect_three_objects(children->as_array(), out, scene_id));
    }
    return {};
}

Result<void> validate_three_objects(
    const json::Array& objects, const json::Object& document, std::string_view scene_id)
{
    ThreeObjectList collected;
    TRY(collect_three_objects(objects, collected, scene_id));
    // Groups count as objects too, so a group with 500 children makes 501 and is refused.
    if (collected.size() > max_three_objects)
        return fail(fmt::format("Scene {} has {} Three objects; cloud limit is {}.", scene_id,
            collected.size(), max_three_objects));

    IdSet ids;
    Sums sums;
    for (std::size_t index = 0; index < collected.size(); ++index)
        TRY(check_object(*collected[index], index, ids, sums, scene_id));
    // The sums are compared after the whole list has been walked, so a broken object is reported
    // before an exceeded total. A total equal to its limit passes.
    if (sums.vertices > max_three_vertices)
        return fail(fmt::format("Scene {} exceeds the cloud 250,000-vertex limit.", scene_id));
    if (sums.particles > max_three_particles)
        return fail(fmt::format("Scene {} exceeds the cloud 150,000-particle limit.", scene_id));
    if (sums.physics_bodies > max_three_physics_bodies)
        return fail(fmt::format("Scene {} exceeds the cloud 200-physics-body limit.", scene_id));

    // The id set is complete only now, which is why tracks come after the objects: a track may
    // target any object, including groups and their children.
    TRY(check_timeline(document, std::move(ids), scene_id));
    return check_simulation_steps(document, scene_id);
}

} // namespace project
