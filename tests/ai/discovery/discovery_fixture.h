/*
 * Builds the project and request values that tests start from and then adjust. A list of DemoScene
 * entries goes through demo_project, which fills the manifest and the loaded scenes from the same
 * data. chat_request supplies a matching request with nothing selected.
 */
#pragma once

// Projects held in memory for the index, tool and context tests: the "Demo" project (canvas
// 1280 × 720 at 30 fps) with the scenes a test lists.

#include "model/loaded_project.h"
#include "model/motion_agent_request.h"

#include <optional>
#include <string>
#include <vector>

namespace discovery_test {

// Tests fill this by position, so the order of the fields matters. Everything after name may be
// left out.
struct DemoScene {
    std::string id;
    std::string name;
    uint32_t duration = 90;
    std::optional<std::string> engine {};
    std::string vibe {};
    std::vector<std::string> asset_paths {};
};

inline model::LoadedProject demo_project(const std::vector<DemoScene>& scenes)
{
    model::LoadedProject project;
    project.root = "/tmp/demo";
    project.manifest.schema = "kestrovan.project.v2";
    project.manifest.name = "Demo";
    project.manifest.canvas = {.width = 1280, .height = 720, .background = "#000000"};
    project.manifest.fps = 30;
    // Both lists keep the given order, so a test can drop a loaded scene from the end and leave
    // its manifest entry. No timeline is set.
    for (const auto& scene : scenes) {
        model::SceneRef ref {.id = scene.id,
            .name = scene.name,
            .scene_path = "scenes/" + scene.id + ".json",
            .code_path = "code/" + scene.id + ".js",
            .duration_frames = scene.duration,
            .engine = scene.engine};
        project.manifest.scenes.push_back(ref);
        model::LoadedScene loaded;
        loaded.scene = ref;
        loaded.metadata.id = scene.id;
        loaded.metadata.name = scene.name;
        loaded.metadata.vibe = scene.vibe;
        loaded.metadata.asset_paths = scene.asset_paths;
        project.scenes.push_back(std::move(loaded));
    }
    return project;
}

inline model::MotionAgentRequest chat_request(std::string message = "make it pop")
{
    model::MotionAgentRequest request;
    request.run_id = "run-1";
    request.message = std::move(message);
    request.model = "vendor/model";
    // An empty chat scope, so the index reads selected=none.
    request.request_scope = model::AgentRequestScope {model::AgentChatScope {}};
    return request;
}

} // namespace discovery_test
