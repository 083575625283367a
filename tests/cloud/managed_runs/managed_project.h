#pragma once

// Projects for the managed-run tests: a sample project folder with real files, and the project a
// cloud run would return for it (the same project with one scene's code changed and one scene
// added), as the records the cloud sends.

#include "model/loaded_project.h"
#include "model/motion_agent_result.h"
#include "project/load.h"
#include "support/sample_project.h"

#include <filesystem>
#include <string>

namespace test_support {

// What the agent adds to the intro scene's code (which keeps its engine's entry contract).
inline constexpr std::string_view agent_change = "// changed by the agent\n";

// The project at `root` as it stands, changed as an agent run would change it.
inline model::LoadedProject returned_project(const std::filesystem::path& root)
{
    auto project = must(project::load_project_from_root(root), "load");
    project.root = "/somewhere/on/the/cloud";
    for (auto& scene : project.scenes)
        if (scene.scene.id == "intro") scene.code += agent_change;
    const SampleScene outro = sample_scene("outro");
    project.manifest.scenes.push_back(outro.entry);
    project.scenes.push_back({outro.entry, outro.metadata, outro.code, "/somewhere/code/outro.js"});
    return project;
}

inline model::MotionAgentResult returned_result(
    const std::filesystem::path& root, std::string run_id = "run-1")
{
    model::MotionAgentResult result;
    result.run_id = std::move(run_id);
    result.message = "Done on the cloud";
    result.changed = true;
    result.changed_paths = {"code/intro.js", "code/outro.js"};
    result.project = returned_project(root);
    result.provider = model::AiProvider::Openai;
    result.model = "gpt-test";
    result.request_id = "request-9";
    return result;
}

} // namespace test_support
