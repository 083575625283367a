/*
 * Turns a solver's result into the stored scene document and tells later whether that document
 * still matches its code. three_materialize_request hands out the previous document with a start
 * frame added; materialized_three_document takes the answer, settles its length and canvas,
 * converts loose keyframes into timeline tracks, merges those by id, and writes the code
 * descriptor and metadata. three_materialization_stamp then records hashes of the code and the
 * document, which three_stamp_is_current compares. The functions keep no state between calls, and
 * the previous document in the context links the request to its result.
 */
#include "project/three_materialization.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace project {

namespace {

// three_stamp_is_current compares this text exactly, so changing it makes every stamp written
// before out of date.
constexpr std::string_view stamp_version = "desktop-three-materializer-v1";
constexpr double default_duration_frames = 150.0;
constexpr double longest_duration_in_seconds = 30.0;

// Replaces each byte that is not an ASCII letter or digit, so "transform.position" becomes
// "transform-position". The length in bytes stays the same.
std::string property_slug(std::string_view property)
{
    std::string slug(property);
    for (char& c : slug) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric) c = '-';
    }
    return slug;
}

// The keyframes of one property of one object, in order of arrival until
// generated_three_timeline_tracks sorts them by frame.
struct Track {
    std::string object_id;
    std::string property;
    std::vector<std::pair<double, json::Value>> keyframes;
};

// Finds the track by object and property, or appends a new one, so tracks keep the order in which
// they first appear. A null value returns before that, so no track is ever without keyframes.
void add_keyframe(std::vector<Track>& tracks, const std::string& object_id, std::string property,
    double frame, const json::Value& value)
{
    if (value.is_null()) return;
    auto track = std::find_if(tracks.begin(), tracks.end(),
        [&](const Track& t) { return t.object_id == object_id && t.property == property; });
    if (track == tracks.end()) {
        tracks.push_back(Track {object_id, std::move(property), {}});
        // push_back may move the vector's storage, so the iterator has to be taken again.
        track = std::prev(tracks.end());
    }
    track->keyframes.emplace_back(frame, value);
}

} // namespace

// At 30 frames per second, a returned length of 5 becomes 150 frames, but stays 5 if 5 was also
// the length sent. A length of 30 still counts as seconds and 31 as frames. A missing length means
// 150 frames, which is above the limit for seconds and so is never scaled.
void normalize_three_solver_timing(
    json::Object& scene, const ThreeCanvas& canvas, uint32_t frame_rate, std::optional<double> sent_duration)
{
    const json::Value* dur = scene.find("dur");
    const double value = dur && dur->is_number() ? dur->to_double() : default_duration_frames;
    // A solver may give the length in seconds; the core itself always sends frames, so a value it
    // gets back unchanged is still frames, however short the scene.
    const bool changed = !sent_duration || value != *sent_duration;
    const bool seconds = changed && std::isfinite(value) && value > 0 && value <= longest_duration_in_seconds;
    const double frames = seconds ? value * frame_rate : value;

    scene.set("schema", "kestrovan.three-motion.v1");
    scene.set("type", "three_scene");
    // Keeps at least one whole frame: 0.4, zero and negative lengths all become 1.
    scene.set("dur", std::max(std::round(frames), 1.0));
    if (!scene.contains("compositeLayer")) scene.set("compositeLayer", "underlay");

    json::Value* existing = scene.find("canvas");
    // Moves the solver's canvas out to keep its extra members. Size and frame rate are overwritten
    // with the project's own, while an aspect ratio from the solver wins over the given one.
    json::Object solver_canvas
        = existing && existing->is_object() ? std::move(existing->as_object()) : json::Object();
    solver_canvas.set("width", canvas.width);
    solver_canvas.set("height", canvas.height);
    solver_canvas.set("fps", frame_rate);
    if (canvas.aspect_ratio && !solver_canvas.contains("aspectRatio"))
        solver_canvas.set("aspectRatio", *canvas.aspect_ratio);
    scene.set("canvas", std::move(solver_canvas));

    if (!seconds) return;
    if (!scene.contains("metadata")) scene.set("metadata", json::Object());
    json::Value& metadata = *scene.find("metadata");
    // Metadata of another type is left alone here; materialized_three_document refuses it later.
    if (!metadata.is_object()) return;
    metadata.as_object().set(
        "timingNormalized", json::Object {{"from", "seconds"}, {"fps", frame_rate}, {"rawDur", value}});
}

