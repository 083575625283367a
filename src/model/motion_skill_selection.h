#pragma once

// The parts of an agent run request that stand on their own: how the motion skills were chosen,
// the front end's receipt for each resolved skill, an attached reference file and an earlier turn
// of the conversation. Each reads from an object (other keys skipped) or from an array of its
// fields in order, expecting "struct <Name>"; each writes an object in the same key order.

#include "model/assets_manifest.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {

enum class MotionSkillSelectionMode : uint8_t { Auto, Manual };

// "auto" or "manual", exactly; also an object whose one member is named so and holds null.
Result<MotionSkillSelectionMode> read_motion_skill_selection_mode(
    const json::Value& value, const json::ReadContext& cx);
json::Value to_json(MotionSkillSelectionMode mode);

struct MotionSkillSelection {
    MotionSkillSelectionMode mode = MotionSkillSelectionMode::Auto;
    std::optional<std::string> domain_skill_id {};
    std::optional<std::string> style_skill_id {};
    std::optional<std::string> format_skill_id {};
    std::vector<std::string> constraint_skill_ids {};

    // Absent ids and an empty constraint list are left out.
    JSON_RECORD_MEMBERS(MotionSkillSelection);

    friend bool operator==(const MotionSkillSelection&, const MotionSkillSelection&) = default;
};

struct ResolvedMotionSkill {
    std::string id;
    std::string name;
    std::string category;
    std::string version;
    std::string source;
    std::string content_fingerprint;

    JSON_RECORD_MEMBERS(ResolvedMotionSkill);

    friend bool operator==(const ResolvedMotionSkill&, const ResolvedMotionSkill&) = default;
};

struct MotionAgentReference {
    std::string path {};
    std::string name {};
    std::string type {};
    std::string mime_type {};
    uint64_t size_bytes = 0;
    std::optional<AssetDimensions> dimensions {};

    // "dimensions" left out when absent, and may be cut off the array form.
    JSON_RECORD_MEMBERS(MotionAgentReference);

    friend bool operator==(const MotionAgentReference&, const MotionAgentReference&) = default;
};

struct AgentHistoryMessage {
    std::string role;
    std::string content;

    JSON_RECORD_MEMBERS(AgentHistoryMessage);

    friend bool operator==(const AgentHistoryMessage&, const AgentHistoryMessage&) = default;
};

} // namespace model
