#pragma once

// The system prompts of scene writers and of the two kinds of repair. They carry the rules of a
// scene file; the user messages carry the data. Paragraphs are separated by one blank line, with no
// line feed at the end. A run extends each with its active motion skills (role "writer") once and
// keeps the results for every writer item and repair attempt.

#include <string_view>

namespace ai {

// First drafts of one director-approved main shot or shared layer (24,000 output tokens).
extern const std::string_view SCENE_WRITER_SYSTEM_PROMPT;
// Localized JSON patch repairs, attempts 1 to 6 (3,000 output tokens).
extern const std::string_view SCENE_PATCH_REPAIR_SYSTEM_PROMPT;
// Whole-file repairs once patches have failed, attempts 7 and 8 (24,000 output tokens).
extern const std::string_view SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT;

// The six paragraphs that end both repair prompts, word for word.
extern const std::string_view SCENE_REPAIR_DIAGNOSTIC_RULES;

} // namespace ai
