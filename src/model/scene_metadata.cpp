#include "model/scene_metadata.h"

#include "model/json_support.h"
#include "model/json_writing.h"

namespace model {

namespace {

using M = SceneMetadata;

const auto fields = json::record<M>("SceneMetadata", json::required("schema", &M::schema),
    json::required("id", &M::id), json::required("name", &M::name), json::required("vibe", &M::vibe),
    json::defaulted("assetPaths", &M::asset_paths), json::defaulted("assetHandles", &M::asset_handles),
    json::required("createdAt", &M::created_at), json::required("updatedAt", &M::updated_at),
    json::optional("motionScene", &M::motion_scene))
                        .keep_others(&M::extra);

Result<M> settled(Result<M> metadata, const json::ReadContext& cx)
{
    if (metadata) {
        detail::settle_repeats(metadata->motion_scene, cx);
        detail::settle_repeats(metadata->extra, cx);
    }
    return metadata;
}

} // namespace

Result<M> SceneMetadata::read(const json::Value& value, const json::ReadContext& cx)
{
    return settled(json::read(value, cx, fields), cx);
}

Result<M> SceneMetadata::read(json::Value&& value, const json::ReadContext& cx)
{
    return settled(json::read(std::move(value), cx, fields), cx);
}

json::Value SceneMetadata::to_json() const
{
    json::Object object;
    object.reserve(9 + extra.size());
    object.push_back("schema", schema);
    object.push_back("id", id);
    object.push_back("name", name);
    object.push_back("vibe", vibe);
    object.push_back("assetPaths", writing::strings(asset_paths));
    object.push_back("assetHandles", writing::strings(asset_handles));
    object.push_back("createdAt", created_at);
    object.push_back("updatedAt", updated_at);
    writing::put_optional(object, "motionScene", motion_scene);
    writing::put_extra(object, extra);
    return object;
}

} // namespace model
