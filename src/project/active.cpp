#include "project/active.h"

#include "project/files.h"

namespace project {

Result<std::filesystem::path> active_root(ActiveRoot& state)
{
    auto root = TRY(state.lock());
    if (!*root) return fail("Open or create a project first.");
    return **root;
}

Result<void> activate_project(AssetScope& scope, ActiveRoot& state, const std::filesystem::path& root)
{
    // The scope the window gives the page holds only the project's own folder.
    TRY(check_own_project_folders(root));
    auto assets = root / "assets";
    TRY(create_directories(assets, "create assets directory"));
    if (auto allowed = scope.allow_asset_folder(assets); !allowed)
        return fail("Could not authorize project assets: " + allowed.error());
    auto active = TRY(state.lock());
    *active = root;
    return {};
}

} // namespace project
