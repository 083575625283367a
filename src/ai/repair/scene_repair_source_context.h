#pragma once

// The part of a scene's source that a localized repair request shows the model: the whole source
// when it is small, otherwise up to twelve regions around the lines the diagnostics point at (their
// line numbers, the names in their runtime paths, the words of their texts and guidance, and the
// usual culprits of compile and easing failures), each widened to its enclosing function or the
// text object it labels, within one byte budget for all excerpts together.

#include "model/scene_diagnostic.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ai {

// The byte budget of all excerpts together, and the size up to which a source is sent whole.
inline constexpr size_t scene_repair_source_budget = 32'000;

struct SceneRepairSourceExcerpt {
    uint64_t start_line = 0; // 1-based, inclusive
    uint64_t end_line = 0; // inclusive
    std::string source; // those lines joined by line feeds, without a final one

    JSON_RECORD_MEMBERS(SceneRepairSourceExcerpt);
    friend bool operator==(const SceneRepairSourceExcerpt&, const SceneRepairSourceExcerpt&) = default;
};

struct SceneRepairSourceContext {
    bool complete = false; // the excerpts hold the whole source
    std::vector<SceneRepairSourceExcerpt> excerpts;

    JSON_RECORD_MEMBERS(SceneRepairSourceContext);
    friend bool operator==(const SceneRepairSourceContext&, const SceneRepairSourceContext&) = default;
};

// Never fails. The excerpts' sources hold at most 32,000 bytes together and are cut only at
// character boundaries.
SceneRepairSourceContext scene_repair_source_context(
    std::string_view source, const std::vector<model::SceneDiagnostic>& diagnostics);

// Tests check the steps behind it through these: the anchor lines of a source (0-based, in order of
// first addition; whatever the source's size), and the window [first, end) of lines chosen around
// one anchor, which must be a line of the source.
std::vector<size_t> scene_repair_source_anchors(
    std::string_view source, const std::vector<model::SceneDiagnostic>& diagnostics);
std::pair<size_t, size_t> scene_repair_source_window(std::string_view source, size_t anchor);

} // namespace ai