// Regroups keyframes that each describe many properties into one track per object and property.
// Entries without a text object id or a numeric frame are skipped.
json::Array generated_three_timeline_tracks(const json::Value* keyframes)
{
    std::vector<Track> tracks;
    if (!keyframes || !keyframes->is_array()) return {};
    for (const json::Value& keyframe : keyframes->as_array()) {
        const json::Value* object_id = keyframe.find("objectId");
        const json::Value* frame_value = keyframe.find("frame");
        if (!object_id || !object_id->is_string() || !frame_value || !frame_value->is_number()) continue;
        const std::string& id = object_id->as_string();
        const double source_frame = frame_value->to_double();
        // Frames become whole and never negative: 2.6 becomes 3 and -4 becomes 0.
        const double frame = source_frame > 0 ? std::round(source_frame) : 0.0;
        if (const json::Value* transform = keyframe.find("transform"); transform && transform->is_object()) {
            for (const std::string_view part : {"position", "rotation", "scale"}) {
                if (const json::Value* value = transform->find(part))
                    add_keyframe(tracks, id, "transform." + std::string(part), frame, *value);
            }
        }
        if (const json::Value* material = keyframe.find("material"); material && material->is_object()) {
            for (const json::Member& member : material->as_object())
                add_keyframe(tracks, id, "material." + member.key, frame, member.value);
        }
        // A bare value directly on the keyframe is taken as a position and joins the same track as
        // one given under the transform.
        if (const json::Value* value = keyframe.find("value"))
            add_keyframe(tracks, id, "transform.position", frame, *value);
    }

    json::Array out;
    out.reserve(tracks.size());
    for (Track& track : tracks) {
        // Rounding can put two keyframes on one frame, such as 2.6 and 3. Both are kept, and the
        // stable sort leaves them in source order.
        std::stable_sort(track.keyframes.begin(), track.keyframes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
        json::Array frames;
        frames.reserve(track.keyframes.size());
        for (auto& [frame, value] : track.keyframes)
            frames.emplace_back(json::Object {{"frame", frame}, {"value", std::move(value)}});
        out.emplace_back(json::Object {
            {"id", track.object_id + "-" + property_slug(track.property) + "-three-agent"},
            {"target", track.object_id},
            {"property", track.property},
            {"interpolation", "linear"},
            {"keyframes", std::move(frames)},
        });
    }
    return out;
}

// A track whose id is already present replaces the old one in its place; the rest are appended.
// Generated ids depend only on object and property, as in "box-transform-position-three-agent", so
// a repeated run updates its tracks instead of piling up copies. With no tracks the scene gets no
// timeline.
Result<void> merge_generated_three_tracks(json::Object& scene, json::Array tracks)
{
    if (tracks.empty()) return {};
    if (!scene.contains("timeline")) scene.set("timeline", json::Array());
    json::Value& timeline = *scene.find("timeline");
    if (!timeline.is_array()) return fail("The materialized Three timeline must be an array.");
    json::Array& existing = timeline.as_array();
    for (json::Value& track : tracks) {
        const json::Value* id = track.find("id");
        auto same = std::find_if(existing.begin(), existing.end(), [id](const json::Value& other) {
            const json::Value* other_id = other.find("id");
            return id && other_id && *other_id == *id;
        });
        if (same != existing.end())
            *same = std::move(track);
        else
            existing.push_back(std::move(track));
    }
    return {};
}

three_materializer::ThreeMaterializeRequest three_materialize_request(
    const ThreeMaterializationContext& context, uint32_t start_frame)
{
    // Works on a copy, so the start frame never reaches the stored document;
    // materialized_three_document drops it from the answer again. Without a previous document the
    // scene sent is a null value.
    json::Value scene = context.previous_document ? *context.previous_document : json::Value();
    if (scene.is_object()) scene.as_object().set("st", start_frame);
    return {context.code, std::move(scene),
        json::Object {
            {"width", context.canvas.width}, {"height", context.canvas.height}, {"fps", context.frame_rate}}};
}

Result<json::Value> materialized_three_document(
    const json::Value& result, const ThreeMaterializationContext& context)
{
    const json::Value* solver_scene = result.find("scene");
    if (!solver_scene || !solver_scene->is_object())
        return fail("Three materializer returned no declarative scene.");
    json::Object scene = solver_scene->as_object();

    // The length as it was sent, so that normalize_three_solver_timing can tell an unchanged
    // number of frames from a new length in seconds.
    std::optional<double> sent_duration;
    if (const json::Value* dur = context.previous_document ? context.previous_document->find("dur") : nullptr;
        dur && dur->is_number())
        sent_duration = dur->to_double();
    normalize_three_solver_timing(scene, context.canvas, context.frame_rate, sent_duration);
    scene.swap_remove("st");

    TRY(merge_generated_three_tracks(scene, generated_three_timeline_tracks(result.find("keyframes"))));

    // The solver's own descriptor wins if it is an object, otherwise the previous document's is
    // carried on, and without either it starts empty. Its extra members and any version survive,
    // while the id, path, hash, engine and entry function are always set anew.
    json::Value code_descriptor = json::Object();
    if (const json::Value* own = scene.find("sceneCode"); own && own->is_object())
        code_descriptor = *own;
    else if (const json::Value* previous
        = context.previous_document ? context.previous_document->find("sceneCode") : nullptr)
        code_descriptor = *previous;
    if (!code_descriptor.is_object()) return fail("The materialized Three sceneCode must be an object.");
    json::Object& descriptor = code_descriptor.as_object();
    if (!descriptor.contains("version")) descriptor.set("version", "scene-code-v1");
    descriptor.set("sceneId", context.scene_id);
    descriptor.set("codePath", "code/" + context.scene_id + ".js");
    descriptor.set("codeHash", three_materializer::code_hash(context.code));
    descriptor.set("engine", "threejs");
    descriptor.set("entryFunction", "buildThreeScene");
    descriptor.swap_remove("code");
    scene.set("sceneCode", std::move(code_descriptor));

    if (!scene.contains("metadata")) scene.set("metadata", json::Object());
    json::Value& metadata = *scene.find("metadata");
    if (!metadata.is_object()) return fail("The materialized Three metadata must be an object.");
    const auto text_or = [&result](std::string_view key, std::string_view fallback) {
        const json::Value* value = result.find(key);
        return value && value->is_string() ? value->as_string() : std::string(fallback);
    };
    // Counts entries as the solver returned them, so the keyframe count includes those skipped
    // when tracks were built. Anything but an array counts as 0.
    const auto count_of = [&result](std::string_view key) -> uint64_t {
        const json::Value* value = result.find(key);
        return value && value->is_array() ? value->as_array().size() : 0;
    };
    const json::Value* diagnostics = result.find("diagnostics");
    metadata.as_object().set("engine", "three-scene-v1");
    metadata.as_object().set("threeAgent",
        json::Object {
            {"version", text_or("version", "three-layout-code-v1")},
            {"mode", text_or("mode", "layout")},
            {"diagnostics", diagnostics ? *diagnostics : json::Value(json::Object())},
            {"warningCount", count_of("warnings")},
            {"keyframeCount", count_of("keyframes")},
        });
    return json::Value(std::move(scene));
}

// Must be taken from the document in its final state, since any later change that alters its hash
// makes the stamp out of date.
json::Value three_materialization_stamp(std::string_view code, const json::Value& document)
{
    return json::Object {
        {"version", stamp_version},
        {"codeHash", three_materializer::code_hash(code)},
        {"sceneHash", three_materializer::value_hash(document)},
    };
}

// A missing stamp or document counts as out of date. The cheap version test comes first, so
// neither hash is computed for a stamp of another version.
bool three_stamp_is_current(const json::Value* stamp, std::string_view code, const json::Value* document)
{
    if (!stamp || !stamp->is_object() || !document) return false;
    const auto text_is = [stamp](std::string_view key, std::string_view expected) {
        const json::Value* value = stamp->find(key);
        return value && value->is_string() && value->as_string() == expected;
    };
    return text_is("version", stamp_version) && text_is("codeHash", three_materializer::code_hash(code))
        && text_is("sceneHash", three_materializer::value_hash(*document));
}

} // namespace project
