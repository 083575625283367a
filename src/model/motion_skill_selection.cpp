/*
 * Reads and writes the skill, reference and history parts of an agent run request, each through a
 * field table that the record definitions at the end bind to its type. A selection's mode needs
 * more than a table entry: ModeReader hands it to read_motion_skill_selection_mode and writes it
 * with to_json, so a mode inside a selection follows the same rules as one on its own.
 */
#include "model/motion_skill_selection.h"

#include "platform/json/record.h"

namespace model {

namespace {

// Reading, writing and the list of names in the unknown-variant error all draw on these pairs, so
// a new mode needs its entry here.
constexpr std::pair<std::string_view, MotionSkillSelectionMode> mode_names[] = {
    {"auto", MotionSkillSelectionMode::Auto},
    {"manual", MotionSkillSelectionMode::Manual},
};

constexpr auto modes = json::variants(mode_names);

// The enumeration's two forms: its name, or an object naming it with a null value (the form a
// unit variant takes when written as a map).
struct ModeReader {
    // Nothing is moved out of the value for a mode, so both settings of Take end in the same const
    // reader.
    template<bool Take>
    Result<MotionSkillSelectionMode> read_as(json::ValueRef<Take> value, const json::ReadContext& cx) const
    {
        return read_motion_skill_selection_mode(value, cx);
    }

    json::Value to_value(MotionSkillSelectionMode mode) const { return to_json(mode); }
};

// Every position after the mode may be cut off the end of the array form.

const auto selection_fields = json::record<MotionSkillSelection>("MotionSkillSelection",
    json::required("mode", &MotionSkillSelection::mode, ModeReader {}),
    json::defaulted("domainSkillId", &MotionSkillSelection::domain_skill_id),
    json::defaulted("styleSkillId", &MotionSkillSelection::style_skill_id),
    json::defaulted("formatSkillId", &MotionSkillSelection::format_skill_id),
    json::defaulted("constraintSkillIds", &MotionSkillSelection::constraint_skill_ids).omit_empty())
                                  .array_form();

// No entry is defaulted, so a skill that lacks one of these keys fails to read and its array form
// cannot be cut short.
const auto resolved_fields = json::record<ResolvedMotionSkill>("ResolvedMotionSkill",
    json::required("id", &ResolvedMotionSkill::id), json::required("name", &ResolvedMotionSkill::name),
    json::required("category", &ResolvedMotionSkill::category),
    json::required("version", &ResolvedMotionSkill::version),
    json::required("source", &ResolvedMotionSkill::source),
    json::required("contentFingerprint", &ResolvedMotionSkill::content_fingerprint))
                                 .array_form();

const auto reference_fields = json::record<MotionAgentReference>("MotionAgentReference",
    json::required("path", &MotionAgentReference::path), json::required("name", &MotionAgentReference::name),
    json::required("type", &MotionAgentReference::type),
    json::required("mimeType", &MotionAgentReference::mime_type),
    json::required("sizeBytes", &MotionAgentReference::size_bytes),
    json::defaulted("dimensions", &MotionAgentReference::dimensions))
                                  .array_form();

const auto history_fields = json::record<AgentHistoryMessage>("AgentHistoryMessage",
    json::required("role", &AgentHistoryMessage::role),
    json::required("content", &AgentHistoryMessage::content))
                                .array_form();

} // namespace

// A value that is not an object goes straight to the name table. For objects, {"manual": null}
// gives Manual, {"manual": 1} fails on the member's value, and {} or an object with two members
// fails before a name is looked at.
Result<MotionSkillSelectionMode> read_motion_skill_selection_mode(
    const json::Value& value, const json::ReadContext& cx)
{
    if (!value.is_object()) return modes.read_as<false>(value, cx);
    const auto& members = value.as_object().members();
    if (members.size() != 1) return fail(json::invalid_value(value, "map with a single key", cx));
    // The key is wrapped in a JSON value so that the name table can judge it like a plain string.
    const json::Value name(members[0].key);
    const auto mode = modes.read_as<false>(name, cx);
    if (!mode) return fail(json::unknown_variant(name, modes.names(), cx));
    // The name is checked before its value, so {"other": 1} is reported as an unknown variant and
    // not as a wrong type.
    if (!members[0].value.is_null()) return fail(json::invalid_type(members[0].value, "unit variant", cx));
    return *mode;
}

json::Value to_json(MotionSkillSelectionMode mode)
{
    return modes.to_value(mode);
}

JSON_DEFINE_RECORD(MotionSkillSelection, selection_fields)
JSON_DEFINE_RECORD(ResolvedMotionSkill, resolved_fields)
JSON_DEFINE_RECORD(MotionAgentReference, reference_fields)
JSON_DEFINE_RECORD(AgentHistoryMessage, history_fields)

} // namespace model
