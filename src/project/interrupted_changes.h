#pragma once

// A change that writes several files of a project leaves a record beside them while it writes, so
// that a process killed half-way leaves nothing the next taker of the project cannot settle:
// - a scene deletion (scene_deletion.h);
// - a change of one scene's settings (scene_rename.h);
// - a save of the edited manifest, which rewrites every scene's file and then "project.json": its
//   record is the manifest it writes. The next taker writes that save again, whole (every scene's
//   file, then "project.json"), when the folder still holds the same scenes in the same files and
//   the same schema, and drops the record otherwise; a kill anywhere in the save then leaves it
//   whole or not at all, never some scenes renamed and others not;
// - an import of local assets (asset_import.h), which copies files into "assets" and rewrites the
//   assets manifest: taken back whole unless it was on disk.
// Besides, each change that replaces files holds the files it replaces (change_guards.h): a change
// with a record settles them by it; one without (a save of a scene's code, a change of settings
// that keeps the name, an added scene) is taken back whole.
// The caller holds the project's lock (project_lock.h).

#include "platform/result.h"

#include <filesystem>
#include <string_view>

namespace project {

inline constexpr std::string_view manifest_save_record = ".kestrovan/manifest-save.json";

// Nothing to do, and no file read, when there is no record. Fails only when "project.json" or a
// scene's metadata cannot be read or written; the record then stays.
Result<void> finish_interrupted_manifest_save(const std::filesystem::path& root);

// Every kind, before anything of the project is read.
Result<void> finish_interrupted_changes(const std::filesystem::path& root);

} // namespace project
