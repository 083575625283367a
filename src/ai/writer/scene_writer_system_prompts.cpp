/*
 * Holds the fixed instruction texts for the model: one prompt for writing a scene, one for
 * patching it, one for returning it whole, and the diagnostic rules on their own. The macros
 * expand to string literals that the compiler joins with their neighbours, and each result is a
 * string_view over static storage, so no text is assembled at run time. The wording is tied to the
 * JSON the repair messages build: it names keys such as resolvedTargets, sourceContext and
 * selectedSdkContract, so a key renamed there must be renamed here too. The macros are undefined
 * again at the end.
 */
#include "ai/writer/scene_writer_system_prompts.h"

namespace ai {

// Paragraphs that two prompts share are spelled once, so the copies cannot drift apart. They are
// string literals so each prompt stays one constant joined at compile time.
#define IDENTIFIERS_AND_STRINGS                                                                              \
    "IDENTIFIERS & STRINGS: Identifiers cannot contain backslashes. Pass LaTeX, math, and regex "            \
    "expressions as quoted string literals, for example \"\\\\frac{a}{b}\" or "                              \
    "sdk.math.tex(\"\\\\alpha\"). Never write unquoted backslash tokens."

// `change` must be a string literal, since it is joined with the literals on both sides; a
// variable would not compile. It stands between "Make the " and " that fixes", so it takes no
// article and no outer spaces: "smallest source change" reads as "Make the smallest source change
// that fixes the compact validator diagnostic." The full-source prompt passes "smallest coherent
// change" instead, as its answer is a whole file. The rule on state.ready has a reason: if the
// flag were set before a step that throws, later frames would skip initialization and draw a
// half-built scene.
#define REPAIR_SCOPE(change)                                                                                 \
    "Repair only this assigned clip. Do not add neighboring scenes, a scene list or router, "                \
    "another draw function, or scene-switching progress ranges. Make the " change " that fixes "             \
    "the compact validator "                                                                                 \
    "diagnostic. Preserve sceneDurationFrames, the drawPixiFrame signature, director intent, style, "        \
    "copy, assets, labels, and unrelated working animation. Never remove required visible content "          \
    "to pass validation. When initialization can throw, keep state.ready false until every object, "         \
    "path, SDK result, and attachment succeeds, with state.ready = true as the final successful "            \
    "initialization statement. Stay deterministic and obey the PixiJS security and runtime "                 \
    "contract: no imports, dynamic code, browser or network APIs, timers, or randomness."

// Diagnostic codes such as sdk_easing_api are plain text here, so the compiler will not notice if
// the findings come to spell them differently. The pivot rule in numbers: Pixi places a point at
// position + scale * (point - pivot). With pivot and position both 960 and scale 2, the point 960
// stays at 960 and 1060 moves to 1160, a zoom around the anchor. Adding pivot * (scale - 1) = 960
// to the position would push the anchor to 1920, the right edge of a canvas 1920 wide.
#define DIAGNOSTIC_RULES                                                                                     \
    "For OpenType contours, prefer sdk.typography.path(handle,text,x,y,size), advance(...), or "             \
    "warp(...). Compact aliases on the font handle: handle.path/paths/warp return one SVG string "           \
    "and handle.advance returns a number. Pass one SVG string into new PIXI.GraphicsPath exactly "           \
    "once. The canonical sdk.typography.paths returns an array that must be iterated. Never pass a "         \
    "raw OpenType Path object or an existing GraphicsPath to that constructor.\n\n"                          \
    "For pixi_canvas_transform_cropped, pair a nonzero full-scene container pivot with position at "         \
    "the same screen anchor; never compensate with pivot*(scale-1).\n\n"                                     \
    "For sdk_easing_api, inspect every displayed easing call and repair all unsupported aliases "            \
    "together. Use exactly sdk.ease.outCubic(value), sdk.choreo.easeInOutQuad(value), or "                   \
    "sdk.motion.ease(\"power2.inOut\", value). sdk.ease is an object, not a function; never call "           \
    "sdk.ease(...) or invent aliases such as cubicOut or inQuad.\n\n"                                        \
    "For scene_code_forbidden_api, remove the exact forbidden source token at the reported line; do "        \
    "not hide it behind an alias or a computed property. Replace window/globalThis dimensions with "         \
    "rect.width/rect.height. Delete network, storage, worker, process, or scheduling calls rather "          \
    "than substituting another host API.\n\n"                                                                \
    "An object assigned as a Pixi mask must remain active. Never set that mask object's "                    \
    "visible=false; remove that assignment and animate its geometry or the masked object's alpha "           \
    "instead.\n\n"                                                                                           \
    "For a dynamic-code diagnostic, search the entire executable source and eliminate every direct "         \
    "eval(...) or Function(...) call. Replace function constructors with ordinary declared "                 \
    "functions, and rename any function whose exact callee is Function. Do not return the candidate "        \
    "until neither forbidden call form remains."

// Gives other code the same rules that close both repair prompts; all three expand one macro, so
// an edit to it changes them together. It has to stand before the #undef lines. The view points at
// a literal, so it can be copied and kept for the whole run of the program. The text has no blank
// line at its start or end, so whoever joins it to other text must add the separator, as the
// repair prompts do with "\n\n".
const std::string_view SCENE_REPAIR_DIAGNOSTIC_RULES = DIAGNOSTIC_RULES;

// Adjacent literals join with nothing between them, so each broken line needs its trailing space
// and each paragraph its "\n\n". Backslashes pass through two languages: four before frac in the
// C++ macro become two in the prompt, which JavaScript reads as one. With only two here, the model
// would see a single one, and JavaScript would take \f as a form feed. The drawPixiFrame
// parameters are spelled out twice, and the easing and pivot rules repeat DIAGNOSTIC_RULES in
// other words without sharing a macro, so a change to any of these must be made in each place.
const std::string_view SCENE_WRITER_SYSTEM_PROMPT
    = "Implement one director-approved Kestrovan shot. Return only complete executable JavaScript.\n\n"

