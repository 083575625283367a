#pragma once

// The host plan of a structured creation run: the director's creative decisions completed into main
// scenes, shared layers and seams, and the writer jobs made from it. In memory only, for one run;
// layers, seams and the layout strategy have JSON writers (keys in field order, every key written,
// values exactly as held), nothing is read back.

#include "ai/planning/compact_creative_director_plan.h"
#include "ai/records/structured_scene_request.h"
#include "model/timeline.h"
#include "platform/json/value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {
class Emitter;
}

namespace ai {

struct DirectorScenePlan {
    std::string title;
    std::string composition;
    std::vector<std::string> copy;
    std::string focal;
    std::vector<std::string> capabilities; // selected SDK surfaces
    std::string motion;
    std::string camera;
    std::string continuity;
    std::string transition;
    uint32_t duration_frames = 0;
    DirectorLayoutStrategy layout_strategy = DirectorLayoutStrategy::Measured;

    friend bool operator==(const DirectorScenePlan&, const DirectorScenePlan&) = default;
};

struct DirectorSharedLayerPlan {
    std::string title;
    std::string purpose;
    uint32_t start_frame = 0; // from the sequence start
    uint32_t duration_frames = 0;
    std::string layer; // "background" or "foreground" once normalised
    std::string role; // "persistent"
    std::string visual_brief;
    std::string motion_brief;
    std::string interaction_brief;

    // {"title", "purpose", "startFrame", "durationFrames", "layer", "role", "visualBrief",
    // "motionBrief", "interactionBrief"}.
    json::Value to_json() const;
    void write_text(json::Emitter& out) const;

    friend bool operator==(const DirectorSharedLayerPlan&, const DirectorSharedLayerPlan&) = default;
};

struct DirectorSeamPlan {
    uint64_t after_scene_index = 0; // 1-based: 1 joins the first and the second scene
    std::string kind; // "cut", "dissolve" or "wipe" once normalised
    uint32_t start_frame = 0; // the incoming scene's first frame; 0 until normalisation stamps it
    uint32_t duration_frames = 0; // the overlap; 0 for a cut
    std::string purpose;

    // {"afterSceneIndex", "kind", "startFrame", "durationFrames", "purpose"}.
    json::Value to_json() const;
    void write_text(json::Emitter& out) const;

    friend bool operator==(const DirectorSeamPlan&, const DirectorSeamPlan&) = default;
};

struct CreativeDirectorPlan {
    std::string direction;
    std::string continuity;
    std::vector<DirectorScenePlan> scenes;
    std::vector<DirectorSharedLayerPlan> shared_layers;
    std::vector<DirectorSeamPlan> seams;

    friend bool operator==(const CreativeDirectorPlan&, const CreativeDirectorPlan&) = default;
};

// One writing job: the clip to fill, the writer's user message, and what its full-source repair
// message quotes ("originalBrief", "directorBrief", the contract of the selected surfaces).
struct DirectorWriterItem {
    std::string title;
    std::string prompt;
    std::string original_brief;
    json::Value director_brief; // an object
    std::vector<std::string> selected_sdk_capabilities;
    model::TimelineClipInput clip;
    uint32_t duration_frames = 0;

    friend bool operator==(const DirectorWriterItem&, const DirectorWriterItem&) = default;
};

// The director brief of a main scene's writer item: {"title", "composition", "copy", "focal",
// "layout", "motion", "camera", "continuity", "transition", "capabilities"}.
json::Value scene_director_brief(const DirectorScenePlan& scene);
// The director brief of a shared layer's writer item: {"title", "purpose", "composition", "motion",
// "interaction"} from the layer's title, purpose and three briefs.
json::Value shared_layer_director_brief(const DirectorSharedLayerPlan& layer);

// ---- Conversions and filters -------------------------------------------------------------------

// The SDK surfaces of a scene: the selection of `capabilities` without "layout", then, for a
// yoga_static scene, "layout" first and at most one further surface. Applying it to its own result
// changes nothing.
std::vector<std::string> director_scene_surfaces(
    const std::vector<std::string>& capabilities, DirectorLayoutStrategy layout);

// A reply shot as a scene plan: fields taken over as written, a blank focal replaced by the
// composition, capabilities through director_scene_surfaces.
DirectorScenePlan scene_plan_from_director_shot(CompactDirectorShot shot);

// A reply layer as a layer plan spanning `sequence_duration` frames from 0, role "persistent", its
// composition, motion and interaction as the three briefs.
DirectorSharedLayerPlan shared_layer_plan_from_director_layer(
    CompactDirectorSharedLayer layer, uint32_t sequence_duration);

// A reply seam as a seam plan starting at frame 0.
DirectorSeamPlan seam_plan_from_director_seam(CompactDirectorSeam seam);

// The fallback texts of a scene made without the director.
inline constexpr std::string_view fallback_scene_focal
    = "One dominant visual metaphor with subordinate copy and annotations.";
inline constexpr std::string_view fallback_scene_motion
    = "Stage a clear opening image, build through two overlapping reveals, land one hero impact, then "
      "preserve "
      "a deliberate final hold before the transition.";
inline constexpr std::string_view fallback_scene_camera
    = "Use restrained push-in, depth-separated parallax, and "
      "one motivated directional move instead of arbitrary "
      "zooming.";
inline constexpr std::string_view fallback_scene_continuity
    = "Inherit the sequence motif and palette while giving this shot a distinct composition.";
inline constexpr std::string_view fallback_scene_transition
    = "Resolve the dominant motion into the entry direction of the next scene.";

// The scene planned from the brief at `position` (from 0) of its batch without the director: its
// bounded title when the title flag is set and the title is not blank, else "Scene {position + 1}";
// its text as composition;
// the fixed texts; its explicit duration, else `default_duration`.
DirectorScenePlan fallback_scene_plan_from_brief(
    size_t position, const StructuredSceneBrief& brief, uint32_t default_duration);

// {"title", "brief", <duration_key>}: the title only when the flag is set, else null; the duration
// when the brief has one, else null. Texts stand as stored.
json::Value brief_shot_value(const StructuredSceneBrief& brief, std::string_view duration_key);
// The brief as the recovery prompt shows it: its shot value with "durationFrames".
json::Value recovery_shot_value(const StructuredSceneBrief& brief);

// The role, trimmed, is "transition" in any ASCII case.
bool is_transition_layer(const DirectorSharedLayerPlan& layer);
// The kind, trimmed and ASCII-lower-cased, is "dissolve", "wipe" or "cut".
bool is_supported_seam_kind(const DirectorSeamPlan& seam);
// The layer text, trimmed, is "background" in any ASCII case.
bool is_background_layer(const DirectorSharedLayerPlan& layer);

// One start frame per scene: a cursor starts at `base`; each scene starts at the cursor, which then
// grows by the scene's duration (saturating) and, when the first seam whose afterSceneIndex is
// offset + position + 1 and whose kind is not exactly "cut" exists, shrinks by its duration
// (saturating at 0).
std::vector<uint32_t> relative_scene_start_frames(const std::vector<DirectorScenePlan>& scenes, uint32_t base,
    uint64_t offset, const std::vector<DirectorSeamPlan>& seams);

// Frame arithmetic of plans: sums saturate at the 32-bit maximum, differences at 0.
uint32_t saturating_frame_add(uint32_t a, uint32_t b);
uint32_t saturating_frame_sub(uint32_t a, uint32_t b);

} // namespace ai
