/*
 * Builds a director plan from the request alone, and joins the plans of several batches into one.
 * The two halves meet in the merge: when no batch brings a usable direction or continuity, the
 * fallback plan is built for the same request and lends the missing text. Scenes are matched to
 * briefs by position and number only, so callers must hand the batches over in brief order.
 */
#include "ai/planning/fallback_director_plan.h"

#include "ai/planning/director_composition_contract.h"
#include "platform/text/text.h"

#include <limits>

namespace ai {

namespace {

constexpr uint32_t seconds_per_default_scene = 6;

// The first text that is not blank, trimmed; nothing when all are blank.
template<class Field>
std::optional<std::string> first_text(const std::vector<CreativeDirectorPlan>& plans, Field field)
{
    for (const CreativeDirectorPlan& plan : plans)
        if (!text::is_blank(plan.*field)) return std::string(text::trim(plan.*field));
    return std::nullopt;
}

} // namespace

uint32_t default_scene_duration(uint32_t fps)
{
    // Multiplied in 64 bits so that the product cannot wrap before it is compared: 30 fps gives
    // 180 frames, while 1,000,000,000 fps gives 6,000,000,000, which is cut to 4,294,967,295.
    const uint64_t frames = uint64_t(fps) * seconds_per_default_scene;
    if (frames == 0) return 1;
    return frames > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(frames);
}

CreativeDirectorPlan fallback_director_plan(const StructuredSceneRequest& request, uint32_t fps)
{
    const uint32_t duration = default_scene_duration(fps);
    CreativeDirectorPlan plan;
    plan.direction
        = text::is_blank(request.direction) ? std::string(fallback_plan_direction) : request.direction;
    plan.continuity = fallback_plan_continuity;
    if (request.briefs.empty()) {
        // The brief carries the request's own direction even when it is blank; the fixed text
        // replaces it only in the plan.
        const StructuredSceneBrief synthetic {{}, request.direction, std::nullopt, false};
        plan.scenes.push_back(fallback_scene_plan_from_brief(0, synthetic, duration));
        return plan;
    }
    plan.scenes.reserve(request.briefs.size());
    for (size_t i = 0; i < request.briefs.size(); ++i)
        plan.scenes.push_back(fallback_scene_plan_from_brief(i, request.briefs[i], duration));
    return plan;
}

std::optional<CreativeDirectorPlan> merged_director_batch_plan(
    const StructuredSceneRequest& request, std::vector<CreativeDirectorPlan> batch_plans, uint32_t fps)
{
    if (batch_plans.empty()) return std::nullopt;
    const size_t brief_count = request.briefs.size();
    if (batch_plans.size() == 1) {
        if (brief_count != 0 && batch_plans.front().scenes.size() != brief_count) return std::nullopt;
        return std::move(batch_plans.front());
    }

    CreativeDirectorPlan merged;
    const auto direction = first_text(batch_plans, &CreativeDirectorPlan::direction);
    const auto continuity = first_text(batch_plans, &CreativeDirectorPlan::continuity);
    if (!direction || !continuity) {
        // Each text falls back on its own: batches with a direction but no continuity keep that
        // direction.
        const CreativeDirectorPlan fallback = fallback_director_plan(request, fps);
        merged.direction = direction.value_or(fallback.direction);
        merged.continuity = continuity.value_or(fallback.continuity);
    } else {
        merged.direction = *direction;
        merged.continuity = *continuity;
    }
    for (CreativeDirectorPlan& plan : batch_plans)
        for (DirectorScenePlan& scene : plan.scenes)
            merged.scenes.push_back(std::move(scene));
    // Batches of 4 and 3 scenes for 8 briefs give 7 and are refused before normalisation.
    if (merged.scenes.size() != brief_count) return std::nullopt;
    if (!normalize_director_composition_contract(merged)) return std::nullopt;
    return merged;
}

} // namespace ai
