#include "model/motion_agent_result.h"

#include "model/ai_provider_field.h"
#include "platform/json/record.h"

namespace model {

namespace {

using R = MotionAgentResult;

const auto result_fields = json::record<R>("MotionAgentResult", json::required("runId", &R::run_id),
    json::required("message", &R::message), json::defaulted("partial", &R::partial),
    json::required("changed", &R::changed), json::required("changedPaths", &R::changed_paths),
    json::optional("selectedSceneId", &R::selected_scene_id).null_when_absent(),
    json::required("project", &R::project), json::required("provider", &R::provider, AiProviderField {}),
    json::required("model", &R::model), json::optional("requestId", &R::request_id).null_when_absent())
                               .array_form();

// The reply body's buffer starts at this size and grows as it fills.
constexpr size_t body_start = 128;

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
    out.reserve(body_start);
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
