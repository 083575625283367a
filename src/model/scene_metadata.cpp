#include "model/scene_metadata.h"

#include "platform/json/record.h"

namespace model {

namespace {

// The motion document and the members kept aside are held whole, so repeated keys inside them
// collapse as they are read.
const auto metadata_fields = json::record<SceneMetadata>("SceneMetadata",
    json::required("schema", &SceneMetadata::schema), json::required("id", &SceneMetadata::id),
    json::required("name", &SceneMetadata::name), json::required("vibe", &SceneMetadata::vibe),
    json::defaulted("assetPaths", &SceneMetadata::asset_paths),
    json::defaulted("assetHandles", &SceneMetadata::asset_handles),
    json::required("createdAt", &SceneMetadata::created_at),
    json::required("updatedAt", &SceneMetadata::updated_at),
    json::optional("motionScene", &SceneMetadata::motion_scene, json::collapsed()))
                                 .keep_others(&SceneMetadata::extra, json::Repeats::Collapse);

} // namespace

JSON_DEFINE_RECORD(SceneMetadata, metadata_fields)

} // namespace model
