#pragma once

// A scene deletion as a sequence that a kill may cut at any point. The deletion records what it is
// about to do in ".kestrovan/scene-deletion.json" (the scene id and its trash folder), writes
// "project.json" without the scene, moves the two scene files into the trash folder and then drops
// the record. Whoever takes the project next finishes or forgets what the record describes:
// - "project.json" still lists the scene: the manifest write never happened, or a failed deletion
//   was being taken back; a file of the scene that sits in the trash folder goes back to its
//   place, and the record and its emptied trash folder go.
// - it does not: the scene is deleted; files of it still in "scenes/" and "code/" move into the
//   trash folder, so they are never mistaken for a staged scene and attached again.
// The caller holds the project's lock (project_lock.h).

#include "platform/folder_handle.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace project {

inline constexpr std::string_view scene_deletion_record = ".kestrovan/scene-deletion.json";

// The record of one deletion: the scene's id and the name of its folder in the trash.
struct SceneDeletion {
    std::string scene_id;
    std::string batch;
};

// Writes the record (atomically). Failure: the atomic write's text.
Result<void> record_scene_deletion(const std::filesystem::path& root, const SceneDeletion& deletion);

// Removes the record once the deletion is complete or given up.
void forget_scene_deletion(const std::filesystem::path& root);

// The same two, in the project's ".kestrovan" folder as a command opened it (open_folders.h).
Result<void> record_scene_deletion(const files::Folder& data_folder, const SceneDeletion& deletion);
void forget_scene_deletion(const files::Folder& data_folder);

// Finishes or forgets a deletion that a killed process left behind (see above). Nothing to do
// when there is no record. A record that this program cannot have written (a scene id or trash
// folder name of the wrong form) is dropped without touching any file. Fails when the record or
// "project.json" cannot be read or a file cannot be moved; the record then stays for the next try.
// Empty deletion folders in the trash that no record names (a deletion cut short before its record
// was on disk) go. The project folder, ".kestrovan", its "trash", the deletion's folder there,
// "scenes" and "code" are opened once, without following a link, once the record is read and before
// the first change, and every move and removal is made beneath them (open_folders.h): one of them
// that is a link, or no folder, fails with own_folder_refusal and the record stays.
Result<void> finish_interrupted_scene_deletion(const std::filesystem::path& root);

} // namespace project
