// Opening a project folder the user chose.

#include "platform/json/record.h"
#include "platform/os_error.h"
#include "project/asset_refs.h"
#include "project/assets_store.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/folder_swaps.h"
#include "project/interrupted_changes.h"
#include "project/leftovers.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "project/staged_scenes.h"
#include "project/stale_temporaries.h"

#include <fmt/format.h>
#include <system_error>
#include <vector>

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
// identity and the members of the motion document that follow the scene entry and the canvas. A
// file that already holds exactly those bytes is left alone, so opening an unchanged project
// writes nothing. The files are written in the writers' indented form, which may take several
// times the bytes of a compact one: when a file so written, or the scene files together, would be
// larger than the load that follows accepts, none is rewritten and the load judges the files as
// they stand, so that an open never writes what it then refuses. A project whose scene files are
// already past their total is refused here, before anything is written.
Result<void> refresh_scene_files(const fs::path& root)
{
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    const auto manifest = TRY(read_project_manifest(manifest_path));
    TRY(validate_manifest(manifest));
    TRY(count_listed_scene_bytes(root, manifest, "read"));
    const auto assets = TRY(ensure_assets_manifest_current(root));
    std::vector<SceneFileWrite> rewrites;
    SceneBytesTotal read;
    for (const auto& entry : manifest.scenes) {
        // Written back where it was read: the resolved file, inside the project.
        const fs::path scene_path = TRY(canonical_project_file(root, root / entry.scene_path));
        const std::string stored = TRY(read_file(scene_path, max_scene_metadata_file_bytes));
        TRY(read.add(scene_path, stored.size(), "read"));
        auto metadata = json::from_text<model::SceneMetadata>(stored);
        if (!metadata) return fail(parse_error(scene_path, metadata.error()));
        TRY(reconcile_scene_asset_identity(*metadata, assets.assets, entry.id));
        TRY(synchronize_motion_scene(*metadata, entry, manifest.canvas, manifest.fps));
        auto wanted = scene_file_text(scene_path, *metadata);
        if (!wanted) return {};
        if (*wanted != stored) rewrites.push_back({entry.id, scene_path, std::move(*wanted)});
    }
    if (!check_scene_files(root, manifest, rewrites)) return {};
    return write_scene_files(root, manifest, rewrites);
}

} // namespace

Result<model::LoadedProject> open_project(
    AssetScope& scope, ActiveRoot& state, std::string_view path, const timeutil::Clock& clock)
{
    // A swap cut short where names cannot be exchanged may have left no project at the path yet.
    settle_cut_short_swaps(fs::path(path));
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(path), error);
    if (error) return fail(io_error("open project folder", fs::path(path), error_text(error)));
    if (!fs::is_directory(root, error)) return fail(fmt::format("{} is not a directory.", root.string()));

    // Before anything there is read, written or removed: what the open does in ".kestrovan" and
    // the scope it gives "assets" must stay inside the project.
    TRY(check_own_project_folders(root));
    auto project = [&]() -> Result<model::LoadedProject> {
        const auto lock = lock_project(root);
        // Under the lock no writer of this program is using a temporary file of the folder.
        remove_stale_temporaries(root);
        // Staging folders and downloads that a killed operation left; those in use stay.
        TRY(remove_dead_leftovers(root));
        // Before the scene files are brought up to date from the scene list, which must already
        // hold the name a cut-short change wrote into the scene's file.
        TRY(finish_interrupted_changes(root));
        TRY(reattach_staged_scenes(root, clock));
        // What re-attachment passed over because a kill left only its first file.
        remove_lone_scene_files(root);
        TRY(refresh_scene_files(root));
        return load_project_from_root(root);
    }();
    if (!project) return project;
    TRY(activate_project(scope, state, root));
    return project;
}

} // namespace project
