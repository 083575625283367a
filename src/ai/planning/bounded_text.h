#pragma once

// The two text helpers every planned label, message and title goes through: the bounded one-line
// form of a text, and the key by which titles of scenes, layers and briefs are matched.

// ai::bounded_progress_text with the label and message limits: inline there, so planning needs
// the header only, not the agent library.
#include "ai/records/agent_progress.h"
#include "ai/repair/source_search.h" // ai::normalized_scene_name, the title key

#include <cstddef>
#include <string>
#include <string_view>

namespace ai {

inline constexpr size_t recovery_error_limit = 600;
inline constexpr size_t planned_title_limit = 120;
inline constexpr size_t planned_purpose_limit = 500;
inline constexpr size_t layer_visual_brief_limit = 1600;
inline constexpr size_t layer_motion_brief_limit = 1200;
inline constexpr size_t layer_interaction_brief_limit = 800;

} // namespace ai
