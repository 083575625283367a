#pragma once

// The sentence that says a write of a run was not made because another change (another window, a
// pull) saved the scene after the run read it, so the scene keeps that change.

#include <string>
#include <string_view>

namespace ai {

// How every such sentence ends, the run command's own for the selected scene of a canvas edit too:
// a failure that says it already is not told so a second time.
inline constexpr std::string_view left_as_that_change_made_it = ", so it was left as that change made it.";

// "Another change saved scene {scene_name} during this {during}, so it was left as that change made
// it."; `during` is "edit" or "run".
std::string left_to_another_change_text(std::string_view scene_name, std::string_view during);

} // namespace ai
