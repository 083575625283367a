/*
 * Builds the JSON that describes a project to a model, each public function working from its
 * arguments alone. compact_agent_project fills its timeline through compact_scene_entry, so a
 * scene looks the same alone or inside the project. Absent optional values are written as null
 * instead of being left out, which keeps the set of keys constant.
 */
#include "ai/discovery/agent_prompt_context.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace ai {

namespace {

json::Value optional_text(const std::optional<std::string>& text)
{
    return text ? json::Value(*text) : json::Value();
}

// The nearest whole number (halfway away from zero) when the value is within 0.000001 of it.
json::Value logical_size(double value)
{
    const double whole = std::round(value);
    if (std::abs(value - whole) < 0.000001) {
        // A negative value needs the signed cast, as converting it to an unsigned type is
        // undefined.
        if (whole < 0) return json::Value(static_cast<int64_t>(whole));
        return json::Value(static_cast<uint64_t>(whole));
    }
    return json::Value(value);
}

} // namespace

json::Value compact_scene_entry(const model::SceneRef& scene)
{
    return json::Object {{"id", scene.id}, {"name", scene.name}, {"durationFrames", scene.duration_frames},
        {"codePath", scene.code_path}, {"engine", optional_text(scene.engine)},
        {"entryFunction", optional_text(scene.entry_function)}};
}

json::Value compact_agent_project(const model::LoadedProject& project)
{
    const auto& manifest = project.manifest;
    json::Array timeline;
    timeline.reserve(manifest.scenes.size());
    for (const auto& scene : manifest.scenes)
        timeline.push_back(compact_scene_entry(scene));
    return json::Object {{"name", manifest.name}, {"canvas", manifest.canvas.to_json()},
        {"fps", manifest.fps}, {"timeline", std::move(timeline)},
        {"compositionTimeline", manifest.timeline ? manifest.timeline->to_json() : json::Value()}};
}

json::Value project_asset_context(
    std::span<const model::ProjectAsset> assets, std::span<const std::string> mentioned_paths)
{
    // The set holds views into the caller's strings and lives only for this call; repeated paths
    // collapse into one.
    const std::set<std::string_view> mentioned(mentioned_paths.begin(), mentioned_paths.end());
    json::Array out;
    out.reserve(assets.size());
    for (const auto& asset : assets)
        out.push_back(json::Object {{"handle", asset.handle}, {"path", asset.relative_path},
            {"mimeType", asset.mime_type}, {"sizeBytes", asset.size_bytes},
            {"mentioned", mentioned.contains(asset.relative_path)}});
    return out;
}

json::Value scene_viewport_context(uint32_t width, uint32_t height)
{
    // A zero edge gives an infinite quotient and so the scale 1.
    const double short_edge = std::min(width, height);
    // For 1920x1080 the scale is 720/1080, giving 1280x720 and a pixelScale of 1.5. For 640x360
    // the quotient is 2, so the cap of 1 keeps the size as it is.
    const double scale = std::min(720.0 / short_edge, 1.0);
    return json::Object {{"width", logical_size(width * scale)}, {"height", logical_size(height * scale)},
        {"outputWidth", width}, {"outputHeight", height}, {"pixelScale", 1.0 / scale},
        {"units", "stable logical design units"}};
}

} // namespace ai
