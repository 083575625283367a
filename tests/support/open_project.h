#pragma once

// Opening a project the way the editor does, for tests that have no window: the asset scope that a
// window would widen accepts every folder.

#include "project/active.h"
#include "project/project_store.h"

#include <filesystem>

namespace test_support {

class NoAssetScope final : public project::AssetScope {
public:
    Result<void> allow_asset_folder(const std::filesystem::path&) override { return {}; }
};

inline Result<model::LoadedProject> open_project_at(const std::filesystem::path& root)
{
    NoAssetScope scope;
    project::ActiveRoot active("Project state lock was poisoned.");
    return project::open_project(scope, active, root.string());
}

} // namespace test_support
