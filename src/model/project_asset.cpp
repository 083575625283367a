#include "model/project_asset.h"

#include "model/json_support.h"
#include "model/json_writing.h"

namespace model {

namespace {

using P = ProjectAsset;

const auto fields = json::record<P>("ProjectAsset", json::required("id", &P::id),
    json::required("handle", &P::handle), json::required("name", &P::name),
    json::required("relativePath", &P::relative_path), json::required("absolutePath", &P::absolute_path),
    json::required("mimeType", &P::mime_type), json::required("sizeBytes", &P::size_bytes),
    json::required("sha256", &P::sha256), json::optional("kind", &P::kind), json::optional("role", &P::role),
    json::optional("dimensions", &P::dimensions), json::optional("video", &P::video))
                        .array_form();

Result<P> settled(Result<P> asset, const json::ReadContext& cx)
{
    if (asset) detail::settle_repeats(asset->video, cx);
    return asset;
}

} // namespace

Result<P> ProjectAsset::read(const json::Value& value, const json::ReadContext& cx)
{
    return settled(json::read(value, cx, fields), cx);
}

Result<P> ProjectAsset::read(json::Value&& value, const json::ReadContext& cx)
{
    return settled(json::read(std::move(value), cx, fields), cx);
}

json::Value ProjectAsset::to_json() const
{
    json::Object object;
    object.reserve(12);
    object.push_back("id", id);
    object.push_back("handle", handle);
    object.push_back("name", name);
    object.push_back("relativePath", relative_path);
    object.push_back("absolutePath", absolute_path);
    object.push_back("mimeType", mime_type);
    object.push_back("sizeBytes", size_bytes);
    object.push_back("sha256", sha256);
    writing::put_optional(object, "kind", kind);
    writing::put_optional(object, "role", role);
    writing::put_optional(object, "dimensions", dimensions);
    writing::put_optional(object, "video", video);
    return object;
}

} // namespace model
