#pragma once

// Small plans and storyboards for the planning tests.

#include "ai/planning/creative_director_plan.h"
#include "ai/records/structured_scene_request.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace planning_test {

inline ai::DirectorScenePlan scene(std::string title, uint32_t frames)
{
    ai::DirectorScenePlan out;
    out.title = std::move(title);
    out.duration_frames = frames;
    return out;
}

inline ai::CreativeDirectorPlan plan_of(std::initializer_list<uint32_t> durations)
{
    ai::CreativeDirectorPlan plan;
    plan.direction = "d";
    plan.continuity = "c";
    size_t number = 0;
    for (const uint32_t frames : durations)
        plan.scenes.push_back(scene("Shot " + std::to_string(++number), frames));
    return plan;
}

inline ai::DirectorSeamPlan seam(
    uint64_t after, std::string kind, uint32_t frames, std::string purpose = "why", uint32_t start = 0)
{
    return ai::DirectorSeamPlan {after, std::move(kind), start, frames, std::move(purpose)};
}

inline ai::DirectorSharedLayerPlan layer(std::string title, std::string layer_text, uint32_t start,
    uint32_t frames, std::string role = "persistent")
{
    return ai::DirectorSharedLayerPlan {std::move(title), "purpose", start, frames, std::move(layer_text),
        std::move(role), "visual", "motion", ""};
}

inline ai::StructuredSceneBrief brief(std::string text, std::optional<uint32_t> frames = std::nullopt,
    std::optional<std::string> title = std::nullopt)
{
    ai::StructuredSceneBrief out;
    out.title = title.value_or("Heading of " + text);
    out.brief = std::move(text);
    out.duration_frames = frames;
    out.explicit_title = title.has_value();
    return out;
}

inline ai::StructuredSceneRequest request(
    std::string direction, std::initializer_list<ai::StructuredSceneBrief> briefs)
{
    ai::StructuredSceneRequest out;
    out.direction = std::move(direction);
    out.briefs = briefs;
    return out;
}

} // namespace planning_test
