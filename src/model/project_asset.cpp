#include "model/project_asset.h"

#include "platform/json/record.h"

namespace model {

namespace {

using P = ProjectAsset;

// "video" is held whole, so repeated keys inside it collapse as it is read.
const auto fields = json::record<P>("ProjectAsset", json::required("id", &P::id),
    json::required("handle", &P::handle), json::required("name", &P::name),
    json::required("relativePath", &P::relative_path), json::required("absolutePath", &P::absolute_path),
    json::required("mimeType", &P::mime_type), json::required("sizeBytes", &P::size_bytes),
    json::required("sha256", &P::sha256), json::optional("kind", &P::kind), json::optional("role", &P::role),
    json::optional("dimensions", &P::dimensions), json::optional("video", &P::video, json::collapsed()))
                        .array_form();

} // namespace

JSON_DEFINE_RECORD(ProjectAsset, fields)

} // namespace model