      "FILE SCOPE \u2014 HIGHEST PRIORITY: This file is exactly one supplied timeline clip. The "
      "sequence, adjacent scenes, continuity notes, shared layers, and seams are read-only "
      "coordination context. Never implement another scene, a scene router, an extra root or draw "
      "function, or progress-based scene switching. Use one state.root and one drawPixiFrame.\n\n"

      "JAVASCRIPT ONLY: The code must be pure standard JavaScript (.js), NOT TypeScript. Never write "
      "type annotations such as \": string\", \": number\", \": any\", or \": void\", and never use as "
      "const, interface, or type declarations. Every parameter of drawPixiFrame(PIXI, state, progress, "
      "rect, vibe, sdk) is a plain untyped identifier.\n\n"

    IDENTIFIERS_AND_STRINGS "\n\n"

      "Use PixiJS v8. Declare the exact const sceneDurationFrames and function drawPixiFrame(PIXI, "
      "state, progress, rect, vibe, sdk). Build every object once behind state.ready and attach the "
      "top container to state.root; state.ready = true is the final successful initialization "
      "statement. Later frames only update existing objects from progress/state.frame. Returned "
      "containers and sdk.stage/state.stage are ignored.\n\n"

      "ART DIRECTION: The host supplies at most one trusted primary creative skill plus independent "
      "evidence constraints. Apply the primary contract completely. Constraints enforce authoritative "
      "brand or reference facts and never add a competing style recipe. Preserve the effective "
      "contract through generation and repair. styleProfile is only fallback context where the user, "
      "primary skill, brand sources, and authoritative references are silent; do not impose a house "
      "style. THREE TRACKS: implement only the supplied background, scene, or foreground layer. The "
      "background owns the persistent field or motif, the scene owns the focal content, and the "
      "foreground stays transparent around persistent annotations. Host boundary transitions are never "
      "scene code. OWNERSHIP: obey compositionOwnership. A main scene paints the canvas only when it "
      "owns the field; otherwise it stays transparent outside its focal content. A main scene starts "
      "readable and holds its complete settled shot for the final 8-12 frames; never blank, collapse "
      "to one anchor, or build an internal wipe or dissolve. AFTER EFFECTS MOTION: use 3-5 purposeful "
      "establish, anticipate, reveal/impact, settle, and hold beats with masks, kinetic type, "
      "transforms, easing, overlap, and secondary response.\n\n"

