#include "model/assets_manifest.h"

#include "platform/json/record.h"

namespace model {

namespace {

using D = AssetDimensions;
using E = AssetManifestEntry;
using A = AssetsManifest;

constexpr auto dimension_fields = json::record<D>(
    "AssetDimensions", json::required("width", &D::width), json::required("height", &D::height))
                                      .refuse_others()
                                      .array_form();

// "video" and "metadata" are held whole, so repeated keys inside them collapse as they are read.
const auto entry_fields = json::record<E>("AssetManifestEntry", json::required("id", &E::id),
    json::required("handle", &E::handle), json::required("path", &E::path),
    json::required("sha256", &E::sha256), json::required("mimeType", &E::mime_type),
    json::required("byteLength", &E::byte_length), json::optional("kind", &E::kind),
    json::optional("role", &E::role), json::optional("sourceHandle", &E::source_handle),
    json::optional("dimensions", &E::dimensions), json::optional("video", &E::video, json::collapsed()),
    json::defaulted("derived", &E::derived).omit_empty(),
    json::defaulted("metadata", &E::metadata, json::Extra {}, json::collapsed<json::Extra>()).omit_empty())
                              .refuse_others()
                              .array_form();

const auto manifest_fields = json::record<A>(
    "AssetsManifest", json::required("schema", &A::schema), json::required("assets", &A::assets))
                                 .refuse_others()
                                 .array_form();

} // namespace

JSON_DEFINE_RECORD(AssetDimensions, dimension_fields)
JSON_DEFINE_RECORD(AssetManifestEntry, entry_fields)
JSON_DEFINE_RECORD(AssetsManifest, manifest_fields)

} // namespace model
