#include "model/scene_inputs.h"

#include "platform/json/record.h"

namespace model {

namespace {

using A = AddSceneInput;
using S = SceneSettingsInput;

// "code" and "afterSceneId" are optional without a default: the array form must give their places.
// The fields after "assetPaths" default to absent, so the array may stop before any of them. The
// motion document is held whole, so repeated keys inside it collapse as it is read.
const auto add_fields = json::record<A>("AddSceneInput", json::required("name", &A::name),
    json::required("durationFrames", &A::duration_frames), json::optional("code", &A::code),
    json::optional("afterSceneId", &A::after_scene_id), json::defaulted("assetPaths", &A::asset_paths),
    json::defaulted("engine", &A::engine), json::defaulted("entryFunction", &A::entry_function),
    json::defaulted("motionScene", &A::motion_scene, std::nullopt, json::optional_of(json::collapsed())),
    json::defaulted("timelineClip", &A::timeline_clip))
                            .array_form();

constexpr auto settings_fields = json::record<S>("SceneSettingsInput",
    json::required("sceneId", &S::scene_id), json::required("name", &S::name),
    json::required("vibe", &S::vibe), json::required("assetPaths", &S::asset_paths))
                                     .array_form();

} // namespace

JSON_DEFINE_READ(AddSceneInput, add_fields)
JSON_DEFINE_READ(SceneSettingsInput, settings_fields)

} // namespace model
