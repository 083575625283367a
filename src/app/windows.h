#pragma once

// Further editor instances: each is a process of its own that shares nothing but files.

#include "bridge/bridge.h"

#include <filesystem>

namespace app {

using bridge::AppHandle;

// The path of the running executable.
Result<std::filesystem::path> running_executable();

// Starts the editor again without arguments, inheriting the environment, the working folder and
// the standard streams, and does not wait for it.
Result<void> open_new_window(const AppHandle& app);

} // namespace app
