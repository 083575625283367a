#pragma once

// Applies a checked repair patch to the latest unsaved scene source. Every match and offset is
// found on the unchanged source, so the replacements of one patch never see each other's results;
// a failure is one text beginning with a repair_patch code, and the source is never changed in
// place. Pure functions.

#include "ai/repair/scene_repair_patch.h"
#include "ai/repair/scene_repair_target.h"
#include "platform/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ai {

// (old text, new text), or (targetId, new text).
using TextPair = std::pair<std::string_view, std::string_view>;

// The new source for any mode; the resolved targets serve the two target modes only.
Result<std::string> apply_scene_repair_patch_with_targets(std::string_view source,
    const SceneRepairPatch& patch, const std::vector<SceneRepairResolvedTarget>& targets);

// Each old text must occur exactly once (or, for one-line texts, match exactly one line with its
// indentation ignored); the planned spans may touch but not overlap.
Result<std::string> apply_exact_scene_replacements(
    std::string_view source, const std::vector<TextPair>& pairs);

// Each targetId names a resolved target whose text still stands at its recorded span.
Result<std::string> apply_resolved_scene_replacements(std::string_view source,
    const std::vector<TextPair>& pairs, const std::vector<SceneRepairResolvedTarget>& targets);

// Hunks located in order, each at or after the end of the previous one; header line numbers are
// never read. The result ends with a line feed exactly when the source does.
Result<std::string> apply_unified_diff(std::string_view source, std::string_view diff);

} // namespace ai
