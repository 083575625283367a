#pragma once

// A pasted storyboard split into scene briefs: general direction, then one section per heading such
// as "SCENE 2 (180–360f) — Product reveal" or "FINAL SCENE: Call to action". Purely textual.

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

inline constexpr size_t max_structured_scene_headings = 64;

struct StructuredSceneBrief {
    std::string title; // never empty
    std::string brief; // the section from its heading line on, trimmed
    std::optional<uint32_t> duration_frames;
    bool explicit_title = false;
    friend bool operator==(const StructuredSceneBrief&, const StructuredSceneBrief&) = default;
};

struct StructuredSceneRequest {
    std::string direction;
    std::vector<StructuredSceneBrief> briefs;
    // Empty when made here; the operation driver fills in the run's active built-in motion skill
    // ids before the creation run, whose director adds those skills to its instructions.
    std::vector<std::string> active_motion_skill_ids;
    friend bool operator==(const StructuredSceneRequest&, const StructuredSceneRequest&) = default;
};

struct StructuredSceneHeading {
    std::string title;
    std::optional<uint32_t> duration_frames;
    bool explicit_title = false;
    friend bool operator==(const StructuredSceneHeading&, const StructuredSceneHeading&) = default;
};

// One heading line found in the text: where its first byte is, and what it says.
struct StructuredSceneHeadingRecord {
    size_t offset = 0;
    StructuredSceneHeading heading;
};

// The heading that one line is, or nothing.
std::optional<StructuredSceneHeading> structured_scene_heading(std::string_view line);

// The direction and the briefs of `text` from its heading records (in text order).
StructuredSceneRequest parse_structured_scene_request(
    std::string_view text, const std::vector<StructuredSceneHeadingRecord>& records);

// The request prepared for structured planning, or the error for more than 64 headings.
Result<StructuredSceneRequest> create_scene_request(std::string_view text);

} // namespace ai
