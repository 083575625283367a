/*
 * Joins audit entries to the project's scenes by scene id and builds one JSON object for each
 * match, so the model gets source and findings together.
 */
#include "ai/repair/repair_scene_context.h"

#include <algorithm>

namespace ai {

json::Value repair_scene_context(
    const std::vector<model::AgentSceneDiagnostics>& scenes, const model::LoadedProject& project)
{
    json::Array out;
    for (const auto& entry : scenes) {
        const bool failed = std::any_of(entry.diagnostics.begin(), entry.diagnostics.end(),
            [](const model::SceneDiagnostic& d) { return d.severity == "error"; });
        if (!failed) continue;
        const auto scene = std::find_if(project.scenes.begin(), project.scenes.end(),
            [&](const model::LoadedScene& s) { return s.scene.id == entry.scene_id; });
        // An entry whose id the project does not hold is left out, as there is no source to send
        // for it.
        if (scene == project.scenes.end()) continue;
        json::Array diagnostics;
        diagnostics.reserve(entry.diagnostics.size());
        // Severity decided only whether the entry counts: with one error and two warnings, all
        // three findings are sent.
        for (const auto& diagnostic : entry.diagnostics)
            diagnostics.push_back(diagnostic.to_json());
        const model::SceneRef& ref = scene->scene;
        out.push_back(json::Object {{"sceneId", ref.id}, {"name", ref.name},
            {"durationFrames", ref.duration_frames},
            {"engine", ref.engine ? json::Value(*ref.engine) : json::Value(nullptr)},
            {"codePath", ref.code_path}, {"source", scene->code}, {"diagnostics", std::move(diagnostics)}});
    }
    return out;
}

} // namespace ai
