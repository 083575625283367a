#include "model/scene_inputs.h"

#include "platform/json/record.h"

namespace model {

namespace {

// "code" and "afterSceneId" are optional without a default: the array form must give their places.
// The fields after "assetPaths" default to absent, so the array may stop before any of them. The
// motion document is held whole, so repeated keys inside it collapse as it is read.
const auto add_fields
    = json::record<AddSceneInput>("AddSceneInput", json::required("name", &AddSceneInput::name),
        json::required("durationFrames", &AddSceneInput::duration_frames),
        json::optional("code", &AddSceneInput::code),
        json::optional("afterSceneId", &AddSceneInput::after_scene_id),
        json::defaulted("assetPaths", &AddSceneInput::asset_paths),
        json::defaulted("engine", &AddSceneInput::engine),
        json::defaulted("entryFunction", &AddSceneInput::entry_function),
        json::defaulted(
            "motionScene", &AddSceneInput::motion_scene, std::nullopt, json::optional_of(json::collapsed())),
        json::defaulted("timelineClip", &AddSceneInput::timeline_clip))
          .array_form();

constexpr auto settings_fields = json::record<SceneSettingsInput>("SceneSettingsInput",
    json::required("sceneId", &SceneSettingsInput::scene_id),
    json::required("name", &SceneSettingsInput::name), json::required("vibe", &SceneSettingsInput::vibe),
    json::required("assetPaths", &SceneSettingsInput::asset_paths))
                                     .array_form();

} // namespace

JSON_DEFINE_READ(AddSceneInput, add_fields)
JSON_DEFINE_READ(SceneSettingsInput, settings_fields)

} // namespace model
