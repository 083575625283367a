#pragma once

// Small plan pieces for the writer message tests: every text names its owner, so a message shows
// which record each value came from.

#include "ai/planning/creative_director_plan.h"
#include "ai/records/structured_scene_request.h"

#include <string>

namespace writer_test {

// A request with `direction` and one brief per text, in order.
inline ai::StructuredSceneRequest request(
    const std::string& direction, const std::vector<std::string>& briefs = {})
{
    ai::StructuredSceneRequest request;
    request.direction = direction;
    for (const auto& text : briefs) {
        ai::StructuredSceneBrief brief;
        brief.title = text;
        brief.brief = text;
        request.briefs.push_back(brief);
    }
    return request;
}

inline ai::DirectorScenePlan shot(const std::string& title, uint32_t duration)
{
    return ai::DirectorScenePlan {.title = title,
        .composition = title + " composition",
        .copy = {},
        .focal = title + " focal",
        .capabilities = {},
        .motion = title + " motion",
        .camera = title + " camera",
        .continuity = title + " continuity",
        .transition = title + " transition",
        .duration_frames = duration};
}

inline ai::DirectorSharedLayerPlan layer(
    const std::string& title, const std::string& layer_text, uint32_t start, uint32_t duration)
{
    return ai::DirectorSharedLayerPlan {.title = title,
        .purpose = title + " purpose",
        .start_frame = start,
        .duration_frames = duration,
        .layer = layer_text,
        .role = "persistent",
        .visual_brief = title + " visual",
        .motion_brief = title + " motion",
        .interaction_brief = title + " interaction"};
}

inline ai::DirectorSeamPlan seam(uint64_t after, const std::string& kind, uint32_t duration)
{
    return ai::DirectorSeamPlan {.after_scene_index = after,
        .kind = kind,
        .start_frame = 0,
        .duration_frames = duration,
        .purpose = "join"};
}

} // namespace writer_test
