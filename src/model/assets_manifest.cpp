/*
 * Ties the members of the three manifest records to their JSON keys in field tables, from which
 * the macros at the end define the reading and writing members. The records nest: a manifest's
 * list holds entries, and an entry may hold a pixel size, each handled by its own table.
 */
#include "model/assets_manifest.h"

#include "platform/json/record.h"

namespace model {

namespace {

// Field order matters for reading too, since the array form goes by position: [1920, 1080] gives
// width 1920 and height 1080.
constexpr auto dimension_fields = json::record<AssetDimensions>("AssetDimensions",
    json::required("width", &AssetDimensions::width), json::required("height", &AssetDimensions::height))
                                      .refuse_others()
                                      .array_form();

// "video" and "metadata" are held whole, so repeated keys inside them collapse as they are read.
const auto entry_fields = json::record<AssetManifestEntry>("AssetManifestEntry",
    json::required("id", &AssetManifestEntry::id), json::required("handle", &AssetManifestEntry::handle),
    json::required("path", &AssetManifestEntry::path), json::required("sha256", &AssetManifestEntry::sha256),
    json::required("mimeType", &AssetManifestEntry::mime_type),
    json::required("byteLength", &AssetManifestEntry::byte_length),
    json::optional("kind", &AssetManifestEntry::kind), json::optional("role", &AssetManifestEntry::role),
    json::optional("sourceHandle", &AssetManifestEntry::source_handle),
    json::optional("dimensions", &AssetManifestEntry::dimensions),
    json::optional("video", &AssetManifestEntry::video, json::collapsed()),
    json::defaulted("derived", &AssetManifestEntry::derived).omit_empty(),
    json::defaulted("metadata", &AssetManifestEntry::metadata, json::Extra {}, json::collapsed<json::Extra>())
        .omit_empty())
                              .refuse_others()
                              .array_form();

// Both keys are required, so a manifest without files still has to carry an empty "assets" list.
const auto assets_manifest_fields = json::record<AssetsManifest>("AssetsManifest",
    json::required("schema", &AssetsManifest::schema), json::required("assets", &AssetsManifest::assets))
                                        .refuse_others()
                                        .array_form();

} // namespace

// These stand outside the unnamed namespace because a class member can only be defined in a
// namespace that encloses its class.
JSON_DEFINE_RECORD(AssetDimensions, dimension_fields)
JSON_DEFINE_RECORD(AssetManifestEntry, entry_fields)
JSON_DEFINE_RECORD(AssetsManifest, assets_manifest_fields)

} // namespace model
