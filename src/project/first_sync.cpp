// Preparing a local project for its first cloud sync.

#include "platform/ids.h"
#include "project/files.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "project/scene_rules.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

constexpr std::string_view legacy_canvas_profile = "legacy-v1";

// A scene's resolved path and its adjusted metadata, held in memory until every scene has passed
// its checks.
struct SceneFile {
    fs::path path;
    model::SceneMetadata metadata;
};

// Setting workspace_id is what marks the project as migrated: migrate_project_for_first_sync
// returns early once it is present. An existing canvas profile is kept, while the other fields set
// here are overwritten.
void make_portable(model::ProjectManifest& manifest)
{
    manifest.workspace_id = ids::uuid_v4();
    manifest.contracts = project_contracts(manifest.schema);
    manifest.capabilities = project_capabilities(manifest.schema);
    if (!manifest.canvas.profile) manifest.canvas.profile = std::string(legacy_canvas_profile);
    manifest.canvas.aspect_ratio = aspect_ratio_text(manifest.canvas.width, manifest.canvas.height);
    manifest.canvas.fps = manifest.fps;
}

// A scene without an engine was written before engines were explicit: a canvas scene names its
// entry function somewhere in its code, comments included; otherwise its motion document decides.
std::string decided_engine(const model::SceneRef& entry, const model::LoadedScene& scene)
{
    if (entry.engine) return *entry.engine;
    if (scene.code.find("drawAnimatedFrame") != std::string::npos) return std::string(engine_canvas2d);
    return std::string(scene_engine(entry, scene.metadata.motion_scene));
}

// Updates `entry` in place, inside the caller's manifest, but works on a copy of the loaded
// metadata. Nothing is written here.
Result<SceneFile> portable_scene(const fs::path& root, model::SceneRef& entry,
    const model::LoadedProject& loaded, const model::ProjectManifest& manifest)
{
    const auto found
        = std::ranges::find(loaded.scenes, entry.id, [](const auto& scene) { return scene.scene.id; });
    if (found == loaded.scenes.end())
        return fail(fmt::format("Scene {} is missing during first-sync migration.", entry.id));
    const std::string engine = decided_engine(entry, *found);
    // Engine and entry function are settled first, because the two metadata calls below take the
    // entry as it then stands.
    entry.entry_function = std::string(entry_function_for_engine(engine));
    entry.engine = engine;

    model::SceneMetadata metadata = found->metadata;
    TRY(synchronize_motion_scene(metadata, entry, manifest.canvas, manifest.fps));
    TRY(validate_metadata(metadata, entry, manifest.canvas, manifest.fps));
    const fs::path path = TRY(canonical_project_file(root, root / entry.scene_path));
    return SceneFile {path, std::move(metadata)};
}

} // namespace

Result<model::LoadedProject> migrate_project_for_first_sync(const fs::path& root)
{
    // Kept to the end of the function, so the load, the writes and the final load happen under one
    // lock.
    const auto lock = lock_project(root);
    auto loaded = TRY(load_project_from_root(root));
    if (loaded.manifest.workspace_id) return loaded;

    model::ProjectManifest manifest = loaded.manifest;
    // Must come before the loop, which checks each scene against the canvas and fps set here.
    make_portable(manifest);
    std::vector<SceneFile> files;
    files.reserve(manifest.scenes.size());
    for (auto& entry : manifest.scenes)
        files.push_back(TRY(portable_scene(root, entry, loaded, manifest)));
    // Waits for the loop, which fills in each entry's engine and entry function.
    TRY(validate_manifest(manifest));

    // Every file is prepared and checked against the limits the open holds it to, the scene files'
    // total included, before the first is written.
    std::vector<SceneFileWrite> writes;
    writes.reserve(files.size());
    // `files` was filled in the order of manifest.scenes, so index i means the same scene in both.
    for (size_t i = 0; i < files.size(); ++i)
        writes.push_back(SceneFileWrite {
            manifest.scenes[i].id, files[i].path, TRY(scene_file_text(files[i].path, files[i].metadata))});
    TRY(check_scene_files(root, manifest, writes));
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    const std::string manifest_text = TRY(project_manifest_text(manifest_path, manifest));

    // Scenes go first and the manifest last: if a scene write fails, the manifest text with the
    // new workspace_id is not written, and a later call can migrate again.
    TRY(write_scene_files(root, manifest, writes));
    TRY(write_project_manifest_text(manifest_path, manifest_text));
    // `loaded` still holds the state from before the migration, so the result is read afresh from
    // the written files.
    return load_project_from_root(root);
}

} // namespace project
