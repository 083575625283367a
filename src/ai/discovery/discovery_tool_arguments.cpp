/*
 * Keeps two separate descriptions of each tool call: a schema built as a JSON value for the model,
 * and a field table that turns the model's argument text into a record. Nothing ties the two
 * together, so a renamed key or a new argument has to be changed in the table and in the schema
 * alike. The read functions only hand their table to json::from_text, and the schema functions
 * share the builders scene_ref_schema and object_schema.
 */
#include "ai/discovery/discovery_tool_arguments.h"

#include "platform/json/record.h"

namespace ai {

namespace {

constexpr auto create_scenes_fields
    = json::record<CreateScenesArgs>("CreateScenesArgs", json::optional("reason", &CreateScenesArgs::reason))
          .array_form();

// Not constexpr: the strategy's default is a std::string.
const auto begin_edit_scene_fields = json::record<BeginEditSceneArgs>("BeginEditSceneArgs",
    json::optional("sceneRef", &BeginEditSceneArgs::scene_ref),
    json::defaulted("sceneRefs", &BeginEditSceneArgs::scene_refs),
    json::defaulted("strategy", &BeginEditSceneArgs::strategy, focused_patch_strategy()))
                                         .array_form();

constexpr auto find_scenes_fields
    = json::record<FindScenesArgs>("FindScenesArgs", json::required("query", &FindScenesArgs::query))
          .array_form();

constexpr auto get_scene_context_fields = json::record<GetSceneContextArgs>(
    "GetSceneContextArgs", json::required("sceneRef", &GetSceneContextArgs::scene_ref))
                                              .array_form();

// In array form the question is element 0 and the candidates are element 1, so swapping these
// fields would change how an array call is read.
constexpr auto clarify_request_fields = json::record<ClarifyRequestArgs>("ClarifyRequestArgs",
    json::required("question", &ClarifyRequestArgs::question),
    json::defaulted("candidateSceneRefs", &ClarifyRequestArgs::candidate_scene_refs))
                                            .array_form();

// Matches "S1" and "S12"; "S0", "S01" and "s1" fall outside the pattern.
json::Value scene_ref_schema()
{
    return json::Object {{"type", "string"}, {"pattern", "^S[1-9][0-9]*$"}};
}

// `required` names at most one property; with nullopt the key is left out altogether instead of
// holding an empty array.
json::Value object_schema(json::Object properties, std::optional<std::string_view> required)
{
    json::Object schema {{"type", "object"}, {"properties", std::move(properties)}};
    if (required) schema.push_back("required", json::Array {json::Value(*required)});
    schema.push_back("additionalProperties", false);
    return schema;
}

} // namespace

// A function rather than a namespace-scope string, so begin_edit_scene_fields can call it while
// statics are still being initialized, whatever their order.
std::string focused_patch_strategy()
{
    return "focusedPatch";
}

Result<CreateScenesArgs> read_create_scenes_args(std::string_view text)
{
    return json::from_text(text, create_scenes_fields);
}

Result<BeginEditSceneArgs> read_begin_edit_scene_args(std::string_view text)
{
    return json::from_text(text, begin_edit_scene_fields);
}

Result<FindScenesArgs> read_find_scenes_args(std::string_view text)
{
    return json::from_text(text, find_scenes_fields);
}

Result<GetSceneContextArgs> read_get_scene_context_args(std::string_view text)
{
    return json::from_text(text, get_scene_context_fields);
}

Result<ClarifyRequestArgs> read_clarify_request_args(std::string_view text)
{
    return json::from_text(text, clarify_request_fields);
}

json::Value create_scenes_schema()
{
    return object_schema({{"reason", json::Object {{"type", "string"}, {"maxLength", 240}}}}, std::nullopt);
}

// No property is required, because the target may arrive in sceneRef, in sceneRefs or in both;
// BeginEditSceneTool::run merges them and refuses a call that resolves to no scene. The enum
// repeats the two strategies that run compares against.
json::Value begin_edit_scene_schema()
{
    return object_schema(
        {
            {"sceneRef", scene_ref_schema()},
            {"sceneRefs",
                json::Object {
                    {"type", "array"}, {"items", scene_ref_schema()}, {"minItems", 1}, {"maxItems", 12}}},
            {"strategy",
                json::Object {{"type", "string"}, {"enum", json::Array {"focusedPatch", "rebuildTarget"}}}},
        },
        std::nullopt);
}

json::Value find_scenes_schema()
{
    return object_schema(
        {{"query", json::Object {{"type", "string"}, {"minLength", 1}, {"maxLength", 120}}}}, "query");
}

json::Value get_scene_context_schema()
{
    return object_schema({{"sceneRef", scene_ref_schema()}}, "sceneRef");
}

json::Value clarify_request_schema()
{
    return object_schema(
        {
            {"question", json::Object {{"type", "string"}, {"minLength", 1}, {"maxLength", 300}}},
            {"candidateSceneRefs",
                json::Object {{"type", "array"}, {"maxItems", 8}, {"items", scene_ref_schema()}}},
        },
        "question");
}

} // namespace ai
