#pragma once

// The project-level operations of the editor's commands and of the cloud's first sync: creating a
// project folder, telling whether a folder holds a project, opening one, saving the manifest the
// editor edited, and turning a local project into a portable one. Each reads the folder afresh
// and replies with the project loaded again from disk (load.h); the ones that change a project hold
// its lock (project_lock.h) from their read of "project.json" to their last write.

#include "model/loaded_project.h"
#include "model/project_inspection.h"
#include "model/project_manifest.h"
#include "platform/result.h"
#include "platform/time.h"
#include "project/active.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace project {

// Width and height divided by their greatest common divisor (by 1 when it is 0 or 1), joined by
// ":": 1920 and 1080 give "16:9".
std::string aspect_ratio_text(uint32_t width, uint32_t height);

// The folder name a project name gives: its ASCII letters and digits, lower-cased, runs of anything
// else turned into one "-" between them; "kestrovan-project" when nothing is left.
std::string project_folder_name(std::string_view name);

// Makes a new project folder named after `name` inside `parent_path` (the tree of folders, a
// "project.json" of a portable v2 project without scenes, an empty v2 assets manifest), loads it
// and makes it the active project. Fails before writing on a bad name or canvas, a parent that is
// no folder, or a folder of that name that exists already; a failure after the folder was made
// leaves what was made and the active project as it was.
Result<model::LoadedProject> create_project(AssetScope& scope, ActiveRoot& state,
    std::string_view parent_path, std::string_view name, uint32_t width, uint32_t height,
    const timeutil::Clock& clock = timeutil::system_clock());

// Whether `path` holds a project that opens, and if not why, as one of the fixed replies. Never
// fails, and writes nothing: the assets upkeep of its load is done in memory, and it makes no lock
// file.
model::ProjectInspection inspect_project_directory(std::string_view path);

// The reply of an inspection; it names the project only when `kind` is valid.
model::ProjectInspection inspection(
    model::InspectionKind kind, std::string message, std::optional<std::string> name = std::nullopt);

// Makes the folder canonical, re-attaches staged scene files, rewrites every listed scene's
// metadata with its asset identity reconciled and its motion document synchronised (pretty JSON,
// "updatedAt" untouched), loads the project and makes it the active one. The active project
// changes only on success; files rewritten before a failure stay rewritten.
Result<model::LoadedProject> open_project(AssetScope& scope, ActiveRoot& state, std::string_view path,
    const timeutil::Clock& clock = timeutil::system_clock());

// Saves the editor's edited manifest into the active project. The scene set and the scenes' file
// paths may not change, nor the project's schema; the fields the core owns (workspace id,
// contracts, capabilities, createdAt, and in a portable project the canvas profile, aspect ratio
// and the scenes' engines) are taken from the stored manifest; updatedAt becomes the time of the
// save, in every scene file too. Everything is checked before the first write; then every scene's
// metadata (renamed, synchronised) and last "project.json" are rewritten, with a record beside them
// that makes a save cut short by a kill whole for the next taker (interrupted_changes.h); on a
// failure the scene files get their old bytes back.
Result<model::LoadedProject> save_project_manifest(ActiveRoot& state, model::ProjectManifest edited,
    const timeutil::Clock& clock = timeutil::system_clock());

// Copies the fields the core owns from `stored` into `edited` (see save_project_manifest). Fails
// with "Scene {id} is not in the active project." when a portable project's edited scene is not in
// `stored`.
Result<void> preserve_editor_owned_manifest_fields(
    model::ProjectManifest& edited, const model::ProjectManifest& stored);

// Makes a local project portable before its first cloud sync: a new workspace id, the contracts and
// capabilities of its schema, a canvas profile, aspect ratio and frame rate, an explicit engine and
// entry function per scene (scene files synchronised to match). Everything is checked before the
// first write; the scene files go first and "project.json" last, time stamps unchanged. A project
// that has a workspace id is returned as loaded and nothing is written.
Result<model::LoadedProject> migrate_project_for_first_sync(const std::filesystem::path& root);

} // namespace project
