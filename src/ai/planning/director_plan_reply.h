#pragma once

// A director reply turned into the normalised plan of its batch, or one short lower-case error
// clause (no final period; it goes into progress warnings and the recovery prompt), and the choice
// between the first reply, the recovery reply and the fallback plan. Pure.

#include "ai/planning/creative_director_plan.h"
#include "ai/records/structured_scene_request.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ai {

inline constexpr size_t max_director_batch_scenes = 8;
inline constexpr size_t max_director_copy_lines = 5;
inline constexpr std::string_view director_blank_focal
    = "One dominant visual metaphor with all other elements subordinate.";
// The error of a batch whose fallback plan cannot hold its authored durations; it ends the run.
inline constexpr std::string_view authored_durations_overflow_error
    = "The authored scene durations exceed the supported frame range.";

enum class DirectorPlanSource : uint8_t { FirstReply = 0, Recovery = 1, Fallback = 2 };

struct DirectorPlanChoice {
    CreativeDirectorPlan plan;
    DirectorPlanSource source = DirectorPlanSource::Fallback;
};

// The shortest and longest duration a model may give a shot the briefs do not time: 3 × fps and
// 15 × fps frames, at least 1, saturating.
struct ShotDurationBounds {
    uint32_t min = 1;
    uint32_t max = 1;
};
ShotDurationBounds shot_duration_bounds(uint32_t fps);

// The reply (fenced, or with prose around its object) read strictly, converted, checked against the
// batch's brief count, completed from the briefs and the batch's fallback plan, and normalised.
// Shared layers span the completed scene durations.
Result<CreativeDirectorPlan> director_plan_from_output_result(
    std::string_view reply, const StructuredSceneRequest& batch, uint32_t fps);

// The first reply's plan, else the recovery reply's, else the batch's normalised fallback plan.
// Errors: authored_durations_overflow_error when the fallback scenes add up past 32 bits; a
// fallback that breaks the contract otherwise (only briefs timed at 0 frames, which the storyboard
// reader never makes, can do that).
Result<DirectorPlanChoice> resolve_director_plan_attempts(std::string_view first_reply,
    std::optional<std::string_view> recovery_reply, const StructuredSceneRequest& batch, uint32_t fps);

} // namespace ai
