#pragma once

// The target scenes of a structured edit, looked up in the project as the driver just loaded it,
// and what the edit reads of each. Pure.

#include "model/loaded_project.h"
#include "platform/result.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// A copy of the scene of every id, in list order. An id listed again is edited once, at its first
// place: two editors of one original would overwrite each other. Fails with "No valid target
// scenes found for the edit operation." for an empty list and with "Target scene {} is not in the
// active project." for the first id that names no scene (compared byte for byte).
Result<std::vector<model::LoadedScene>> resolve_edit_targets(
    std::span<const std::string> target_ids, const model::LoadedProject& project);

// The scene metadata's motionScene "layer" when it is a string, else "scene".
std::string edit_target_layer(const model::LoadedScene& scene);

} // namespace ai
