/*
 * Completes the director's compact reply into host plan parts, builds a scene straight from a
 * brief when there is no director, and works out where scenes start. Reply shots, layers and seams
 * each pass through a conversion that moves their texts and fills in what the reply does not
 * carry, such as a layer's role and span. The brief functions then project plan parts into the
 * JSON that writers and prompts get. Seams leave their conversion with start frame 0 and their
 * kind as written, so kinds have to be normalised before start frames are computed from them.
 */
#include "ai/planning/creative_director_plan.h"

#include "ai/planning/bounded_text.h"
#include "ai/scene_source/scene_sdk_surfaces.h"
#include "platform/json/record.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace ai {

namespace {

// Write-only tables: the plan is never read back from JSON, so no field is required or defaulted
// for reading's sake; the tables only fix the keys and their order.
constexpr auto shared_layer_fields = json::record<DirectorSharedLayerPlan>("DirectorSharedLayerPlan",
    json::required("title", &DirectorSharedLayerPlan::title),
    json::required("purpose", &DirectorSharedLayerPlan::purpose),
    json::required("startFrame", &DirectorSharedLayerPlan::start_frame),
    json::required("durationFrames", &DirectorSharedLayerPlan::duration_frames),
    json::required("layer", &DirectorSharedLayerPlan::layer),
    json::required("role", &DirectorSharedLayerPlan::role),
    json::required("visualBrief", &DirectorSharedLayerPlan::visual_brief),
    json::required("motionBrief", &DirectorSharedLayerPlan::motion_brief),
    json::required("interactionBrief", &DirectorSharedLayerPlan::interaction_brief));

// As with the layer table, to_json and write_text share this one, so both outputs keep the same
// keys in the same order.
constexpr auto seam_plan_fields = json::record<DirectorSeamPlan>("DirectorSeamPlan",
    json::required("afterSceneIndex", &DirectorSeamPlan::after_scene_index),
    json::required("kind", &DirectorSeamPlan::kind),
    json::required("startFrame", &DirectorSeamPlan::start_frame),
    json::required("durationFrames", &DirectorSeamPlan::duration_frames),
    json::required("purpose", &DirectorSeamPlan::purpose));

constexpr uint32_t frame_max = std::numeric_limits<uint32_t>::max();

json::Value string_array(const std::vector<std::string>& texts)
{
    json::Array out;
    out.reserve(texts.size());
    for (const std::string& text : texts)
        out.emplace_back(text);
    return out;
}

} // namespace

json::Value DirectorSharedLayerPlan::to_json() const
{
    return json::write(*this, shared_layer_fields);
}

void DirectorSharedLayerPlan::write_text(json::Emitter& out) const
{
    json::emit_record(out, *this, shared_layer_fields);
}

json::Value DirectorSeamPlan::to_json() const
{
    return json::write(*this, seam_plan_fields);
}

void DirectorSeamPlan::write_text(json::Emitter& out) const
{
    json::emit_record(out, *this, seam_plan_fields);
}

// The capabilities written here are the surfaces already selected for the scene, not the reply's
// own list. The duration is left out, and empty lists are written as [] rather than null.
json::Value scene_director_brief(const DirectorScenePlan& scene)
{
    json::Object out;
    out.reserve(10);
    out.push_back("title", scene.title);
    out.push_back("composition", scene.composition);
    out.push_back("copy", string_array(scene.copy));
    out.push_back("focal", scene.focal);
    out.push_back("layout", director_layout_strategy_json(scene.layout_strategy));
    out.push_back("motion", scene.motion);
    out.push_back("camera", scene.camera);
    out.push_back("continuity", scene.continuity);
    out.push_back("transition", scene.transition);
    out.push_back("capabilities", string_array(scene.capabilities));
    return out;
}

// The three briefs go back to the short names the reply used, so visual_brief is written as
// "composition". Frames, layer and role are not part of this brief.
json::Value shared_layer_director_brief(const DirectorSharedLayerPlan& layer)
{
    json::Object out;
    out.reserve(5);
    out.push_back("title", layer.title);
    out.push_back("purpose", layer.purpose);
    out.push_back("composition", layer.visual_brief);
    out.push_back("motion", layer.motion_brief);
    out.push_back("interaction", layer.interaction_brief);
    return out;
}

std::vector<std::string> director_scene_surfaces(
    const std::vector<std::string>& capabilities, DirectorLayoutStrategy layout)
{
    std::vector<std::string> surfaces = selected_scene_sdk_surfaces(capabilities);
    // Only the strategy decides about "layout": a capability asking for it is dropped here, which
    // also keeps the insertion below from making a duplicate.
    std::erase(surfaces, "layout");
    if (layout == DirectorLayoutStrategy::YogaStatic) {
        // Put in front so that the cut to the maximum takes surfaces from the tail: with a maximum
        // of two, a selection of a and b becomes layout, a, b and then layout, a.
        surfaces.insert(surfaces.begin(), "layout");
        if (surfaces.size() > max_selected_scene_sdk_surfaces)
            surfaces.resize(max_selected_scene_sdk_surfaces);
    }
    return surfaces;
}

DirectorScenePlan scene_plan_from_director_shot(CompactDirectorShot shot)
{
    DirectorScenePlan scene;
    scene.capabilities = director_scene_surfaces(shot.capabilities, shot.layout);
    // This must run before the composition is moved out below; a blank focal takes a copy, so the
    // composition itself stays intact for its own field.
    scene.focal = text::is_blank(shot.focal) ? shot.composition : std::move(shot.focal);
    scene.title = std::move(shot.title);
    scene.composition = std::move(shot.composition);
    scene.copy = std::move(shot.copy);
    scene.motion = std::move(shot.motion);
    scene.camera = std::move(shot.camera);
    scene.continuity = std::move(shot.continuity);
    scene.transition = std::move(shot.transition);
    scene.duration_frames = shot.duration;
    scene.layout_strategy = shot.layout;
    return scene;
}

