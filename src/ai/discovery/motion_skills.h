#pragma once

// The built-in motion skills: a static table of 21 rows of creative direction, the automatic choice
// of one primary skill from a request's wording, the resolution of a run's active skills, and the
// trusted block they add to a role's instructions. Pure functions over the table; thread-safe.

#include "model/motion_agent_request.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

struct BuiltinMotionSkill {
    std::string_view id;
    std::string_view title;
    std::string_view category; // "style", "domain" or "constraint"
    std::span<const std::string_view> keywords;
    std::string_view direction; // for the director and every role but the writer
    std::string_view visual; // for the writer
};

// The rows in table order (the order of the automatic choice and its tie-break).
// Tests read the table that the automatic choice walks.
std::span<const BuiltinMotionSkill> builtin_motion_skills();

// The row with exactly this id (case-sensitive).
const BuiltinMotionSkill* builtin_motion_skill(std::string_view id);

// The row, or "motion_skill_unknown:{id}", or "motion_skill_category_mismatch:{id}:{category}".
Result<const BuiltinMotionSkill*> checked_motion_skill(std::string_view id, std::string_view category);

// Every character but ASCII letters and digits becomes a space, ASCII letters are lower-cased, and
// the words are joined by single spaces: "Launch-ready SaaS ads!" gives "launch ready saas ads".
std::string normalized_motion_skill_search(std::string_view text);

// The non-constraint row that scores highest on the message (the earlier row on a tie), or none
// when every row scores 0.
const BuiltinMotionSkill* auto_motion_skill(std::string_view message);

// The run's active skills in order, without repeats, or the selection's error text.
Result<std::vector<const BuiltinMotionSkill*>> active_motion_skills(const model::MotionAgentRequest& request);

// The preamble followed by the trusted block of the known skills among `skill_ids`; the visual texts
// for the role "writer" exactly, the direction texts for any other role. No known skill: the
// preamble unchanged.
std::string role_instructions_with_motion_skills(
    std::string_view preamble, std::span<const std::string> skill_ids, std::string_view role);

// The ids, in array order, of the elements whose "id" is a string naming a built-in row; other
// elements are skipped and repeats kept.
std::vector<std::string> motion_skill_ids_from_contracts(const json::Value& skills);

} // namespace ai
