#pragma once

// A 3D scene's stored files brought in line with its solver: materializing reads
// "scenes/<id>.json", "project.json" and "code/<id>.js", runs the solver in the worker process and
// rewrites only the scene file, with the declarative document and a stamp that ties it to the code.
//
// Synchronous; a materialization blocks its caller while the worker runs (up to about 12 seconds).
// Takes no lock: callers that change the project hold its lock around the whole change.

#include "model/scene_metadata.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace project {

// Materializes the scene whose metadata is at `scene_path` ("scenes/<id>.json", relative to the
// canonical `root`). `start_frame` is where the scene starts on the project's scene list; without
// one it is the sum of the lengths of the scenes listed before it (of all of them when it is not
// listed yet). The scene need not be in "project.json" yet: a scene being added is checked against
// a provisional entry. Returns the project-relative paths it wrote (the scene path). On any failure
// nothing is written; the messages are the checks' own and the materializer's, unchanged.
Result<std::vector<std::string>> materialize_three_scene_file_at(
    const std::filesystem::path& root, std::string_view scene_path, std::optional<uint32_t> start_frame);

// Whether the metadata's stored 3D document still belongs to `code` (the code file's text): its
// "threeMaterialization" stamp has the current version, the code's hash and the document's hash.
bool three_materialization_is_current(const model::SceneMetadata& metadata, std::string_view code);

} // namespace project
