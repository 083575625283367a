#pragma once

// The "repairScenes" of an automatic repair pass: for every scene of a final audit that reported an
// error, what the model needs to fix it without reading files first.

#include "model/loaded_project.h"
#include "model/scene_diagnostic.h"
#include "platform/json/value.h"

#include <vector>

namespace ai {

// One object per audit entry with at least one "error" finding whose scene is in the project, in
// report order: sceneId, name, durationFrames, engine (null when the manifest names none),
// codePath, source and every finding of the entry. Never fails; may be empty.
json::Value repair_scene_context(
    const std::vector<model::AgentSceneDiagnostics>& scenes, const model::LoadedProject& project);

} // namespace ai
