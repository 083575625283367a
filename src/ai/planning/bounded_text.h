#pragma once

// The two text helpers every planned label, message and title goes through: the bounded one-line
// form of a text, and the key by which titles of scenes, layers and briefs are matched.

#include "ai/repair/source_search.h" // ai::normalized_scene_name, the title key
#include "platform/text/text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ai {

inline constexpr size_t progress_label_limit = 240;
inline constexpr size_t progress_message_limit = 360;
inline constexpr size_t recovery_error_limit = 600;
inline constexpr size_t planned_title_limit = 120;
inline constexpr size_t planned_purpose_limit = 500;
inline constexpr size_t layer_visual_brief_limit = 1600;
inline constexpr size_t layer_motion_brief_limit = 1200;
inline constexpr size_t layer_interaction_brief_limit = 800;

// Runs of white space become one space, the ends are trimmed, and a text of more than
// `max_scalars` characters becomes its first `max_scalars - 1` followed by "…". Pure.
// Inline, with the same definition in ai/agent_progress.h, so a program linking the agent library
// and this one has one copy.
inline std::string bounded_progress_text(std::string_view text, size_t limit)
{
    return text::bounded(text, limit);
}

} // namespace ai
