#pragma once

// The timeline composition contract every accepted plan is held to: host-owned seams (cut, dissolve,
// wipe) between adjacent scenes, one persistent background under a multi-scene sequence and at most
// three further layers, at most four layers in all, bounded layer and seam texts, frame totals
// within 32 bits. Pure.

#include "ai/planning/creative_director_plan.h"

#include <string_view>

namespace ai {

// The background appended to a multi-scene plan without a usable one of its own.
inline constexpr std::string_view default_background_title = "Editorial Continuity Field";
inline constexpr std::string_view default_background_purpose
    = "Own one coherent canvas field behind the complete multi-scene sequence.";
inline constexpr std::string_view default_background_visual_brief
    = "A semantic-neutral full-canvas field derived from the user request, active style, brand sources, or "
      "authoritative references, with restrained tonal variation and one subtle recurring motif; no scene "
      "facts, titles, maps, charts, formulas, or focal annotations.";
inline constexpr std::string_view default_background_motion_brief
    = "Hold continuously with only subtle deterministic drift or light movement that never competes with the "
      "main scenes.";
inline constexpr std::string_view default_background_interaction_brief
    = "Own the base field so every overlapping main scene stays transparent outside its focal content.";

// Repairs what can be repaired silently (unsupported seam kinds and transition layers dropped,
// surplus layers cut, the background added, texts bounded, a layer sized to the sequence without
// overlaps fitted to it with them, seam start frames stamped, seams and layers sorted) and answers
// whether the plan now satisfies the contract. On false the plan may be partly changed; callers
// discard it. When a scene or kept layer already holds the default background's title, the default
// background is named "Editorial Continuity Field 2" (3, ...), the first whose key is free.
bool normalize_director_composition_contract(CreativeDirectorPlan& plan);

} // namespace ai