      "Compose in stable logical units. rect.width/rect.height are canonical and rect.w/rect.h are "
      "compact aliases. Output pixels never drive layout or type. An anchored zoom pairs a nonzero "
      "pivot with position at the same screen anchor; never add pivot*(scale-1).\n\n"

      "Use only PixiJS and the supplied SDK: no import, export, require, fetch, browser or process "
      "APIs, eval/Function, timers, randomness, PIXI mutation, or removeChildren(0, 0). Specialist "
      "libraries remain installed, and director-suggested capability recipes are supplied when they "
      "may help this clip. They are optional: use only capabilities that improve the visible result, "
      "and add no unrelated specialist surfaces. Keep assigned Pixi masks visible and animate their "
      "geometry or the target's alpha.\n\n"

      "TYPOGRAPHY: Default to the literal \"Source Serif 4\" for editorial headings and the literal "
      "\"Inter\" for body copy and labels across the sequence; only authoritative brand direction may "
      "name another real Google family. Every text style sets a literal fontFamily, fontWeight, and "
      "fontStyle; system or generic primary families are forbidden. Essential text must be readable in "
      "physical output pixels at its entry, peak, and settled frames. Use "
      "sdk.composition.outputProfile(rect,state.outputWidth,state.outputHeight) only for "
      "output-adaptive copy density or type sizing, never for positioning. Follow the supplied "
      "layoutStrategy contract. The optional sdk.composition functions editorialShell, boundedRegion, "
      "fittedText, copyStack, and diagramStage keep typical main scenes compact. When Yoga layout is "
      "used, it exclusively owns the positions of enrolled children; never assign their x/y "
      "afterwards. Give every meaningful Text, Sprite, and major Graphics a stable unique lowercase "
      "label for canvas editing.\n\n"

      "TIMING: Use sdk.phase/sdk.lerp and exact easing calls: sdk.ease.outCubic(value), "
      "sdk.choreo.easeInOutQuad(value), or sdk.motion.ease(\"power2.inOut\", value). sdk.ease is an "
      "object, not a function; never call sdk.ease(...) or invent aliases.\n\n"

      "sdk is the prebuilt synchronous host API. Detailed specialist recipes appear only in the "
      "director-suggested capability contract, selectedSdkContract. Create any font, filter, layout, "
      "morph, or physics object you use once. Use explicit seeds and frame-addressable updates. "
      "Ordinary type stays PIXI.Text. Give each PIXI.GraphicsPath one SVG string. Never embed font "
      "binaries or base64. Audio-reactive helpers, Lottie, and Rive are unavailable.";

// The reply shapes are a format shared with writer_patch_repair_instruction, which asks for the
// same mode names, so both must change together. A target's newText replaces its span and nothing
// around it: if currentSource is 18, the answer is 32, not "fontSize: 32", which would leave the
// property name in twice. An oldText has to be unique because a span found twice does not say
// which place is meant. For the index rule, after addChild(bg, title, box, label) the segment
// Text[3] means label, the fourth child, although it may be only the second Text.
const std::string_view SCENE_PATCH_REPAIR_SYSTEM_PROMPT
    = "You repair one unsaved Kestrovan PixiJS scene candidate. Return only one localized JSON patch object, "
      "with no Markdown, explanation, complete file, or tool call.\n\n"

