// Opening a project folder the user chose.

#include "platform/os_error.h"
#include "project/asset_refs.h"
#include "project/assets_store.h"
#include "project/files.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "project/staged_scenes.h"

#include <fmt/format.h>
#include <system_error>

namespace fs = std::filesystem;

namespace project {

namespace {

std::string error_text(const std::error_code& error)
{
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

// Brings the derived parts of every listed scene's metadata up to date on disk: the asset
// identity and the members of the motion document that follow the scene entry and the canvas.
Result<void> refresh_scene_files(const fs::path& root)
{
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    const auto manifest = TRY(read_project_manifest(manifest_path));
    TRY(validate_manifest(manifest));
    const auto assets = TRY(ensure_assets_manifest_current(root));
    for (const auto& entry : manifest.scenes) {
        // Written back where it was read: the resolved file, inside the project.
        const fs::path scene_path = TRY(canonical_project_file(root, root / entry.scene_path));
        auto metadata = TRY(read_scene_metadata(scene_path));
        TRY(reconcile_scene_asset_identity(metadata, assets.assets, entry.id));
        TRY(synchronize_motion_scene(metadata, entry, manifest.canvas, manifest.fps));
        TRY(atomic_json(scene_path, metadata.to_json()));
    }
    return {};
}

} // namespace

Result<model::LoadedProject> open_project(
    AssetScope& scope, ActiveRoot& state, std::string_view path, const timeutil::Clock& clock)
{
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(path), error);
    if (error) return fail(io_error("open project folder", fs::path(path), error_text(error)));
    if (!fs::is_directory(root, error)) return fail(fmt::format("{} is not a directory.", root.string()));

    auto project = [&]() -> Result<model::LoadedProject> {
        const auto lock = lock_project(root);
        TRY(reattach_staged_scenes(root, clock));
        TRY(refresh_scene_files(root));
        return load_project_from_root(root);
    }();
    if (!project) return project;
    TRY(activate_project(scope, state, root));
    return project;
}

} // namespace project
