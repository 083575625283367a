#include "model/assets_manifest.h"

#include "model/json_support.h"
#include "model/json_writing.h"

namespace model {

namespace {

using D = AssetDimensions;
using E = AssetManifestEntry;
using A = AssetsManifest;

constexpr auto dimension_fields = json::record<D>(
    "AssetDimensions", json::required("width", &D::width), json::required("height", &D::height))
                                      .refuse_others()
                                      .array_form();

const auto entry_fields = json::record<E>("AssetManifestEntry", json::required("id", &E::id),
    json::required("handle", &E::handle), json::required("path", &E::path),
    json::required("sha256", &E::sha256), json::required("mimeType", &E::mime_type),
    json::required("byteLength", &E::byte_length), json::optional("kind", &E::kind),
    json::optional("role", &E::role), json::optional("sourceHandle", &E::source_handle),
    json::optional("dimensions", &E::dimensions), json::optional("video", &E::video),
    json::defaulted("derived", &E::derived, detail::StringMap {}, detail::StringMapReader {}),
    json::defaulted("metadata", &E::metadata))
                              .refuse_others()
                              .array_form();

const auto manifest_fields = json::record<A>(
    "AssetsManifest", json::required("schema", &A::schema), json::required("assets", &A::assets))
                                 .refuse_others()
                                 .array_form();

Result<E> settled(Result<E> entry, const json::ReadContext& cx)
{
    if (entry) {
        detail::settle_repeats(entry->video, cx);
        detail::settle_repeats(entry->metadata, cx);
    }
    return entry;
}

} // namespace

Result<D> AssetDimensions::read(const json::Value& value, const json::ReadContext& cx)
{
    return json::read(value, cx, dimension_fields);
}

json::Value AssetDimensions::to_json() const
{
    json::Object object;
    object.reserve(2);
    object.push_back("width", width);
    object.push_back("height", height);
    return object;
}

Result<E> AssetManifestEntry::read(const json::Value& value, const json::ReadContext& cx)
{
    return settled(json::read(value, cx, entry_fields), cx);
}

Result<E> AssetManifestEntry::read(json::Value&& value, const json::ReadContext& cx)
{
    return settled(json::read(std::move(value), cx, entry_fields), cx);
}

json::Value AssetManifestEntry::to_json() const
{
    json::Object object;
    object.reserve(13);
    object.push_back("id", id);
    object.push_back("handle", handle);
    object.push_back("path", path);
    object.push_back("sha256", sha256);
    object.push_back("mimeType", mime_type);
    object.push_back("byteLength", byte_length);
    writing::put_optional(object, "kind", kind);
    writing::put_optional(object, "role", role);
    writing::put_optional(object, "sourceHandle", source_handle);
    writing::put_optional(object, "dimensions", dimensions);
    writing::put_optional(object, "video", video);
    if (!derived.empty()) {
        json::Object map;
        map.reserve(derived.size());
        for (const auto& [role_name, derived_handle] : derived)
            map.push_back(role_name, derived_handle);
        object.push_back("derived", std::move(map));
    }
    if (!metadata.empty()) {
        json::Object map;
        map.reserve(metadata.size());
        for (const auto& [key, value] : metadata)
            map.push_back(key, value);
        object.push_back("metadata", std::move(map));
    }
    return object;
}

Result<A> AssetsManifest::read(const json::Value& value, const json::ReadContext& cx)
{
    return json::read(value, cx, manifest_fields);
}

Result<A> AssetsManifest::read(json::Value&& value, const json::ReadContext& cx)
{
    return json::read(std::move(value), cx, manifest_fields);
}

json::Value AssetsManifest::to_json() const
{
    json::Object object;
    object.reserve(2);
    object.push_back("schema", schema);
    object.push_back("assets", writing::records(assets));
    return object;
}

} // namespace model
