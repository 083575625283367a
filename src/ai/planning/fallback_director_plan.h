#pragma once

// The plan made without a model (one scene per authored brief, fixed texts), and the merge of the
// batch plans of a run into its one plan. Pure; neither produces an error text.

#include "ai/planning/creative_director_plan.h"
#include "ai/records/structured_scene_request.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ai {

inline constexpr std::string_view fallback_plan_direction
    = "A cohesive premium motion-graphics sequence with clear hierarchy, dimensional depth, and decisive "
      "transitions.";
inline constexpr std::string_view fallback_plan_continuity
    = "Carry one motivated movement, light direction, and visual motif through the cuts; end every shot with "
      "a "
      "readable hold and a concrete handoff into the next shot.";

// 6 × fps frames, saturating at the 32-bit maximum; 1 at 0 fps.
uint32_t default_scene_duration(uint32_t fps);

// One fallback scene per brief (one from the direction for a request without briefs), the request's
// direction unless it is blank, the fixed continuity, no layers and no seams. Not normalised.
CreativeDirectorPlan fallback_director_plan(const StructuredSceneRequest& request, uint32_t fps);

// The batch plans joined in batch order: a single plan as it is (when its scene count fits the
// briefs); several as their scenes under the first non-blank direction and continuity (trimmed),
// without their layers and seams, normalised. Nothing when there is no plan, when the scene count
// differs from a non-zero brief count, or when normalisation fails.
std::optional<CreativeDirectorPlan> merged_director_batch_plan(
    const StructuredSceneRequest& request, std::vector<CreativeDirectorPlan> batch_plans, uint32_t fps);

} // namespace ai
