/*
 * Builds scene and seam plans from just the fields the tests vary.
 */
#pragma once

// Small plan pieces for the placement and progress tests.

#include "ai/planning/creative_director_plan.h"

#include <cstdint>
#include <string>

namespace plan_test {

inline ai::DirectorScenePlan scene(std::string title, uint32_t frames)
{
    ai::DirectorScenePlan plan;
    plan.title = std::move(title);
    plan.duration_frames = frames;
    return plan;
}

// `after` counts scenes from 1, so seam(1, "dissolve", 12) joins the first scene to the second.
inline ai::DirectorSeamPlan seam(uint64_t after, std::string kind, uint32_t frames)
{
    ai::DirectorSeamPlan plan;
    plan.after_scene_index = after;
    plan.kind = std::move(kind);
    plan.duration_frames = frames;
    plan.purpose = "handoff " + std::to_string(after);
    return plan;
}

} // namespace plan_test