DirectorSharedLayerPlan shared_layer_plan_from_director_layer(
    CompactDirectorSharedLayer layer, uint32_t sequence_duration)
{
    DirectorSharedLayerPlan plan;
    plan.title = std::move(layer.title);
    plan.purpose = std::move(layer.purpose);
    plan.start_frame = 0;
    plan.duration_frames = sequence_duration;
    plan.layer = std::move(layer.layer);
    // The reply has no role or frame range for a layer, so each converted layer is persistent and
    // covers the whole sequence.
    plan.role = "persistent";
    plan.visual_brief = std::move(layer.composition);
    plan.motion_brief = std::move(layer.motion);
    plan.interaction_brief = std::move(layer.interaction);
    return plan;
}

DirectorSeamPlan seam_plan_from_director_seam(CompactDirectorSeam seam)
{
    // The values follow the field order of DirectorSeamPlan. The 0 is the start frame and the
    // reply's duration comes after it; both are uint32_t, so swapping them would still compile.
    return DirectorSeamPlan {seam.after, std::move(seam.kind), 0, seam.duration, std::move(seam.purpose)};
}

DirectorScenePlan fallback_scene_plan_from_brief(
    size_t position, const StructuredSceneBrief& brief, uint32_t default_duration)
{
    DirectorScenePlan scene;
    if (brief.explicit_title) scene.title = bounded_progress_text(brief.title, planned_title_limit);
    // A flagged title of white space only would leave the scene unnamed; it is numbered instead.
    if (scene.title.empty()) scene.title = fmt::format("Scene {}", position + 1);
    // The brief's text is taken whole, without the limit applied to the title. Copy and
    // capabilities stay empty, so such a scene selects no SDK surfaces.
    scene.composition = brief.brief;
    scene.focal = fallback_scene_focal;
    scene.motion = fallback_scene_motion;
    scene.camera = fallback_scene_camera;
    scene.continuity = fallback_scene_continuity;
    scene.transition = fallback_scene_transition;
    // Only a missing duration takes the default; an explicit one is kept as it is, even 0.
    scene.duration_frames = brief.duration_frames.value_or(default_duration);
    scene.layout_strategy = DirectorLayoutStrategy::Measured;
    return scene;
}

// All three keys are present in each result, with null marking what the brief did not state. A
// title held without its flag is written as null too.
json::Value brief_shot_value(const StructuredSceneBrief& brief, std::string_view duration_key)
{
    json::Object out;
    out.reserve(3);
    out.push_back("title", brief.explicit_title ? json::Value(brief.title) : json::Value());
    out.push_back("brief", brief.brief);
    out.push_back(std::string(duration_key),
        brief.duration_frames ? json::Value(*brief.duration_frames) : json::Value());
    return out;
}

json::Value recovery_shot_value(const StructuredSceneBrief& brief)
{
    return brief_shot_value(brief, "durationFrames");
}

bool is_transition_layer(const DirectorSharedLayerPlan& layer)
{
    return text::equals_ignoring_ascii_case(text::trim(layer.role), "transition");
}

// This only tests the kind and does not rewrite it. " Cut " passes here, yet
// relative_scene_start_frames compares with exactly "cut" and would treat it as an overlap until
// it is normalised.
bool is_supported_seam_kind(const DirectorSeamPlan& seam)
{
    const std::string kind = text::to_lower_ascii(text::trim(seam.kind));
    return kind == "dissolve" || kind == "wipe" || kind == "cut";
}

bool is_background_layer(const DirectorSharedLayerPlan& layer)
{
    return text::equals_ignoring_ascii_case(text::trim(layer.layer), "background");
}

uint32_t saturating_frame_add(uint32_t a, uint32_t b)
{
    // Comparing with the room left above a avoids a sum that wraps: for a = 4294967290 and b = 10
    // the room is 5, so the result is 4294967295.
    return b > frame_max - a ? frame_max : a + b;
}

uint32_t saturating_frame_sub(uint32_t a, uint32_t b)
{
    return b > a ? 0 : a - b;
}

// With base 0, durations 100, 80 and 60 and a 12-frame dissolve after scene 1, the cursor goes 0,
// 100, 88, 168, so the starts are 0, 88 and 168. The result has one entry per scene and is empty
// for no scenes.
std::vector<uint32_t> relative_scene_start_frames(const std::vector<DirectorScenePlan>& scenes, uint32_t base,
    uint64_t offset, const std::vector<DirectorSeamPlan>& seams)
{
    std::vector<uint32_t> starts;
    starts.reserve(scenes.size());
    uint32_t cursor = base;
    for (size_t position = 0; position < scenes.size(); ++position) {
        starts.push_back(cursor);
        cursor = saturating_frame_add(cursor, scenes[position].duration_frames);
        // Seams count scenes from 1 over the whole plan, while position counts from 0 within the
        // given list. With offset 2, the first scene here is number 3 and looks for a seam after
        // 3.
        const uint64_t after = offset + position + 1;
        const auto seam
            = std::find_if(seams.begin(), seams.end(), [after](const DirectorSeamPlan& candidate) {
                  return candidate.after_scene_index == after && candidate.kind != "cut";
              });
        // Nothing here limits the overlap to the scene's length: from 50, a 30-frame scene with a
        // 40-frame seam puts the next start at 40, before its own. A seam after the last scene
        // changes only the cursor, which is then dropped.
        if (seam != seams.end()) cursor = saturating_frame_sub(cursor, seam->duration_frames);
    }
    return starts;
}

} // namespace ai
