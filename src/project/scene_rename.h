#pragma once

// A scene's name lives in two files: its metadata file and its entry in "project.json". A change
// of settings writes the metadata file first (it holds the whole new setting: name, direction,
// assets and time stamp) and "project.json" after it, so a process killed between the two writes
// would leave the new settings under the old name in the scene list. Before the first of the two
// writes the change records ".kestrovan/scene-rename.json" (the scene id, the old and new names and
// the change's time stamp) and drops it after the last; whoever takes the project next finishes or
// forgets what a left record describes:
// - the metadata file holds the recorded new name and time stamp and the scene's entry still the
//   recorded old name: the metadata write happened and the "project.json" write did not; the entry
//   takes the new name, so the change stands whole as the scene's file already shows it;
// - anything else (the metadata write never happened, the change was finished, or the scene was
//   renamed or deleted since): the record goes and nothing else changes.
// The files the change held (change_guards.h) go before the record: dropped where the change
// stands whole, put back where it never got to its end.
// The caller holds the project's lock (project_lock.h).

#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace project {

inline constexpr std::string_view scene_rename_record = ".kestrovan/scene-rename.json";

struct SceneRename {
    std::string scene_id;
    std::string previous_name;
    std::string name;
    // The "updatedAt" text the change writes into the metadata file and "project.json".
    std::string updated_at;
};

// The record's text.
std::string scene_rename_text(const SceneRename& rename);

// Writes the record (atomically). Failure: the atomic write's text.
// Tests leave a rename record behind to see it recovered.
Result<void> record_scene_rename(const std::filesystem::path& root, const SceneRename& rename);

// Finishes or forgets a change of scene settings that a killed process left behind (see above).
// Nothing to do, and no file read, when there is no record. A record this program cannot have
// written is dropped without touching any file. Fails only when "project.json" or the scene's
// metadata cannot be read or "project.json" cannot be written; the record then stays. The write of
// "project.json" and the record's removal are made beneath the project folder and its ".kestrovan"
// as opened once the record is read (open_folders.h), so that a folder swapped for a link since
// reaches nothing elsewhere.
Result<void> finish_interrupted_scene_rename(const std::filesystem::path& root);

} // namespace project
