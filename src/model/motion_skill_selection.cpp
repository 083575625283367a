#include "model/motion_skill_selection.h"

#include "platform/json/record.h"

namespace model {

namespace {

constexpr std::pair<std::string_view, MotionSkillSelectionMode> mode_names[] = {
    {"auto", MotionSkillSelectionMode::Auto},
    {"manual", MotionSkillSelectionMode::Manual},
};

constexpr auto modes = json::variants(mode_names);

// The enumeration's two forms: its name, or an object naming it with a null value (the form a
// unit variant takes when written as a map).
struct ModeReader {
    template<bool Take>
    Result<MotionSkillSelectionMode> read_as(json::ValueRef<Take> value, const json::ReadContext& cx) const
    {
        return read_motion_skill_selection_mode(value, cx);
    }

    json::Value to_value(MotionSkillSelectionMode mode) const { return to_json(mode); }
};

using S = MotionSkillSelection;

// Every position after the mode may be cut off the end of the array form.

const auto selection_fields = json::record<S>("MotionSkillSelection",
    json::required("mode", &S::mode, ModeReader {}), json::defaulted("domainSkillId", &S::domain_skill_id),
    json::defaulted("styleSkillId", &S::style_skill_id),
    json::defaulted("formatSkillId", &S::format_skill_id),
    json::defaulted("constraintSkillIds", &S::constraint_skill_ids).omit_empty())
                                  .array_form();

using R = ResolvedMotionSkill;

const auto resolved_fields
    = json::record<R>("ResolvedMotionSkill", json::required("id", &R::id), json::required("name", &R::name),
        json::required("category", &R::category), json::required("version", &R::version),
        json::required("source", &R::source), json::required("contentFingerprint", &R::content_fingerprint))
          .array_form();

using Ref = MotionAgentReference;

const auto reference_fields = json::record<Ref>("MotionAgentReference", json::required("path", &Ref::path),
    json::required("name", &Ref::name), json::required("type", &Ref::type),
    json::required("mimeType", &Ref::mime_type), json::required("sizeBytes", &Ref::size_bytes),
    json::defaulted("dimensions", &Ref::dimensions))
                                  .array_form();

using H = AgentHistoryMessage;

const auto history_fields = json::record<H>(
    "AgentHistoryMessage", json::required("role", &H::role), json::required("content", &H::content))
                                .array_form();

} // namespace

Result<MotionSkillSelectionMode> read_motion_skill_selection_mode(
    const json::Value& value, const json::ReadContext& cx)
{
    if (!value.is_object()) return modes.read_as<false>(value, cx);
    const auto& members = value.as_object().members();
    if (members.size() != 1) return fail(json::invalid_value(value, "map with a single key", cx));
    const json::Value name(members[0].key);
    const auto mode = modes.read_as<false>(name, cx);
    if (!mode) return fail(json::unknown_variant(name, modes.names(), cx));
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
