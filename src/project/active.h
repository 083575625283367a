#pragma once

// The active project: the folder the editor's commands work on.

#include "platform/guarded.h"
#include "platform/result.h"

#include <filesystem>
#include <optional>

namespace project {

// The lock-guarded active root of the application state ("Project state lock was poisoned.").
using ActiveRoot = Guarded<std::optional<std::filesystem::path>>;

// The folders the web view may load files from; the window shell implements it.
class AssetScope {
public:
    virtual ~AssetScope() = default;
    // Allows `folder` and everything below it, at any depth, for the rest of the process.
    virtual Result<void> allow_asset_folder(const std::filesystem::path& folder) = 0;
};

// A copy of the active root, taken under its lock; "Open or create a project first." when none.
Result<std::filesystem::path> active_root(ActiveRoot& state);

// Makes the canonical `root` the active project: creates its "assets" folder, allows that folder
// in the asset scope, then stores the root.
Result<void> activate_project(AssetScope& scope, ActiveRoot& state, const std::filesystem::path& root);

} // namespace project
