#pragma once

// The scene code file of a canvas visual edit, kept from before the run so that a run the user
// stopped, or one that failed, can put it back: a half-done canvas edit never stays in the project.
// Taking the snapshot first checks that the canvas selection still describes the project on disk.
// Both functions do plain file work on the calling thread and take no lock of the application
// state; the restore takes the project's lock.

#include "model/loaded_project.h"
#include "model/motion_agent_request.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ai {

struct VisualEditSnapshot {
    // The project root joined with the edit's code path.
    std::filesystem::path file_path;
    // The edit's "codePath" as the request gave it (project-relative).
    std::string code_path;
    std::string saved_bytes;

    friend bool operator==(const VisualEditSnapshot&, const VisualEditSnapshot&) = default;
};

// Nothing for a request without a visual edit (nothing is read). Otherwise loads the project and
// checks the selection in this order, failing with the first text that applies:
//   the project-load text;
//   "The selected canvas scene is no longer in this project.";
//   "The selected timeline clip is no longer in this project. Refresh the canvas selection and try
//   again." (the first clip with that id in track order is the selected one);
//   "The selected timeline clip no longer targets this scene. Refresh the selection and try again.";
//   "The selected canvas frame is outside the target scene. Refresh the selection and try again.";
//   "The selected scene code path changed. Refresh the canvas selection and try again.";
//   "Direct object manipulation currently supports Pixi scenes only.";
//   "The scene changed after the canvas preview was created. Refresh the selection and try again.";
//   "Could not snapshot {code path} before the canvas edit: {system error}".
// Writes nothing.
Result<std::optional<VisualEditSnapshot>> prepare_visual_edit_snapshot(
    const std::filesystem::path& root, const model::MotionAgentRequest& request);

enum class VisualEditRestore : uint8_t {
    // The file already held the saved bytes.
    Unchanged,
    // The file held what the run itself last wrote; the saved bytes were put back.
    PutBack,
    // Somebody else changed the file since the run last wrote it (or the run never wrote it): it
    // stays as that change left it.
    LeftAsChangedElsewhere,
};

struct VisualEditRestoration {
    VisualEditRestore what = VisualEditRestore::Unchanged;
    model::LoadedProject project;
};

// Undoes the run's own change of the snapshot's file and nothing else: under the project's lock,
// puts the saved bytes back only while the file still hashes to `own_code_hash` (the code the run
// last wrote there; nothing when it wrote none), then reloads the project. Fails with the read's
// text when the file is there but cannot be read (nothing is known of who changed it), the atomic
// write's text (the file keeps what the run left) or the project-load text.
Result<VisualEditRestoration> restore_visual_edit_snapshot(const std::filesystem::path& root,
    const VisualEditSnapshot& snapshot, const std::optional<std::string>& own_code_hash);

} // namespace ai
