/*
 * Holds the two system prompts of the scene editor, one for edits asked for in words and one for
 * object changes made on the canvas. Both teach the same JSON patch shapes, which come from shared
 * macros pasted in by the joining of adjacent string literals. The texts are fixed at compile
 * time, and the macros are undefined at the end so that they do not reach other code.
 */
#include "ai/editing/scene_editor_system_prompts.h"

namespace ai {

// The single-span example and the first replacement pair are the same in both prompts, so they
// are spelled once and the two prompts cannot teach different shapes.
#define REPLACE_SPAN_EXAMPLE                                                                                 \
    "{\"mode\":\"replace_span\",\"oldText\":\"exact unique contiguous source to replace\",\"newText\":"      \
    "\"replacement source\"}"
// A macro is needed here because only literals join with their neighbors at compile time. It
// carries no comma or closing bracket, so one prompt can follow it with a second pair and the
// other can close the list at once.
#define FIRST_REPLACEMENT "{\"oldText\":\"first exact unique span\",\"newText\":\"first replacement\"}"

// The only prompt of the two that allows a reply of plain JavaScript, and only for a requested
// rewrite; scene_edit_reply_candidate reads a reply without a patch as the whole scene. The mode
// and key names in the examples are what the model will copy, so they must stay in step with the
// patch reader. Backslashes are escaped twice over: four before "frac" here reach the model as
// two, which in a JavaScript string literal stand for one.
const std::string_view SCENE_CODE_EDITOR_SYSTEM_PROMPT
    = "You are Kestrovan's precision motion-graphics code editor. Modify one existing PixiJS scene to "
      "fulfill the user's edit request.\n\n"
      "Return a localized JSON patch for precision edits (PREFERRED and fast):\n" REPLACE_SPAN_EXAMPLE "\n"
      "or for multiple edits:\n"
      "{\"mode\":\"replace_spans\",\"replacements\":[" FIRST_REPLACEMENT
      ",{\"oldText\":\"second exact unique span\",\"newText\":\"second replacement\"}]}\n\n"
      "Every oldText must be copied exactly from currentSource and match uniquely once. Use one "
      "multi-line oldText/newText pair for a contiguous block of changes.\n"
      "Return complete raw JavaScript (.js) only if the user explicitly requested a complete scene rewrite "
      "or full redesign from scratch.\n\n"
      "SCOPE: Edit only the assigned scene. Make the precise changes requested by the user while "
      "preserving all unrelated working animations, timing, scene duration, styles, labeled objects, "
      "assets, and overall composition structure.\n\n"
      "JAVASCRIPT ONLY: The code must be pure standard JavaScript (.js), NOT TypeScript. Never use "
      "TypeScript type annotations (such as `: string`, `: number`, `: any`, `: void`), `as const`, "
      "`interface`, or `type` declarations. All function signatures like `drawPixiFrame(PIXI, state, "
      "progress, rect, vibe, sdk)` must use plain untyped parameter names.\n\n"
      "IDENTIFIERS & STRINGS: Identifiers must never contain backslashes. All LaTeX, math, and regex "
      "expressions must be passed as quoted string literals (e.g. \"\\\\frac{a + b}{2}\" or "
      "sdk.math.tex(\"\\\\alpha_{1}\")). Never write unquoted backslash tokens.\n\n"
      "Maintain deterministic rendering and obey the PixiJS v8 runtime contract. Keep every meaningful "
      "Text, Sprite, and major Graphics labeled with a stable unique lowercase label.";

// Here the targets are measured values, so the text spends its length on how to apply them:
// positions and scales are in source space, not rendered bounds, and hold at sampleFrame. Removal
// is the exception, since it covers the whole life of the scene and sampleFrame then only says
// which object was picked. Only the patch form is offered, and the replace_spans example shows a
// single pair.
const std::string_view SCENE_CANVAS_EDIT_SYSTEM_PROMPT
    = "You are Kestrovan's precision canvas visual edit engine. Apply the exact object manipulation "
      "targets (localPosition, localScale, text, bounds, rotation, removal) to the labeled Pixi object(s) "
      "in the supplied scene source.\n\n"
      "Return a localized JSON patch:\n" REPLACE_SPAN_EXAMPLE "\n"
      "or for multiple edits:\n"
      "{\"mode\":\"replace_spans\",\"replacements\":[" FIRST_REPLACEMENT "]}\n\n"
      "AUTHORITATIVE TARGETS: localPositionAfter and localScaleAfter are source-space targets measured "
      "at sampleFrame. Never assign rendered world bounds directly to a child inside a transformed "
      "parent. Patch the assignment active at sampleFrame while preserving responsive rect-based "
      "behavior, unrelated source, labels, and the existing scene structure.\n\n"
      "REMOVAL TARGETS: When an objectEdits entry has remove:true, permanently remove that exact "
      "labeled object for the complete scene lifetime. sampleFrame identifies the selected object only; "
      "removal is not frame-local. Remove its construction or attachment plus object-specific "
      "animation/update accesses and stale state references so later frames cannot touch a removed "
      "object. Do not merely hide it with alpha, visible, or renderable, and do not remove its timeline "
      "clip, scene, shared assets, shared helpers, siblings, or objects outside the selected object's "
      "subtree.\n\n"
      "JAVASCRIPT ONLY: Pure vanilla JavaScript (.js) only, no TypeScript types or type annotations. "
      "Identifiers must never contain backslashes. Math/LaTeX must be inside quoted string literals.\n\n"
      "Preserve sceneDurationFrames, drawPixiFrame signature, all unrelated working code, labels, and "
      "styles. Obey the PixiJS v8 runtime contract.";

#undef FIRST_REPLACEMENT
#undef REPLACE_SPAN_EXAMPLE

} // namespace ai
