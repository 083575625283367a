/*
 * Turns the requested scene ids into copies of the loaded scenes, failing as a whole if one id is
 * unknown, and reads a scene's layer name from its metadata.
 */
#include "ai/editing/scene_edit_targets.h"

#include <algorithm>
#include <fmt/format.h>

namespace ai {

Result<std::vector<model::LoadedScene>> resolve_edit_targets(
    std::span<const std::string> target_ids, const model::LoadedProject& project)
{
    if (target_ids.empty()) return fail("No valid target scenes found for the edit operation.");
    std::vector<std::string_view> seen;
    std::vector<model::LoadedScene> targets;
    for (const std::string& id : target_ids) {
        // The ids a, b, a yield the scenes a and b. `seen` holds views into `target_ids`, which
        // outlives it.
        if (std::ranges::find(seen, id) != seen.end()) continue;
        seen.push_back(id);
        const auto scene = std::ranges::find_if(
            project.scenes, [&](const model::LoadedScene& candidate) { return candidate.scene.id == id; });
        if (scene == project.scenes.end())
            return fail(fmt::format("Target scene {} is not in the active project.", id));
        targets.push_back(*scene);
    }
    return targets;
}

std::string edit_target_layer(const model::LoadedScene& scene)
{
    const auto& motion = scene.metadata.motion_scene;
    // The metadata may be absent or not an object, so both are ruled out before the lookup.
    if (!motion || !motion->is_object()) return "scene";
    const json::Value* layer = motion->find("layer");
    return layer && layer->is_string() ? layer->as_string() : "scene";
}

} // namespace ai
