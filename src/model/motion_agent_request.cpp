#include "model/motion_agent_request.h"

#include "model/ai_provider_field.h"
#include "platform/json/record.h"

namespace model {

namespace {

using R = MotionAgentRequest;

// Optional values and lists are defaulted, so the array form may end before any of them; the ones
// before "operation" sit between required positions and so must stand (as null or a list).
const auto request_fields = json::record<R>("MotionAgentRequest", json::required("runId", &R::run_id),
    json::defaulted("conversationId", &R::conversation_id), json::required("message", &R::message),
    json::defaulted("skillSelection", &R::skill_selection),
    json::defaulted("resolvedSkills", &R::resolved_skills).omit_empty(),
    json::required("provider", &R::provider, AiProviderField {}), json::required("model", &R::model),
    json::required("operation", &R::operation), json::defaulted("requestScope", &R::request_scope),
    json::defaulted("history", &R::history).omit_empty(),
    json::defaulted("mentionedAssetPaths", &R::mentioned_asset_paths).omit_empty(),
    json::defaulted("references", &R::references).omit_empty(),
    json::defaulted("websiteProfileId", &R::website_profile_id),
    json::defaulted("diagnostics", &R::diagnostics).omit_empty(),
    json::defaulted("visualEdit", &R::visual_edit))
                                .array_form();

} // namespace

JSON_DEFINE_RECORD(MotionAgentRequest, request_fields)

Result<MotionAgentRequest> MotionAgentRequest::deserialize(const json::Value& value)
{
    return json::from_value(value, request_fields);
}

json::Value MotionAgentRequest::serialize() const
{
    return to_json();
}

} // namespace model
