#pragma once

// The system prompts of the scene editor agents: one for code edits, one for the scene a canvas
// visual edit belongs to. Both ask for a localized JSON patch (replace_span or replace_spans) that
// the editor task applies to the scene's saved code. Paragraphs are separated by one blank line and
// the lines inside a paragraph by one line feed, with no line feed at the end. A run extends each
// with its active motion skills (role "writer") once per target.

#include <string_view>

namespace ai {

// Every target except the one a canvas visual edit belongs to.
extern const std::string_view SCENE_CODE_EDITOR_SYSTEM_PROMPT;
// The target whose id is the visual edit's "sceneId".
extern const std::string_view SCENE_CANVAS_EDIT_SYSTEM_PROMPT;

} // namespace ai
