#include "model/scene_metadata.h"

#include "platform/json/record.h"

namespace model {

namespace {

using M = SceneMetadata;

// The motion document and the members kept aside are held whole, so repeated keys inside them
// collapse as they are read.
const auto fields = json::record<M>("SceneMetadata", json::required("schema", &M::schema),
    json::required("id", &M::id), json::required("name", &M::name), json::required("vibe", &M::vibe),
    json::defaulted("assetPaths", &M::asset_paths), json::defaulted("assetHandles", &M::asset_handles),
    json::required("createdAt", &M::created_at), json::required("updatedAt", &M::updated_at),
    json::optional("motionScene", &M::motion_scene, json::collapsed()))
                        .keep_others(&M::extra, json::Repeats::Collapse);

} // namespace

JSON_DEFINE_RECORD(SceneMetadata, fields)

} // namespace model
