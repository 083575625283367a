#include "model/loaded_project.h"

#include "model/json_writing.h"

#include <algorithm>

namespace model {

namespace {

using S = LoadedScene;
using P = LoadedProject;

// The members that are not its own reach the scene's entry reader as buffered content, in input
// order, after the own keys are settled.
const auto scene_fields = json::record<S>("LoadedScene", json::required("metadata", &S::metadata),
    json::defaulted("code", &S::code), json::defaulted("absoluteCodePath", &S::absolute_code_path))
                              .flatten_others(&S::scene);

const auto project_fields = json::record<P>("LoadedProject", json::required("root", &P::root),
    json::required("manifest", &P::manifest), json::required("scenes", &P::scenes))
                                .array_form();

} // namespace

Result<S> LoadedScene::read(const json::Value& value, const json::ReadContext& cx)
{
    return json::read(value, cx, scene_fields);
}

Result<S> LoadedScene::read(json::Value&& value, const json::ReadContext& cx)
{
    return json::read(std::move(value), cx, scene_fields);
}

json::Value LoadedScene::to_json() const
{
    json::Value value = scene.to_json();
    auto& members = value.as_object().members();
    const auto own = scene_fields.keys();
    std::erase_if(members, [&](const json::Member& member) {
        return std::find(own.begin(), own.end(), member.key) != own.end();
    });
    members.reserve(members.size() + own.size());
    auto& object = value.as_object();
    writing::put(object, "metadata", metadata.to_json());
    writing::put(object, "code", code);
    writing::put(object, "absoluteCodePath", absolute_code_path);
    return value;
}

Result<P> LoadedProject::read(const json::Value& value, const json::ReadContext& cx)
{
    return json::read(value, cx, project_fields);
}

Result<P> LoadedProject::read(json::Value&& value, const json::ReadContext& cx)
{
    return json::read(std::move(value), cx, project_fields);
}

json::Value LoadedProject::to_json() const
{
    json::Object object;
    object.reserve(3);
    writing::put(object, "root", root);
    writing::put(object, "manifest", manifest.to_json());
    writing::put(object, "scenes", writing::records(scenes));
    return object;
}

} // namespace model
