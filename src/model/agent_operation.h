#pragma once

// What an agent run is asked to do (create scenes or edit them) and where the request was made
// (the chat panel, or a locked edit from the scene inspector or the canvas). Both are unions tagged
// by "kind": read from an object with the tag anywhere, or from an array whose first element is the
// tag and whose later fields may be cut off the end; written as an object with "kind" first.

#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace model {

enum class AgentCreateOperationSource : uint8_t { Chat };
enum class AgentEditOperationSource : uint8_t { Chat, SceneInspector, Canvas };
enum class AgentLockedEditSource : uint8_t { SceneInspector, Canvas };

struct AgentCreateOperation {
    AgentCreateOperationSource source = AgentCreateOperationSource::Chat;
    std::optional<std::string> context_scene_id;

    friend bool operator==(const AgentCreateOperation&, const AgentCreateOperation&) = default;
};

struct AgentEditOperation {
    AgentEditOperationSource source = AgentEditOperationSource::Chat;
    std::string target_scene_id {};
    std::vector<std::string> target_scene_ids {};
    std::optional<std::string> expected_code_hash {};

    // The scenes the edit changes: the non-blank entries of `target_scene_ids` without exact
    // repeats, or, when that list is empty, `target_scene_id` unless it is blank.
    std::vector<std::string> resolved_target_scene_ids() const;

    friend bool operator==(const AgentEditOperation&, const AgentEditOperation&) = default;
};

struct AgentOperation {
    std::variant<AgentCreateOperation, AgentEditOperation> body;

    // The scene the request is about: a create's context scene; an edit's target when it is not
    // empty, else the first of its targets.
    std::optional<std::string_view> selected_scene_id() const;

    // Errors expect "internally tagged enum AgentOperation".
    JSON_RECORD_MEMBERS(AgentOperation);

    friend bool operator==(const AgentOperation&, const AgentOperation&) = default;
};

struct AgentChatScope {
    AgentCreateOperationSource source = AgentCreateOperationSource::Chat;
    std::optional<std::string> selected_scene_id {};
    std::optional<std::string> selected_clip_id {};

    friend bool operator==(const AgentChatScope&, const AgentChatScope&) = default;
};

struct AgentLockedEditScope {
    AgentLockedEditSource source = AgentLockedEditSource::SceneInspector;
    std::string target_scene_id {};
    std::optional<std::string> expected_code_hash {};

    friend bool operator==(const AgentLockedEditScope&, const AgentLockedEditScope&) = default;
};

struct AgentRequestScope {
    std::variant<AgentChatScope, AgentLockedEditScope> body;

    // Errors expect "internally tagged enum AgentRequestScope".
    JSON_RECORD_MEMBERS(AgentRequestScope);

    friend bool operator==(const AgentRequestScope&, const AgentRequestScope&) = default;
};

} // namespace model
