#pragma once

// A 3D scene's stored files brought in line with its solver: materializing reads
// "scenes/<id>.json", "project.json" and "code/<id>.js", runs the solver in the worker process and
// rewrites only the scene file, with the declarative document and a stamp that ties it to the code.
//
// Synchronous; a materialization blocks its caller while the worker runs (up to about 12 seconds).
// Takes no lock: callers that change the project hold its lock around the whole change.

#include "model/project_manifest.h"
#include "model/scene_metadata.h"
#include "platform/result.h"
#include "platform/time.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace project {

// Materializes a 3D scene in memory, before any of its files is written: the entry, metadata, asset
// paths (each a file of the canonical `root`) and code are checked as the scene list would check
// them, the materializer runs over `code` with the metadata's document as the previous one, and the
// metadata comes back with the new document, a current stamp and "updatedAt" from `clock`. The
// messages are the checks' own and the materializer's, unchanged.
Result<model::SceneMetadata> materialize_three_scene(const std::filesystem::path& root,
    model::SceneMetadata metadata, const model::SceneRef& entry, std::string_view code,
    const model::CanvasSpec& canvas, uint32_t frame_rate, uint32_t start_frame,
    const timeutil::Clock& clock = timeutil::system_clock());

// The same for a scene on disk: materializes the scene whose metadata is at `scene_path` ("scenes/<id>.json",
// relative to the canonical `root`). `start_frame` is where the scene starts on the project's scene list;
// without one it is the sum of the lengths of the scenes listed before it (of all of them when it is not
// listed yet). The scene need not be in "project.json" yet: a scene being added is checked against
// a provisional entry. Returns the project-relative paths it wrote (the scene path). On any failure
// nothing is written; the messages are the checks' own and the materializer's, unchanged. The file
// is written beneath "scenes" as opened once the solver has run, without a link (open_folders.h):
// a "scenes" that became a link meanwhile is refused with own_folder_refusal.
Result<std::vector<std::string>> materialize_three_scene_file_at(const std::filesystem::path& root,
    std::string_view scene_path, std::optional<uint32_t> start_frame,
    const timeutil::Clock& clock = timeutil::system_clock());

// Whether the metadata's stored 3D document still belongs to `code` (the code file's text): its
// "threeMaterialization" stamp has the current version, the code's hash and the document's hash.
// Tests check the stamp that materializing writes through it.
bool three_materialization_is_current(const model::SceneMetadata& metadata, std::string_view code);

} // namespace project
