/*
 * Builds the JSON message that asks a model to write one main shot of a planned sequence.
 * structured_scene_writer_prompt first works out where the shot sits: its frame window, its
 * neighbours, the seams on both sides and the shared layers that overlap it. Those facts then
 * select the rule texts, so the data and the instructions in one message agree: seams choose the
 * boundary rules, and overlapping background layers choose who paints the canvas. The rule texts
 * mention message keys by name, so renaming a key means changing the texts too. No state is kept
 * between calls.
 */
#include "ai/writer/main_shot_writer_prompt.h"

#include "ai/discovery/agent_prompt_context.h"
#include "ai/scene_source/scene_sdk_surfaces.h"
#include "ai/writer/explainer_style_profile.h"
#include "ai/writer/output_readability_profile.h"
#include "ai/writer/writer_asset_context.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"

namespace ai {

// The extern declaration in the header gives this constant external linkage. Without that include,
// a const at namespace scope would be internal to this file and users elsewhere would fail to
// link. The text names compositionOwnership and outputProfile, which must stay spelled like the
// keys built below.
const std::string_view MAIN_SHOT_WRITER_INSTRUCTION
    = "ONE FILE = ONE CLIP. Implement only `scene`; all sequence, adjacent, and "
      "boundary data is "
      "read-only context. Never create another scene, a scene router or list, or "
      "a cross-scene progress "
      "partition. Obey compositionOwnership and outputProfile. Use "
      "sdk.composition primitives for "
      "measured regions. Keep one focal visual and compact source. Match "
      "scene.durationFrames exactly. "
      "Begin and end readable; the host owns dissolve/wipe seams.";

namespace {

constexpr std::string_view shared_background_rule
    = "An active shared background owns the canvas field. The main scene MUST "
      "stay transparent across "
      "the logical canvas and MUST NOT draw a full-canvas field, gradient, paper "
      "texture, or recurring "
      "motif.";
// The path sharedProductionContext.styleProfile must match the nesting in the message:
// shared_production_context supplies the inner key and structured_scene_writer_prompt the outer
// one.
constexpr std::string_view main_scene_field_rule
    = "No shared background overlaps this scene. The main scene MUST paint one "
      "opaque full rect.width by "
      "rect.height logical-canvas field using "
      "sharedProductionContext.styleProfile before its focal "
      "content.";

constexpr std::string_view boundary_contract_rule
    = "This file owns only this main scene. Adjacent clips and seams are context "
      "only. Hold a complete "
      "readable composition at every boundary; never recreate a neighbor, "
      "implement an internal scene "
      "sequence, compete with host seams, or duplicate an active persistent "
      "layer.";

// One text for each of the three outcomes of boundary(). The two tables below fill the members by
// position, so reordering these fields would silently send the wrong rule.
struct BoundaryRules {
    std::string_view host_seam;
    std::string_view hard_cut;
    std::string_view none;
};

constexpr BoundaryRules incoming_rules {
    "The host composites the actual adjacent scenes for this incoming seam. "
    "Begin with a complete "
    "readable receiving composition; do not recreate the prior scene or "
    "generate a competing boundary "
    "effect.",
    "Begin this clean cut with the director-approved complete readable "
    "receiving composition; do not "
    "recreate the preceding scene or begin on an accidental blank/scattered "
    "pose.",
    "This is the first scene, so it has no incoming boundary.",
};

constexpr BoundaryRules outgoing_rules {
    "The host composites the actual adjacent scenes for this outgoing seam. "
    "Hold the complete settled "
    "shot through the final 8-12 frames; do not isolate one anchor, erase "
    "content, or generate a "
    "competing boundary effect.",
    "Finish this clean cut by holding the complete settled composition for the "
    "final 8-12 frames; do "
    "not collapse to one anchor, fade to dead air, or recreate the next scene.",
    "This is the final scene, so it has no outgoing boundary.",
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added strategy. Measured leaves the switch and shares the final return, which also serves
// as the fallback for a value outside the listed cases.
std::string_view layout_strategy_contract(DirectorLayoutStrategy strategy)
{
    switch (strategy) {
    case DirectorLayoutStrategy::YogaStatic:
        return "STATIC YOGA: use sdk.layout only for the planned static stack, "
               "row, or header. Yoga exclusively owns enrolled children x/y. If "
               "the group needs motion, "
               "animate an outer PIXI.Container wrapper that is not enrolled in "
               "Yoga; never animate an "
               "enrolled child's x/y per frame.";
    case DirectorLayoutStrategy::Freeform:
        return "FREEFORM HERO: use one measured bounded hero region, group related "
               "drawing inside PIXI.Container motion pivots, and place the one-off "
               "spatial composition "
               "directly. Do not add Yoga or repetitive manual card boilerplate.";
    case DirectorLayoutStrategy::Measured:
        break;
    }
    return "MEASURED MOTION: compute target rects once in state.ready with "
           "sdk.composition helpers or compact grid formulas; create repeated "
           "cards, nodes, and labels "
           "from data with one factory or map loop; keep children in local "
           "coordinates and animate only "
           "each parent PIXI.Container position, alpha, or scale. Do not enroll "
           "animated items in Yoga.";
}

// after_scene_index counts scenes from one: the seam between plan.scenes[0] and plan.scenes[1] has
// the value 1. The first match wins. The result points into plan.seams, so it is valid only while
// the plan is alive and that vector is unchanged; null means that no seam is planned there.
const DirectorSeamPlan* seam_after(const CreativeDirectorPlan& plan, uint64_t after_scene_index)
{
    for (const auto& seam : plan.seams)
        if (seam.after_scene_index == after_scene_index) return &seam;
    return nullptr;
}

// A seam that blends two scenes belongs to the host; a cut seam leaves a clean
// cut to the scenes.
json::Value boundary(const DirectorSeamPlan* seam, bool has_neighbor, const BoundaryRules& rules)
{
    // Tested before has_neighbor, so a blending seam decides the result by itself. Only this
    // variant carries an "effect" key.
    if (seam && seam->kind != "cut")
        return json::Object {{"owner", "host-seam"}, {"effect", seam->kind},
            {"mainOwnsTransitionEffect", false}, {"rule", rules.host_seam}};
    // Reached with a seam of kind "cut" and also with no seam at all, so two neighbouring scenes
    // without a planned seam are described as a clean cut.
    if (has_neighbor)
        return json::Object {
            {"owner", "hard-cut"}, {"mainOwnsTransitionEffect", false}, {"rule", rules.hard_cut}};
    return json::Object {{"owner", "none"}, {"mainOwnsTransitionEffect", false}, {"rule", rules.none}};
}

// Decides who paints the canvas from the layers already found to overlap the shot. One layer named
// "background" is enough to hand the field over; other layers have no influence here. The two
// boolean flags are always opposites, and the rule text follows the same flag, so the writer does
// not get contradictory orders.
json::Value canvas_field(const std::vector<const DirectorSharedLayerPlan*>& active_layers)
{
    json::Array backgrounds;
    for (const auto* layer : active_layers)
        if (layer->layer == "background")
            backgrounds.push_back(json::Object {{"title", layer->title}, {"role", layer->role},
                {"startFrame", layer->start_frame}, {"durationFrames", layer->duration_frames}});
    // Must be read before the array is moved into the result below, because a moved-from array no
    // longer tells whether there were backgrounds.
    const bool shared = !backgrounds.empty();
    return json::Object {
        {"owner", shared ? "shared-background" : "main-scene"},
        {"activeSharedBackgrounds", std::move(backgrounds)},
        {"mainMustPaintFullCanvas", !shared},
        {"mainMustRemainTransparent", shared},
        {"rule", shared ? shared_background_rule : main_scene_field_rule},
    };
}

json::Value seam_or_null(const DirectorSeamPlan* seam)
{
    return seam ? seam->to_json() : json::Value();
}

// Gives the user's own words for this shot, or null when they would only repeat the composition
// that the message already carries under "scene".
json::Value source_requirements(
    const StructuredSceneRequest& request, const DirectorScenePlan& scene, size_t index)
{
    // Briefs are matched to scenes by position. With two briefs and three scenes, index 2 has no
    // brief and falls back to the direction of the whole request.
    const std::string& source
        = index < request.briefs.size() ? request.briefs[index].brief : request.direction;
    // Trimming affects only the comparison; the text returned afterwards keeps its original
    // surrounding whitespace.
    if (text::trim(source) == text::trim(scene.composition)) return nullptr;
    return source;
}

json::Array text_array(const std::vector<std::string>& texts)
{
    json::Array array;
    for (const auto& text : texts)
        array.push_back(text);
    return array;
}

} // namespace

// The same canvas size goes to the viewport and to the output profile. The profile derives its
// logical text size from that viewport's pixelScale, so passing different sizes would make the two
// entries disagree.
json::Value shared_production_context(const StructuredSceneRequest& request, const CreativeDirectorPlan& plan,
    uint32_t canvas_width, uint32_t canvas_height, uint32_t fps)
{
    return json::Object {
        {"userDirection", request.direction},
        {"creativeDirection", plan.direction},
        {"sequenceContinuity", plan.continuity},
        {"styleProfile", professional_explainer_style_profile()},
        {"sceneViewport", scene_viewport_context(canvas_width, canvas_height)},
        {"outputProfile", scene_output_readability_profile(canvas_width, canvas_height)},
        {"fps", fps},
    };
}

std::string structured_scene_writer_prompt(const StructuredSceneRequest& request,
    const CreativeDirectorPlan& plan, size_t scene_index, uint32_t canvas_width, uint32_t canvas_height,
    uint32_t fps, uint32_t sequence_start_frame, const json::Value& available_assets,
    const json::Value& mentioned_asset_paths)
{
    // at() throws std::out_of_range for an index past the plan. Doing this first keeps the
    // unchecked neighbour lookups further down within the vector.
    const auto& scene = plan.scenes.at(scene_index);
    const size_t count = plan.scenes.size();
    const bool is_first = scene_index == 0;
    const bool is_last = scene_index + 1 == count;
    const auto starts = relative_scene_start_frames(plan.scenes, 0, 0, plan.seams);
    const uint32_t start = starts.at(scene_index);
    // The end is exclusive: a shot that starts at 90 and lasts 60 frames covers 90 to 149, and end
    // is 150.
    const uint32_t end = saturating_frame_add(start, scene.duration_frames);

    // Because seams count scenes from one, scene_index itself names the seam before this shot and
    // scene_index + 1 the one after it. For index 1 these are the seams after scenes 1 and 2.
    const auto* incoming = seam_after(plan, scene_index);
    const auto* outgoing = seam_after(plan, scene_index + 1);

    // Half-open windows: a layer that only touches the shot's first or last frame
    // edge is not over it.
    std::vector<const DirectorSharedLayerPlan*> active_layers;
    json::Array active_layer_values;
    for (const auto& layer : plan.shared_layers) {
        // For a shot over [90, 150), a layer over [30, 90) fails the second test and one starting
        // at 150 fails the first, while one starting at 149 is kept. The layer's end uses the
        // saturating add because a wrapped sum would look like an early end and drop a layer that
        // does overlap.
        if (layer.start_frame < end
            && saturating_frame_add(layer.start_frame, layer.duration_frames) > start) {
            // Stores pointers into plan.shared_layers for canvas_field, while the JSON copies go
            // to boundaryContracts. Both lists are filled in the same pass, so they describe the
            // same layers in the same order.
            active_layers.push_back(&layer);
            active_layer_values.push_back(layer.to_json());
        }
    }

    const auto surfaces = selected_scene_sdk_surfaces(scene.capabilities);
    // Stays a default Value for the first scene. The earlier scene contributes its transition,
    // whereas the later one below contributes its continuity: what is handed over and what is
    // expected on arrival.
    json::Value previous;
    if (!is_first) {
        const auto& before = plan.scenes[scene_index - 1];
        previous = json::Object {{"title", before.title}, {"handoff", before.transition}};
    }
    json::Value next;
    if (!is_last) {
        const auto& after = plan.scenes[scene_index + 1];
        next = json::Object {{"title", after.title}, {"receives", after.continuity}};
    }

    // previous, next and active_layer_values are moved into this object and must not be read
    // afterwards. canvas_field takes the separate pointer list, so it does not depend on the moved
    // array. A shot at index 1 of 3 is numbered 2, and with a relative start of 90 in a sequence
    // placed at 300 its global start is 390.
    json::Object message {
        {"selectedSdkCapabilities", text_array(surfaces)},
        {"selectedSdkContract", required_scene_sdk_contract(surfaces)},
        {"layoutStrategy", director_layout_strategy_json(scene.layout_strategy)},
        {"layoutStrategyContract", layout_strategy_contract(scene.layout_strategy)},
        {"sequencePosition",
            json::Object {{"sceneNumber", scene_index + 1}, {"totalScenes", count}, {"isFirst", is_first},
                {"isLast", is_last}}},
        {"sharedProductionContext",
            shared_production_context(request, plan, canvas_width, canvas_height, fps)},
        {"timelinePlacement",
            json::Object {{"relativeStartFrame", start},
                {"globalStartFrame", saturating_frame_add(sequence_start_frame, start)},
                {"durationFrames", scene.duration_frames}, {"layer", "scene"}, {"role", "scene"}}},
        {"scene",
            json::Object {{"title", scene.title}, {"durationFrames", scene.duration_frames},
                {"composition", scene.composition}, {"copy", text_array(scene.copy)}, {"focal", scene.focal},
                {"motion", scene.motion}, {"camera", scene.camera}, {"continuity", scene.continuity},
                {"transition", scene.transition}}},
        {"sourceRequirements", source_requirements(request, scene, scene_index)},
        {"neighbors", json::Object {{"previous", std::move(previous)}, {"next", std::move(next)}}},
        {"compositionOwnership",
            json::Object {{"canvasField", canvas_field(active_layers)},
                {"incomingBoundary", boundary(incoming, !is_first, incoming_rules)},
                {"outgoingBoundary", boundary(outgoing, !is_last, outgoing_rules)}}},
        {"boundaryContracts",
            json::Object {{"incomingSeam", seam_or_null(incoming)}, {"outgoingSeam", seam_or_null(outgoing)},
                {"activeSharedLayers", std::move(active_layer_values)}, {"rule", boundary_contract_rule}}},
        {"availableAssets", compact_writer_asset_context(available_assets, mentioned_asset_paths)},
        {"mentionedAssetPaths", mentioned_asset_paths},
        {"instruction", MAIN_SHOT_WRITER_INSTRUCTION},
    };
    return json::to_compact(message);
}

} // namespace ai
