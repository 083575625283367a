#pragma once

// A project loaded from a staging folder, told as it reads once the folder has been renamed into
// the project's place: a swap moves the checked files unchanged, so loading them a second time
// only repeats the work.

#include "model/loaded_project.h"

#include <filesystem>
#include <optional>

namespace cloud {

// `project`, loaded from `from`, with its folder and every scene's code path taken to `to` (both
// written as a load writes them). None when a path does not lie inside `from` as written; then
// only a load from `to` can say what it holds.
std::optional<model::LoadedProject> moved_project(
    model::LoadedProject project, const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace cloud
