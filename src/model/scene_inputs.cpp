#include "model/scene_inputs.h"

#include "model/json_support.h"

namespace model {

namespace {

using A = AddSceneInput;
using S = SceneSettingsInput;

// "code" and "afterSceneId" are optional without a default: the array form must give their places.
// The fields after "assetPaths" default to absent, so the array may stop before any of them.
const auto add_fields = json::record<A>("AddSceneInput", json::required("name", &A::name),
    json::required("durationFrames", &A::duration_frames), json::optional("code", &A::code),
    json::optional("afterSceneId", &A::after_scene_id), json::defaulted("assetPaths", &A::asset_paths),
    json::defaulted("engine", &A::engine), json::defaulted("entryFunction", &A::entry_function),
    json::defaulted("motionScene", &A::motion_scene), json::defaulted("timelineClip", &A::timeline_clip))
                            .array_form();

constexpr auto settings_fields = json::record<S>("SceneSettingsInput",
    json::required("sceneId", &S::scene_id), json::required("name", &S::name),
    json::required("vibe", &S::vibe), json::required("assetPaths", &S::asset_paths))
                                     .array_form();

Result<A> settled(Result<A> input, const json::ReadContext& cx)
{
    if (input) detail::settle_repeats(input->motion_scene, cx);
    return input;
}

} // namespace

Result<A> AddSceneInput::read(const json::Value& value, const json::ReadContext& cx)
{
    return settled(json::read(value, cx, add_fields), cx);
}

Result<A> AddSceneInput::read(json::Value&& value, const json::ReadContext& cx)
{
    return settled(json::read(std::move(value), cx, add_fields), cx);
}

Result<S> SceneSettingsInput::read(const json::Value& value, const json::ReadContext& cx)
{
    return json::read(value, cx, settings_fields);
}

Result<S> SceneSettingsInput::read(json::Value&& value, const json::ReadContext& cx)
{
    return json::read(std::move(value), cx, settings_fields);
}

} // namespace model
