#include "model/project_manifest.h"

#include "model/json_support.h"
#include "model/json_writing.h"

#include <utility>

namespace model {

namespace {

using namespace writing;

constexpr auto canvas_fields = json::record<CanvasSpec>("CanvasSpec",
    json::required("width", &CanvasSpec::width), json::required("height", &CanvasSpec::height),
    json::required("background", &CanvasSpec::background), json::optional("profile", &CanvasSpec::profile),
    json::optional("aspectRatio", &CanvasSpec::aspect_ratio), json::optional("fps", &CanvasSpec::fps))
                                   .keep_others(&CanvasSpec::extra);

constexpr auto scene_ref_fields = json::record<SceneRef>("SceneRef", json::required("id", &SceneRef::id),
    json::required("name", &SceneRef::name), json::required("scenePath", &SceneRef::scene_path),
    json::required("codePath", &SceneRef::code_path),
    json::required("durationFrames", &SceneRef::duration_frames), json::optional("engine", &SceneRef::engine),
    json::optional("entryFunction", &SceneRef::entry_function))
                                      .keep_others(&SceneRef::extra);

constexpr auto contracts_fields = json::record<ProjectContracts>("ProjectContracts",
    json::required("projectFormat", &ProjectContracts::project_format),
    json::required("motionSchema", &ProjectContracts::motion_schema))
                                      .refuse_others()
                                      .array_form();

constexpr auto capabilities_fields = json::record<PortableProjectCapabilities>("PortableProjectCapabilities",
    json::required("profile", &PortableProjectCapabilities::profile),
    json::required("engines", &PortableProjectCapabilities::engines),
    json::required("entryFunctions", &PortableProjectCapabilities::entry_functions),
    json::required("motionSchemas", &PortableProjectCapabilities::motion_schemas),
    json::required("assetMimeTypes", &PortableProjectCapabilities::asset_mime_types),
    json::required("genericOverlays", &PortableProjectCapabilities::generic_overlays))
                                         .refuse_others()
                                         .array_form();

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
                                     .keep_others(&ProjectManifest::extra);

// Text and buffered content keep every repeat of a key inside the other members' values; a parsed
// value has only the last. Settling them here makes every form read the same record, and keeps a
// repeat that a load would drop from being written back into "project.json".
template<class R>
Result<R> settled(Result<R> record, const json::ReadContext& cx)
{
    if (record) detail::settle_repeats(record->extra, cx);
    return record;
}

} // namespace

// ---- CanvasSpec ---------------------------------------------------------------------------------

Result<CanvasSpec> CanvasSpec::read(const json::Value& value, const json::ReadContext& cx)
{
    return settled(json::read(value, cx, canvas_fields), cx);
}

Result<CanvasSpec> CanvasSpec::read(json::Value&& value, const json::ReadContext& cx)
{
    return settled(json::read(std::move(value), cx, canvas_fields), cx);
}

json::Value CanvasSpec::to_json() const
{
    json::Object out;
    out.reserve(6 + extra.size());
    put(out, "width", width);
    put(out, "height", height);
    put(out, "background", background);
    put_optional(out, "profile", profile);
    put_optional(out, "aspectRatio", aspect_ratio);
    put_optional(out, "fps", fps);
    put_extra(out, extra);
    return out;
}

// ---- SceneRef -----------------------------------------------------------------------------------

Result<SceneRef> SceneRef::read(const json::Value& value, const json::ReadContext& cx)
{
    return settled(json::read(value, cx, scene_ref_fields), cx);
}

Result<SceneRef> SceneRef::read(json::Value&& value, const json::ReadContext& cx)
{
    return settled(json::read(std::move(value), cx, scene_ref_fields), cx);
}

json::Value SceneRef::to_json() const
{
    json::Object out;
    out.reserve(7 + extra.size());
    put(out, "id", id);
    put(out, "name", name);
    put(out, "scenePath", scene_path);
    put(out, "codePath", code_path);
    put(out, "durationFrames", duration_frames);
    put_optional(out, "engine", engine);
    put_optional(out, "entryFunction", entry_function);
    put_extra(out, extra);
    return out;
}

// ---- ProjectContracts ---------------------------------------------------------------------------

Result<ProjectContracts> ProjectContracts::read(const json::Value& value, const json::ReadContext& cx)
{
    return json::read(value, cx, contracts_fields);
}

Result<ProjectContracts> ProjectContracts::read(json::Value&& value, const json::ReadContext& cx)
{
    return json::read(std::move(value), cx, contracts_fields);
}

json::Value ProjectContracts::to_json() const
{
    json::Object out;
    out.reserve(2);
    put(out, "projectFormat", project_format);
    put(out, "motionSchema", motion_schema);
    return out;
}

// ---- PortableProjectCapabilities ----------------------------------------------------------------

Result<PortableProjectCapabilities> PortableProjectCapabilities::read(
    const json::Value& value, const json::ReadContext& cx)
{
    return json::read(value, cx, capabilities_fields);
}

Result<PortableProjectCapabilities> PortableProjectCapabilities::read(
    json::Value&& value, const json::ReadContext& cx)
{
    return json::read(std::move(value), cx, capabilities_fields);
}

json::Value PortableProjectCapabilities::to_json() const
{
    json::Object out;
    out.reserve(6);
    put(out, "profile", profile);
    put(out, "engines", strings(engines));
    put(out, "entryFunctions", strings(entry_functions));
    put(out, "motionSchemas", strings(motion_schemas));
    put(out, "assetMimeTypes", strings(asset_mime_types));
    put(out, "genericOverlays", generic_overlays);
    return out;
}

// ---- ProjectManifest ----------------------------------------------------------------------------

Result<ProjectManifest> ProjectManifest::read(const json::Value& value, const json::ReadContext& cx)
{
    return settled(json::read(value, cx, manifest_fields), cx);
}

Result<ProjectManifest> ProjectManifest::read(json::Value&& value, const json::ReadContext& cx)
{
    return settled(json::read(std::move(value), cx, manifest_fields), cx);
}

Result<ProjectManifest> ProjectManifest::from_text(std::string_view text)
{
    return json::from_text(text, json::Read<ProjectManifest> {});
}

Result<ProjectManifest> ProjectManifest::from_value(const json::Value& value)
{
    return json::from_value(value, json::Read<ProjectManifest> {});
}

Result<ProjectManifest> ProjectManifest::from_value(json::Value&& value)
{
    return json::from_value(std::move(value), json::Read<ProjectManifest> {});
}

Result<ProjectManifest> ProjectManifest::from_buffered(const json::Value& value)
{
    return json::from_buffered(value, json::Read<ProjectManifest> {});
}

json::Value ProjectManifest::to_json() const
{
    json::Object out;
    out.reserve(11 + extra.size());
    put(out, "schema", schema);
    put_optional(out, "workspaceId", workspace_id);
    put(out, "name", name);
    put(out, "createdAt", created_at);
    put(out, "updatedAt", updated_at);
    put(out, "canvas", canvas.to_json());
    put(out, "fps", fps);
    put(out, "scenes", records(scenes));
    put_optional(out, "timeline", timeline);
    put_optional(out, "contracts", contracts);
    put_optional(out, "capabilities", capabilities);
    put_extra(out, extra);
    return out;
}

} // namespace model
