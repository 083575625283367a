/*
 * Reads and writes the project manifest through one field table per record, with the manifest's
 * table nesting the others. The four entry points differ only in the form of input they accept;
 * they share one table, so a key added there is understood in every form. Unknown keys are treated
 * in two ways: the canvas, scene entries and manifest keep them in their extra member, while
 * contracts and capabilities refuse them.
 */
#include "model/project_manifest.h"

#include "platform/json/record.h"

#include <utility>

namespace model {

namespace {

// Collapsing acts on the kept members: an unknown "note" holding {"a":1,"a":2} is stored as
// {"a":2}. The "fps" here is optional and separate from the manifest's required one, and nothing
// in these tables compares the two.
constexpr auto canvas_fields = json::record<CanvasSpec>("CanvasSpec",
    json::required("width", &CanvasSpec::width), json::required("height", &CanvasSpec::height),
    json::required("background", &CanvasSpec::background), json::optional("profile", &CanvasSpec::profile),
    json::optional("aspectRatio", &CanvasSpec::aspect_ratio), json::optional("fps", &CanvasSpec::fps))
                                   .keep_others(&CanvasSpec::extra, json::Repeats::Collapse);

// An array carries no keys, so a record that keeps unknown members, like this one, can be read
// from an object only.
constexpr auto scene_ref_fields = json::record<SceneRef>("SceneRef", json::required("id", &SceneRef::id),
    json::required("name", &SceneRef::name), json::required("scenePath", &SceneRef::scene_path),
    json::required("codePath", &SceneRef::code_path),
    json::required("durationFrames", &SceneRef::duration_frames), json::optional("engine", &SceneRef::engine),
    json::optional("entryFunction", &SceneRef::entry_function))
                                      .keep_others(&SceneRef::extra, json::Repeats::Collapse);

// The struct has nowhere to hold an unknown key, so one is refused at load and not silently lost
// at the next save.
constexpr auto contracts_fields = json::record<ProjectContracts>("ProjectContracts",
    json::required("projectFormat", &ProjectContracts::project_format),
    json::required("motionSchema", &ProjectContracts::motion_schema))
                                      .refuse_others()
                                      .array_form();

// Because other keys are refused, adding one here makes files that carry it unreadable to a
// program that still has the shorter table.
constexpr auto capabilities_fields = json::record<PortableProjectCapabilities>("PortableProjectCapabilities",
    json::required("profile", &PortableProjectCapabilities::profile),
    json::required("engines", &PortableProjectCapabilities::engines),
    json::required("entryFunctions", &PortableProjectCapabilities::entry_functions),
    json::required("motionSchemas", &PortableProjectCapabilities::motion_schemas),
    json::required("assetMimeTypes", &PortableProjectCapabilities::asset_mime_types),
    json::required("genericOverlays", &PortableProjectCapabilities::generic_overlays))
                                         .refuse_others()
                                         .array_form();

// The writer follows this order too, so moving an entry changes the text of saved projects even
// when their content is the same.
constexpr auto manifest_fields = json::record<ProjectManifest>("ProjectManifest",
    json::required("schema", &ProjectManifest::schema),
    json::optional("workspaceId", &ProjectManifest::workspace_id),
    json::required("name", &ProjectManifest::name), json::required("createdAt", &ProjectManifest::created_at),
    json::required("updatedAt", &ProjectManifest::updated_at),
    json::required("canvas", &ProjectManifest::canvas), json::required("fps", &ProjectManifest::fps),
    json::required("scenes", &ProjectManifest::scenes),
    json::optional("timeline", &ProjectManifest::timeline),
    json::optional("contracts", &ProjectManifest::contracts),
    json::optional("capabilities", &ProjectManifest::capabilities))
                                     .keep_others(&ProjectManifest::extra, json::Repeats::Collapse);

// Text and buffered content keep every repeat of a key inside the other members' values; a parsed
// value has only the last. Collapsing them makes every form read the same record, and keeps a
// repeat that a load would drop from being written back into "project.json".

} // namespace

// SceneRef also gets a member writer, which lets its keys go into an object that a loaded scene
// then extends with its own.
JSON_DEFINE_RECORD(CanvasSpec, canvas_fields)
JSON_DEFINE_RECORD(SceneRef, scene_ref_fields)
JSON_DEFINE_MEMBER_WRITER(SceneRef, scene_ref_fields)
JSON_DEFINE_RECORD(ProjectContracts, contracts_fields)
JSON_DEFINE_RECORD(PortableProjectCapabilities, capabilities_fields)
JSON_DEFINE_RECORD(ProjectManifest, manifest_fields)

Result<ProjectManifest> ProjectManifest::from_text(std::string_view text)
{
    return json::from_text(text, manifest_fields);
}

Result<ProjectManifest> ProjectManifest::from_value(const json::Value& value)
{
    return json::from_value(value, manifest_fields);
}

Result<ProjectManifest> ProjectManifest::from_value(json::Value&& value)
{
    // A named parameter is an lvalue, so without std::move the value would be passed on as
    // borrowed and its contents could not be moved out.
    return json::from_value(std::move(value), manifest_fields);
}

Result<ProjectManifest> ProjectManifest::from_buffered(const json::Value& value)
{
    // A buffered tree may hold the same key twice, whereas from_value takes values in which each
    // key occurs once, so the two are not interchangeable.
    return json::from_buffered(value, manifest_fields);
}

} // namespace model
