#include "model/scene_inputs.h"

namespace model {

namespace {

using S = SceneSettingsInput;

constexpr auto settings_fields = json::record<S>("SceneSettingsInput",
    json::required("sceneId", &S::scene_id), json::required("name", &S::name),
    json::required("vibe", &S::vibe), json::required("assetPaths", &S::asset_paths))
                                     .array_form();

} // namespace

Result<S> SceneSettingsInput::read(const json::Value& value, const json::ReadContext& cx)
{
    return json::read(value, cx, settings_fields);
}

Result<S> SceneSettingsInput::read(json::Value&& value, const json::ReadContext& cx)
{
    return json::read(std::move(value), cx, settings_fields);
}

} // namespace model
