#pragma once

// The project as agents see it inside their prompts: a compact summary of the manifest, the media
// assets with the ones the user mentioned marked, and the logical design space scene code lays
// things out in. Pure functions building JSON values whose keys keep their order; none can fail.

#include "model/loaded_project.h"
#include "model/project_asset.h"
#include "platform/json/value.h"

#include <cstdint>
#include <span>
#include <string>

namespace ai {

// {"name", "canvas", "fps", "timeline" (one compact entry per scene), "compositionTimeline" (or null)}.
json::Value compact_agent_project(const model::LoadedProject& project);

// One compact scene entry: {"id", "name", "durationFrames", "codePath", "engine", "entryFunction"},
// the last two null when the manifest gives none.
json::Value compact_scene_entry(const model::SceneRef& scene);

// One {"handle", "path", "mimeType", "sizeBytes", "mentioned"} per asset, in list order; a path is
// mentioned when it equals one of `mentioned_paths` exactly.
json::Value project_asset_context(
    std::span<const model::ProjectAsset> assets, std::span<const std::string> mentioned_paths);

// The output scaled so its short edge is at most 720 units: {"width", "height", "outputWidth",
// "outputHeight", "pixelScale", "units"}; a logical size within 0.000001 of a whole number is
// written as that integer.
json::Value scene_viewport_context(uint32_t width, uint32_t height);

} // namespace ai
