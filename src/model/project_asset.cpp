/*
 * Maps one asset to and from JSON through a single field table, whose order is also that of the
 * array form, so moving an entry changes what the values of an array mean.
 */
#include "model/project_asset.h"

#include "platform/json/record.h"

namespace model {

namespace {

// "video" is held whole, so repeated keys inside it collapse as it is read.
const auto fields = json::record<ProjectAsset>("ProjectAsset", json::required("id", &ProjectAsset::id),
    json::required("handle", &ProjectAsset::handle), json::required("name", &ProjectAsset::name),
    json::required("relativePath", &ProjectAsset::relative_path),
    json::required("absolutePath", &ProjectAsset::absolute_path),
    json::required("mimeType", &ProjectAsset::mime_type),
    json::required("sizeBytes", &ProjectAsset::size_bytes), json::required("sha256", &ProjectAsset::sha256),
    json::optional("kind", &ProjectAsset::kind), json::optional("role", &ProjectAsset::role),
    json::optional("dimensions", &ProjectAsset::dimensions),
    json::optional("video", &ProjectAsset::video, json::collapsed()))
                        .array_form();

} // namespace

// Reading and writing both follow the table, so a new key needs only its entry there and the
// struct member it points to.
JSON_DEFINE_RECORD(ProjectAsset, fields)

} // namespace model
