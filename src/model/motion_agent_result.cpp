/*
 * Ties the run result to one field table that drives both reading and writing, so the two sides
 * agree on keys and order. Writing goes from body through serialize to an emitter that appends to
 * the caller's string; reading hands text or an already buffered value to the toolkit with the
 * same table.
 */
#include "model/motion_agent_result.h"

#include "model/ai_provider_field.h"
#include "platform/json/record.h"

namespace model {

namespace {

// The order of these entries is also the order of the array form, so moving one changes what the
// values of an array mean.
const auto result_fields = json::record<MotionAgentResult>("MotionAgentResult",
    json::required("runId", &MotionAgentResult::run_id),
    json::required("message", &MotionAgentResult::message),
    json::defaulted("partial", &MotionAgentResult::partial),
    json::required("changed", &MotionAgentResult::changed),
    json::required("changedPaths", &MotionAgentResult::changed_paths),
    json::optional("selectedSceneId", &MotionAgentResult::selected_scene_id).null_when_absent(),
    json::required("project", &MotionAgentResult::project),
    json::required("provider", &MotionAgentResult::provider, AiProviderField {}),
    json::required("model", &MotionAgentResult::model),
    json::optional("requestId", &MotionAgentResult::request_id).null_when_absent())
                               .array_form();

// The reply body's buffer starts at this size and grows as it fills.
constexpr size_t result_body_start = 128;

} // namespace

JSON_DEFINE_RECORD(MotionAgentResult, result_fields)

void MotionAgentResult::serialize(std::string& out, json::TextLayout layout, size_t depth) const
{
    json::Emitter emitter(out, layout, depth);
    write_text(emitter);
}

std::string MotionAgentResult::body() const
{
    std::string out;
    out.reserve(result_body_start);
    // The depth keeps its default of 0 because the reply body is not nested in another text.
    serialize(out, json::TextLayout::Compact);
    return out;
}

Result<MotionAgentResult> MotionAgentResult::deserialize(std::string_view text)
{
    return json::from_text(text, result_fields);
}

Result<MotionAgentResult> MotionAgentResult::deserialize(const json::Value& buffered)
{
    return json::from_buffered(buffered, result_fields);
}

} // namespace model