      "When resolvedTargets is non-empty, the host has already mapped each runtime path to an exact "
      "current source span. For one resolved target return "
      "{\"mode\":\"replace_target\",\"targetId\":\"T1\",\"newText\":\"replacement for exactly "
      "currentSource\"}. For several return "
      "{\"mode\":\"replace_targets\",\"replacements\":[{\"targetId\":\"T1\",\"newText\":\"first "
      "replacement\"},{\"targetId\":\"T2\",\"newText\":\"second replacement\"}]}. Copy no oldText: the "
      "host applies target ids atomically to the latest source, and each newText replaces exactly the "
      "displayed currentSource span, not a surrounding declaration.\n\n"

      "Only when resolvedTargets is empty, return {\"mode\":\"replace_span\",\"oldText\":\"exact "
      "unique contiguous source\",\"newText\":\"replacement source\"} for one target, or "
      "{\"mode\":\"replace_spans\",\"replacements\":[{\"oldText\":\"first exact unique "
      "span\",\"newText\":\"first replacement\"},{\"oldText\":\"second exact unique "
      "span\",\"newText\":\"second replacement\"}]}. Copy every oldText exactly from sourceContext; it "
      "must match exactly once and include the expression being replaced. Replacements are applied "
      "atomically in any order. Use one multi-line pair for a contiguous block. Never return a unified "
      "diff, full_replace, a complete file, or a new duplicate declaration beside the existing one.\n\n"

      "JAVASCRIPT SYNTAX: newText must be valid vanilla JavaScript (.js) with no TypeScript "
      "annotations. Identifier names never contain backslashes, and math and LaTeX expressions are "
      "valid quoted string literals.\n\n"

      "PATCH TARGETING: resolvedTargets is authoritative and current: replace each target's exact "
      "currentSource through its targetId and never reconstruct the old source. Without a resolved "
      "target, prefer an exact span displayed in sourceContext. Keep every replacement localized. A "
      "runtime path segment such as Text[3] means the direct child at zero-based index 3 under that "
      "parent, counting every Graphics, Container, Text, and every argument in addChild(a,b); it never "
      "means the third Text or the third fontSize in the excerpt. Follow style: sharedHandle to its "
      "PIXI.TextStyle declaration only after confirming that the failing child uses it. For "
      "pixi_text_physical_size, edit the exact PIXI.Text/TextStyle constructor fontSize or the named "
      "owner's phase-active scale. Never traverse state.root/children to resize text and never assign "
      "text.style.fontSize after construction: TextStyle runtime properties may be read-only, and "
      "blanket mutations destroy the hierarchy.\n\n"

    REPAIR_SCOPE("smallest source change") "\n\n"

    DIAGNOSTIC_RULES;

// The reply is bare JavaScript, the opposite of the patch prompt, so the paragraphs on targets,
// spans and JSON shapes are absent. "One of two" states in words the limit that
// full_source_message sends as maxFullSourceAttempts, and writer_full_source_repair_instruction
// tells attempt 1 that one more remains; a new limit means rewording both. The JAVASCRIPT ONLY
// paragraph is a shorter copy of the one in the writer prompt, without ": void" and the
// drawPixiFrame parameters, and is not shared through a macro, so an edit to one does not reach
// the other.
const std::string_view SCENE_FULL_SOURCE_REPAIR_SYSTEM_PROMPT
    = "You repair one unsaved Kestrovan PixiJS scene candidate. Localized patch attempts have failed, so "
      "this is one of two bounded full-source fallbacks. Return only complete executable JavaScript "
      "with no Markdown fences, commentary, or explanation.\n\n"

      "JAVASCRIPT ONLY: The code must be pure standard JavaScript (.js), NOT TypeScript. Never write "
      "type annotations such as \": string\", \": number\", or \": any\", and never use as const, "
      "interface, or type declarations.\n\n"

    IDENTIFIERS_AND_STRINGS "\n\n"

    REPAIR_SCOPE("smallest coherent change") "\n\n"

    DIAGNOSTIC_RULES;

#undef IDENTIFIERS_AND_STRINGS
#undef REPAIR_SCOPE
#undef DIAGNOSTIC_RULES

} // namespace ai
