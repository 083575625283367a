#pragma once

// Re-attaching staged scene files: a scene's "scenes/<id>.json" and "code/<id>.js" on disk without
// an entry in "project.json", because a writer that makes the files first and lists the scene
// afterwards was interrupted, or because the pair was copied into the folder. Opening a project
// runs it first; the agent's project-file tool runs it too.

#include "model/loaded_project.h"
#include "platform/result.h"
#include "platform/time.h"

#include <filesystem>
#include <string>
#include <vector>

namespace project {

struct RecoveredScenes {
    model::LoadedProject project;
    // The re-attached scene ids in the order they were appended (byte order of the ids).
    std::vector<std::string> scene_ids;
};

// Lists every complete, valid staged pair (each file resolved inside `root`, the metadata naming
// its own id, a length from its motion document or its code, a code that fits its engine, a
// current materialization stamp for a 3D scene) and appends them, sorted by id, to the scene list
// and, when the project has a timeline, as main clips after the last one. "project.json" is written
// once, and only when something was re-attached; the scene files are never touched. A pair that
// does not qualify is passed over in silence. Every unlisted scene file with a code file beside it
// counts toward the project's scene total (SceneBytesTotal, with the listed scenes) by its size,
// before it is read, whether it qualifies or not. Fails, writing nothing, when "project.json"
// cannot be resolved, read or validated, "scenes" cannot be listed or holds more than
// max_scene_folder_entries entries, such a file passes the scene total, a clip cannot be placed or
// the grown manifest is invalid; replies with the project loaded afterwards. `root` is canonical.
// Holds the project's lock throughout.
// Tests drive the recovery with its load through it.
Result<RecoveredScenes> recover_staged_scene_pairs(
    const std::filesystem::path& root, const timeutil::Clock& clock = timeutil::system_clock());

// The same without the final load: the re-attached ids only. For callers that load the project
// themselves afterwards (opening does, after more work on the scene files).
Result<std::vector<std::string>> reattach_staged_scenes(
    const std::filesystem::path& root, const timeutil::Clock& clock = timeutil::system_clock());

// The same for a caller that holds the project's lock and loaded the project under that hold
// after its last change: the scene list is taken from `loaded` rather than read again, and
// "project.json" is read (and re-checked) only when a staged pair is found. The same ids and the
// same file as the form above.
Result<std::vector<std::string>> reattach_staged_scenes(const std::filesystem::path& root,
    const model::ProjectManifest& loaded, const timeutil::Clock& clock = timeutil::system_clock());

// Removes each "scenes/<id>.json" that a scene creation of this program killed between its first
// and second write left: a scene the scene list does not name, whose code file does not exist, and
// whose file is what the creation writes (this user's regular file with one name, scene metadata of
// the project's scene schema naming its own id). Any other file stays, as does a pair, which
// re-attachment lists. Best effort: nothing is reported; what lies past the listing's bound, or
// past what the listed scenes leave of the scene total, is not read. The caller holds the project's lock, so
// no creation is between its writes; opening runs it after re-attachment. "scenes" (and "code") are
// opened once without following a link, and each file is judged, read and removed through them.
void remove_lone_scene_files(const std::filesystem::path& root);

} // namespace project
