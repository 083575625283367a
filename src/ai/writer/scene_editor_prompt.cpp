/*
 * Builds the JSON message for editing one existing scene. The request, scene facts, canvas, assets
 * and complete source go into a single object, and the presence of a visual edit selects which of
 * two instructions closes it. The function keeps no state and only reads its inputs.
 */
#include "ai/writer/scene_editor_prompt.h"

#include "platform/json/writer.h"

namespace ai {

// Refers to currentSource and userRequest by their message keys, so those names must change
// together. As with the other instruction, the header's extern declaration makes the constant
// visible to other files.
const std::string_view SCENE_CODE_EDIT_INSTRUCTION
    = "Modify the currentSource to fulfill the userRequest. Make precise focused changes. Preserve all "
      "unrelated working animations, timing, sceneDurationFrames, styles, labeled objects, and assets. "
      "Return a localized replace_span or replace_spans JSON patch for focused edits (preferred), or "
      "complete raw JavaScript code only if the user explicitly requested a complete scene rewrite.";

// Sent only along with a filled visualEdit entry. Removal is spelled out for the whole scene
// lifetime because sampleFrame, which limits the position and scale edits to the assignments
// active there, would otherwise suggest removing the object at one frame only.
const std::string_view SCENE_VISUAL_EDIT_INSTRUCTION
    = "Apply all objectEdits to the currentSource. selectedHandle identifies labeled Pixi objects. "
      "localPositionAfter and localScaleAfter are authoritative source-space targets measured at "
      "sampleFrame. Patch the update assignments that are active at sampleFrame, preserving responsive "
      "rect-based behavior, unrelated source, labels, and the existing scene structure. For an object "
      "edit with remove:true, permanently remove only that exact labeled object across the complete "
      "scene lifetime: its construction or attachment, its object-specific animation and update "
      "accesses, and any stale state references; sampleFrame identifies the target but does not limit "
      "the removal to one frame. Do not merely hide the object with alpha, visible, or renderable, and "
      "preserve its timeline clip, scene, shared assets, shared helpers, siblings, and objects outside "
      "the selected object's subtree. Return a localized replace_span or replace_spans JSON patch "
      "(preferred) or complete raw JavaScript code.";

// visual_edit may be null, which means a plain code edit. The pointer is tested twice, for the
// visualEdit value and for the instruction, and both tests must agree or the model would be told
// to apply edits that it was not given.
std::string structured_scene_editor_prompt(std::string_view user_request, const model::LoadedScene& scene,
    const model::PixiCanvasVisualEditRequest* visual_edit, uint32_t canvas_width, uint32_t canvas_height,
    uint32_t fps, const json::Value& available_assets, const json::Value& mentioned_asset_paths)
{
    const auto& entry = scene.scene;
    // A scene that records no engine is reported as "pixi".
    json::Object message {
        {"userRequest", user_request},
        {"scene",
            json::Object {
                {"id", entry.id},
                {"name", entry.name},
                {"durationFrames", entry.duration_frames},
                {"codePath", entry.code_path},
                {"engine", entry.engine.value_or("pixi")},
                {"vibe", scene.metadata.vibe},
            }},
        {"viewport", json::Object {{"width", canvas_width}, {"height", canvas_height}, {"fps", fps}}},
        {"visualEdit", visual_edit ? visual_edit->to_json() : json::Value()},
        {"availableAssets", available_assets},
        {"mentionedAssetPaths", mentioned_asset_paths},
        {"currentSource", scene.code},
        {"instruction", visual_edit ? SCENE_VISUAL_EDIT_INSTRUCTION : SCENE_CODE_EDIT_INSTRUCTION},
    };
    return json::to_compact(message);
}

} // namespace ai
