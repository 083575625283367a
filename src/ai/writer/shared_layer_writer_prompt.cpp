/*
 * Assembles one JSON object and returns it as compact text. The layer's own record and timing say
 * what to build, while the main scenes and the other layers are included as context so that the
 * writer can fit around them. The closing instruction refers to other members by their keys, so
 * renaming a key means changing the prose as well.
 */
#include "ai/writer/shared_layer_writer_prompt.h"

#include "ai/scene_source/scene_sdk_surfaces.h"
#include "ai/writer/main_shot_writer_prompt.h"
#include "ai/writer/writer_asset_context.h"
#include "platform/json/writer.h"

#include <fmt/format.h>

namespace ai {

const std::string_view SHARED_FOREGROUND_LAYER_GUIDANCE
    = "Build only the persistent transparent annotation or foreground motif. "
      "Never turn it into a "
      "boundary transition, add a full-canvas opaque fill, or duplicate the main "
      "scenes' copy and hero "
      "content.";

// Names sharedLayer.purpose, a path into the message built below, as the one thing that can permit
// focal content.
const std::string_view SHARED_BACKGROUND_LAYER_GUIDANCE
    = "Build only a semantic-neutral composition-wide field, texture, or "
      "restrained brand motif. It may "
      "cover the canvas because it renders below the main track. Do not add "
      "titles, maps, networks, "
      "charts, formulas, or focal facts unless sharedLayer.purpose explicitly "
      "declares this layer their "
      "sole owner; never duplicate semantic content from a main scene.";

std::string structured_shared_layer_writer_prompt(const StructuredSceneRequest& request,
    const CreativeDirectorPlan& plan, size_t layer_index, uint32_t canvas_width, uint32_t canvas_height,
    uint32_t fps, uint32_t sequence_start_frame, const json::Value& available_assets,
    const json::Value& mentioned_asset_paths)
{
    // An index past the end throws std::out_of_range here, before anything is built.
    const auto& layer = plan.shared_layers.at(layer_index);
    // Any value other than "foreground" gets the background guidance, not only "background".
    const auto guidance
        = layer.layer == "foreground" ? SHARED_FOREGROUND_LAYER_GUIDANCE : SHARED_BACKGROUND_LAYER_GUIDANCE;

    const auto starts = relative_scene_start_frames(plan.scenes, 0, 0, plan.seams);
    json::Array main_sequence;
    // The index is written from one, so the first scene is 1, unlike the zero-based layer_index. A
    // start list shorter than the scenes would throw at starts.at(i).
    for (size_t i = 0; i < plan.scenes.size(); ++i)
        main_sequence.push_back(json::Object {{"index", i + 1}, {"startFrame", starts.at(i)},
            {"durationFrames", plan.scenes[i].duration_frames}, {"title", plan.scenes[i].title}});

    json::Array other_layers;
    for (size_t i = 0; i < plan.shared_layers.size(); ++i) {
        // Left out by position, not by title, so another layer with the same title is still
        // listed.
        if (i == layer_index) continue;
        const auto& other = plan.shared_layers[i];
        other_layers.push_back(json::Object {{"title", other.title}, {"purpose", other.purpose},
            {"startFrame", other.start_frame}, {"durationFrames", other.duration_frames},
            {"layer", other.layer}, {"role", other.role}});
    }

    // Both starts are given: with a sequence start of 300, a layer starting at 90 has
    // relativeStartFrame 90 and globalStartFrame 390. The instruction's three placeholders take
    // layer, role and guidance in that order.
    json::Object message {
        // A shared layer is never given the director's specialist surfaces.
        {"selectedSdkCapabilities", json::Array {}},
        {"selectedSdkContract", required_scene_sdk_contract({})},
        {"sharedProductionContext",
            shared_production_context(request, plan, canvas_width, canvas_height, fps)},
        {"timelinePlacement",
            json::Object {{"relativeStartFrame", layer.start_frame},
                {"globalStartFrame", saturating_frame_add(sequence_start_frame, layer.start_frame)},
                {"durationFrames", layer.duration_frames}, {"layer", layer.layer}, {"role", layer.role}}},
        {"sharedLayer", layer.to_json()},
        {"mainSequence", std::move(main_sequence)},
        {"otherSharedLayers", std::move(other_layers)},
        {"availableAssets", compact_writer_asset_context(available_assets, mentioned_asset_paths)},
        {"mentionedAssetPaths", mentioned_asset_paths},
        {"instruction",
            fmt::format("ONE FILE = ONE CLIP. Implement only this shared {} {} "
                        "clip; mainSequence is read-only timing context. Never "
                        "implement any main scene or "
                        "internal scene router. {} Return raw JavaScript and match "
                        "sharedLayer.durationFrames exactly. Use local progress; "
                        "sdk.choreo.globalFrame is "
                        "host-owned and must never be guessed.",
                layer.layer, layer.role, guidance)},
    };
    return json::to_compact(message);
}

} // namespace ai
