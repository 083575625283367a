#pragma once

// What the front end asks of the agent in one run: the "request" argument of run_motion_agent and
// cloud_run_managed_agent. Read from a parsed value only (an object by keys, an array by
// position); written to a JSON value, the form a cloud-managed run sends on.

#include "model/agent_operation.h"
#include "model/ai_provider.h"
#include "model/motion_skill_selection.h"
#include "model/pixi_canvas_visual_edit_request.h"
#include "model/scene_diagnostic.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <vector>

namespace model {

struct MotionAgentRequest {
    std::string run_id;
    std::optional<std::string> conversation_id;
    std::string message;
    std::optional<MotionSkillSelection> skill_selection;
    std::vector<ResolvedMotionSkill> resolved_skills;
    AiProvider provider = AiProvider::Openrouter;
    std::string model;
    AgentOperation operation;
    std::optional<AgentRequestScope> request_scope;
    std::vector<AgentHistoryMessage> history;
    std::vector<std::string> mentioned_asset_paths;
    std::vector<MotionAgentReference> references;
    std::optional<std::string> website_profile_id;
    std::vector<SceneDiagnostic> diagnostics;
    std::optional<PixiCanvasVisualEditRequest> visual_edit;

    // Required: "runId", "message", "provider", "model", "operation" (null refused), checked in
    // that order. Optional values read null as absent; lists refuse null. The array form holds
    // eight to fifteen values: the optional and list positions may be cut off the end only.
    // Expecting "struct MotionAgentRequest".
    static Result<MotionAgentRequest> deserialize(const json::Value& value);
    // The required keys always; absent values and empty lists left out.
    json::Value serialize() const;

    JSON_RECORD_MEMBERS(MotionAgentRequest);

    friend bool operator==(const MotionAgentRequest&, const MotionAgentRequest&) = default;
};

} // namespace model
