#pragma once

// The scene operations: adding a scene, deleting one into the project's trash, changing a scene's
// name, direction text and assets, and saving its source. Each checks everything it can before its
// first write, writes the scene files before "project.json", takes back what it wrote when a later
// step fails, and replies with the project loaded again from disk. Each holds the project's lock
// (project_lock.h) from its first read to its last write.
//
// The forms that take the active root serve the editor's commands (main thread); the ones that
// take a root serve other subsystems as well (any thread). A root is always the canonical project
// folder. Scene files are read and written only where they resolve inside it (project_paths.h).

#include "model/loaded_project.h"
#include "model/scene_inputs.h"
#include "platform/result.h"
#include "platform/time.h"
#include "project/active.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace project {

// Where a deleted scene's files go: a new folder per deletion, "{milliseconds}-{id}", holding
// "{id}.json" and "{id}.js". Nothing empties it.
inline constexpr std::string_view trash_folder = ".kestrovan/trash";

// Creates "scenes/{id}.json" and "code/{id}.js" for a new scene named after the trimmed name,
// enters it into the scene list (after `after_scene_id`, or last) and, when the project has a
// timeline, onto it; a 3D scene is materialized before "project.json" lists it. An id that the
// manifest lists or whose scene or code file exists on disk is taken ("scenes" or "code" holding
// more than max_scene_folder_entries entries is refused: listing_limit_error). A failure leaves
// "project.json" as it was and no file of the new scene ("assets.manifest.json" may have been
// brought up to date).
Result<model::LoadedProject> add_scene_to_root(const std::filesystem::path& root,
    const model::AddSceneInput& input, const timeutil::Clock& clock = timeutil::system_clock());
Result<model::LoadedProject> add_scene(ActiveRoot& state, const model::AddSceneInput& input,
    const timeutil::Clock& clock = timeutil::system_clock());

// Takes the scene and its clips and seams out of "project.json", then moves the scene's two files
// into a new trash folder, with a record of the deletion kept until the moves are done, so that a
// kill at any moment leaves a project that opens with the scene either there in full or deleted
// (scene_deletion.h; a deletion left half done is finished first). The trash folder is made
// exclusively: when "{milliseconds}-{id}" exists already (the same id deleted twice in one
// millisecond), the first free "{milliseconds}-{id}.{n}" from n = 2 is made instead, so earlier
// trashed files are never touched. A move that fails puts back the files and the manifest.
Result<model::LoadedProject> delete_scene_from_root(const std::filesystem::path& root,
    std::string_view scene_id, const timeutil::Clock& clock = timeutil::system_clock());
Result<model::LoadedProject> delete_scene(
    ActiveRoot& state, std::string_view scene_id, const timeutil::Clock& clock = timeutil::system_clock());

// Sets the scene's name (in its entry and its metadata), direction text and assets; the id, files,
// duration, engine, source and clips stay. A failure to write "project.json" puts the scene's
// metadata file back as it was.
Result<model::LoadedProject> update_scene_settings_in_root(const std::filesystem::path& root,
    const model::SceneSettingsInput& input, const timeutil::Clock& clock = timeutil::system_clock());
Result<model::LoadedProject> update_scene_settings(ActiveRoot& state, const model::SceneSettingsInput& input,
    const timeutil::Clock& clock = timeutil::system_clock());

// Replaces the scene's source and attaches `asset_paths` (project-relative) in addition to the
// scene's own assets; an empty list leaves the scene's assets exactly as they are. The merged list
// is checked whole (at most 64 assets, each a file of the project) before anything is written. The
// source is written first; when the metadata or "project.json" cannot be written after it, the old
// source and metadata are written back. A 3D scene is not materialized again here.
Result<model::LoadedProject> save_scene_code_with_assets_to_root(const std::filesystem::path& root,
    std::string_view scene_id, std::string_view source, std::span<const std::string> asset_paths,
    const timeutil::Clock& clock = timeutil::system_clock());
Result<model::LoadedProject> save_scene_code(ActiveRoot& state, std::string_view scene_id,
    std::string_view source, const timeutil::Clock& clock = timeutil::system_clock());

} // namespace project
