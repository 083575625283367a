// Saving the manifest the editor edited.

#include "project/files.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/project_lock.h"
#include "project/project_store.h"

#include <algorithm>
#include <fmt/format.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

const model::SceneRef* find_scene(const model::ProjectManifest& manifest, std::string_view id)
{
    const auto found = std::ranges::find(manifest.scenes, id, &model::SceneRef::id);
    return found == manifest.scenes.end() ? nullptr : &*found;
}

void follow_project_fps(model::ProjectManifest& manifest)
{
    if (manifest.canvas.profile) manifest.canvas.fps = manifest.fps;
}

// The scenes are added and deleted by their own commands; here only their order, names and
// settings may change.
Result<void> check_same_scene_set(const model::ProjectManifest& edited, const model::ProjectManifest& stored)
{
    if (edited.scenes.size() != stored.scenes.size())
        return fail("Use the add/delete scene commands to change the project scene set.");
    for (const auto& scene : edited.scenes) {
        const model::SceneRef* before = find_scene(stored, scene.id);
        if (!before) return fail(fmt::format("Scene {} is not in the active project.", scene.id));
        if (before->scene_path != scene.scene_path || before->code_path != scene.code_path)
            return fail(fmt::format("Scene {} file paths cannot be changed from the timeline.", scene.id));
    }
    return {};
}

// The schema decides which scene metadata and assets schemas the folder must hold; the editor
// cannot migrate those, so a manifest that changed it would leave a project that no longer opens.
Result<void> check_same_schema(const model::ProjectManifest& edited, const model::ProjectManifest& stored)
{
    if (edited.schema != stored.schema)
        return fail(fmt::format(
            "The project schema {} cannot be changed to {} from the editor.", stored.schema, edited.schema));
    return {};
}

struct SceneFile {
    fs::path path;
    model::SceneMetadata metadata;
};

// Every scene's metadata as it will be written, prepared in full before the first write.
Result<std::vector<SceneFile>> renamed_scene_files(
    const fs::path& root, const model::ProjectManifest& manifest, const std::string& time)
{
    std::vector<SceneFile> files;
    files.reserve(manifest.scenes.size());
    for (const auto& entry : manifest.scenes) {
        const fs::path path = TRY(canonical_project_file(root, root / entry.scene_path));
        auto metadata = TRY(read_scene_metadata(path));
        metadata.name = entry.name;
        metadata.updated_at = time;
        TRY(synchronize_motion_scene(metadata, entry, manifest.canvas, manifest.fps));
        files.push_back(SceneFile {path, std::move(metadata)});
    }
    return files;
}

} // namespace

Result<void> preserve_editor_owned_manifest_fields(
    model::ProjectManifest& edited, const model::ProjectManifest& stored)
{
    const bool portable = stored.workspace_id.has_value();
    edited.workspace_id = stored.workspace_id;
    edited.contracts = stored.contracts;
    edited.capabilities = stored.capabilities;
    edited.created_at = stored.created_at;
    if (portable) {
        edited.canvas.profile = stored.canvas.profile;
        edited.canvas.aspect_ratio = aspect_ratio_text(edited.canvas.width, edited.canvas.height);
    }
    if (portable || edited.canvas.profile) edited.canvas.fps = edited.fps;
    if (!portable) return {};
    for (auto& scene : edited.scenes) {
        const model::SceneRef* before = find_scene(stored, scene.id);
        if (!before) return fail(fmt::format("Scene {} is not in the active project.", scene.id));
        scene.engine = before->engine;
        scene.entry_function = before->entry_function;
    }
    return {};
}

Result<model::LoadedProject> save_project_manifest(
    ActiveRoot& state, model::ProjectManifest edited, const timeutil::Clock& clock)
{
    follow_project_fps(edited);
    TRY(validate_manifest(edited));
    const fs::path root = TRY(active_root(state));

    const auto lock = lock_project(root);
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    const auto stored = TRY(read_project_manifest(manifest_path));
    TRY(validate_manifest(stored));
    TRY(check_same_scene_set(edited, stored));
    TRY(check_same_schema(edited, stored));

    const std::string time = now(clock);
    TRY(preserve_editor_owned_manifest_fields(edited, stored));
    edited.updated_at = time;
    follow_project_fps(edited);
    // What is written must be a manifest that opens: checked before any scene file changes.
    TRY(validate_manifest(edited));

    const auto scene_files = TRY(renamed_scene_files(root, edited, time));
    for (const auto& file : scene_files)
        TRY(atomic_json(file.path, file.metadata.to_json()));
    TRY(atomic_json(manifest_path, edited.to_json()));
    return load_project_from_root(root);
}

} // namespace project
