#pragma once

// The system prompt of the creative director: the model plans a whole sequence as one compact JSON
// object before any scene code is written. The run extends it with the active motion skills (role
// "director") once per run.

#include <string_view>

namespace ai {

// Five paragraphs separated by one blank line, no line feed at the end.
extern const std::string_view DIRECTOR_SYSTEM_PROMPT;

} // namespace ai
