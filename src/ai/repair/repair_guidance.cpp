/*
 * Turns one finding into the two texts a repair message carries about it. The guidance is chosen
 * by an ordered cascade that mixes exact code tests with searches in the message, and the first
 * match wins, so the place of a test is part of its meaning. The targeting hint is worked out
 * separately: a display path found in the message comes first, then a text label for pixi_text_
 * codes, then a general sentence. Both entry points depend on the finding alone and keep no state
 * between calls.
 */
#include "ai/repair/repair_guidance.h"

#include "ai/repair/diagnostic_text.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "platform/text/text.h"

#include <fmt/format.h>

namespace ai {

namespace {

// Tested first of all: a truncated source reported in a compile phase would otherwise get the
// general syntax paragraph, which says nothing about a missing tail. The ~ delimiter lets these
// paragraphs hold quotes and parentheses unescaped.
inline constexpr std::string_view truncated_source_guidance
    = R"~(The source was truncated before it closed. Patch the truncated tail into a syntactically closed candidate. Preserve the design and condense repeated construction or animation math if the missing tail is large; the bounded full-source fallbacks remain after the patch budget.)~";
// The raw string matters here: in an ordinary literal \f and \a would turn into control characters
// and the model would see a broken example.
inline constexpr std::string_view backslashes_guidance
    = R"~(Remove all raw backslashes from identifier names and expressions. In JavaScript (.js), backslashes cannot appear in variable/function names or unquoted math/LaTeX tokens. Place LaTeX or math strings inside valid string literals (e.g. "\frac{a}{b}" or sdk.math.tex("\alpha")).)~";
// Chosen when an "unexpected token" message also holds a colon, the character on which a plain
// JavaScript parser stops at a typed parameter such as x: number.
inline constexpr std::string_view type_annotations_guidance
    = R"~(Remove TypeScript type annotations. Scene files are pure standard JavaScript (.js): remove `: number`, `: string`, `: any`, `as const`, `interface`, and `type` declarations. Ensure function parameters in drawPixiFrame(PIXI, state, progress, rect, vibe, sdk) are plain untyped identifiers.)~";
inline constexpr std::string_view syntax_guidance
    = R"~(Fix the JavaScript syntax error at the reported line. Ensure valid vanilla JavaScript (.js) syntax with no TypeScript annotations, no unquoted expressions, and properly closed braces, brackets, and string literals.)~";
// Chosen on the classifier's easing test, which looks at the message as well as the code, so it
// also answers a finding whose code names something else but whose message mentions an alias such
// as cubicOut.
inline constexpr std::string_view easing_guidance
    = R"~(Inspect every displayed easing call and repair all unsupported aliases together. Use exact helpers such as sdk.ease.outCubic(value), sdk.choreo.easeInOutQuad(value), or sdk.motion.ease("power2.inOut", value). sdk.ease is an object, not a function; never call sdk.ease(...) or invent aliases such as cubicOut or inQuad.)~";
inline constexpr std::string_view fonts_guidance
    = R"~(Replace system/generic primary fonts with literal "Source Serif 4" for editorial headings and literal "Inter" for body/labels, keeping explicit literal fontWeight and fontStyle on every PIXI.Text style so the host preloads exact variants.)~";
// The closing ban on assigning fontSize after construction has to agree with the patch policy,
// which refuses a patch that adds such an assignment for this same code. Loosening the text alone
// would lead the model into refused patches.
inline constexpr std::string_view physical_text_size_guidance
    = R"~(Locate the exact PIXI.Text identified by the diagnostic path or label inside the named parent. Increase its effective logical fontSize using the reported TextStyle fontSize, world scale, and output scale: edit the constructor literal or the phase-active style or scale assignment that controls the sampled frame. If the physical value did not change, the prior patch edited an inactive value. Repair every related text finding supplied in this attempt. Shorten only non-authoritative copy if fit requires it. Never traverse state.root/children, never blanket-resize unrelated text, and never assign text.style.fontSize after construction because Pixi TextStyle runtime properties may be readonly.)~";
inline constexpr std::string_view text_geometry_guidance
    = R"~(Repair only the reported text geometry at its sampled phase. For overlap, set the following block from measured heading bounds plus a readable gap, or let one sdk.layout parent own both positions. For clipping, reflow the copy or move the owning container inside rect. Preserve unrelated animation.)~";
inline constexpr std::string_view edit_handle_guidance
    = R"~(Give the reported PIXI.Text or PIXI.Sprite a stable unique lowercase label in its constructor, or assign it directly to a clear state property. Preserve the object and its animation; the canvas editor requires an addressable source handle.)~";
// Reached by the typography code or by the runtime's own "is not a function" messages, since a
// failed call on a font handle may arrive without a code.
inline constexpr std::string_view font_handle_guidance
    = R"~(The current host supports safe fontHandle.path/paths/advance/warp aliases, but the portable canonical form is sdk.typography.path(fontHandle,text,x,y,size), advance(fontHandle,text,size), or warp(fontHandle,text,x,y,size,transform). path/warp and the compact handle aliases return SVG strings; canonical sdk.typography.paths returns an array that must be iterated. Keep the literal font preload call and exact text.)~";
inline constexpr std::string_view mask_visibility_guidance
    = R"~(Remove visible=false from the object assigned as the Pixi mask. Pixi already suppresses an active mask's ordinary drawing; animate the mask geometry or the masked object's alpha instead, and keep the mask attached to the same display object.)~";
// One text for two codes and three message fragments, because a bad morph endpoint and a bad
// GraphicsPath argument both end in unusable path data. It therefore states the one-string rule
// for either call.
inline constexpr std::string_view path_geometry_guidance
    = R"~(Inspect every phase-active sdk.morph call and new PIXI.GraphicsPath(...) at the reported frame. Give each new PIXI.GraphicsPath exactly one SVG string. Each Flubber interpolator accepts one complete finite simple single-contour SVG path string per endpoint; never assemble partial commands or feed it a multi-contour word. Bend actual glyphs/letterforms with sdk.typography.warp. Create each interpolator once during successful initialization and pass its one returned string directly to GraphicsPath. Typography contour helpers, sdk.charts.line, and sdk.charts.donut return one string; canonical sdk.typography.paths returns an array, while donutSegments returns records whose .path values must be wrapped one at a time. Never pass a raw OpenType Path, records array, or existing GraphicsPath to the constructor, and do not hide required visible content behind a false guard.)~";
inline constexpr std::string_view array_push_guidance
    = R"~(The value named in the error is not an Array. Keep PIXI.Container/Graphics values separate from data arrays: use container.addChild(displayObject), or push into a dedicated array initialized with []. Repair the exact reported call without renaming or redesigning unrelated scene objects.)~";
inline constexpr std::string_view non_finite_transform_guidance
    = R"~(Replace the reported undefined or NaN transform input with finite logical-canvas coordinates. rect.width/rect.height are canonical and rect.w/rect.h are supported compact aliases; never derive transforms from physical output pixels.)~";
// Chosen late in the cascade: a no-change finding whose message still mentions, say, a non-finite
// value gets the paragraph for that cause instead, which tells the model more than that nothing
// changed.
inline constexpr std::string_view unchanged_repair_guidance
    = R"~(The previous repair returned the same failing source. Replace the exact reported expression using one localized patch; do not repeat the unchanged candidate.)~";
// The alpha floor is spelled out because a fade that starts at 0 leaves its first frame with
// nothing visible, the very state being reported.
inline constexpr std::string_view blank_render_guidance
    = R"~(Repair the exact reported clip at the reported frame. Keep state.root attached, ensure at least one intended visible object has finite in-canvas bounds and effective alpha of at least 0.01 there, and preserve the declared boundary labels and unrelated composition. Start slow fades from that floor instead of zero.)~";
inline constexpr std::string_view opaque_foreground_guidance
    = R"~(Repair only the reported foreground annotation. Remove its unintended full-canvas opaque fill or reduce its coverage/alpha so the main scene remains visible; preserve the intended annotation and timing.)~";
// Tested before the forbidden-token paragraph, so a security finding about dynamic code gets
// advice on replacing the call instead of the general advice on removing a token.
inline constexpr std::string_view dynamic_code_guidance
    = R"~(Remove every direct eval(...) and Function(...) call exposed by sourceContext. Replace function constructors with ordinary declared helpers, and rename any helper called Function. Patch every forbidden call included in the exact source span.)~";
// Also the answer for a finding of the "security" phase that the earlier tests leave, whatever its
// code.
inline constexpr std::string_view forbidden_token_guidance
    = R"~(Remove the exact forbidden source token at the reported line. Do not alias or obfuscate it. Replace window/globalThis dimensions with rect.width/rect.height; delete network, storage, worker, process, or scheduling calls rather than substituting another host API.)~";
// The cascade lists its four codes one by one, whereas the family test takes every code starting
// with layout_. A new layout code therefore joins the family by itself, but gets this paragraph
// only once it is listed.
inline constexpr std::string_view layout_utility_guidance
    = R"~(Keep the compact sdk.layout.tw utilities that are supported. Replace only the reported unsupported utility or misspelled property with sdk.layout.style({...}) or sdk.layout.merge(compact, overrides); do not recreate the layout or invent another class.)~";
inline constexpr std::string_view palette_guidance
    = R"~(Keep the creative design intact. Replace only the invalid sdk.palette color input with a valid CSS hex color, and ensure gradient receives at least two colors and two output steps.)~";
inline constexpr std::string_view scene_root_guidance
    = R"~(Keep the existing scene objects, but attach the scene container under state.root with state.root.addChild(sceneContainer), or assign that container to state.root. Do not rely on a returned container, sdk.stage, or state.stage; the runtime renders state.root only.)~";
// Names no API or cause, since it must fit whatever finding reaches the end of the cascade.
inline constexpr std::string_view default_guidance
    = R"~(Fix the reported phase and message with the smallest exact localized source patch.)~";

// A format string with two slots: first the child, then its parent. A literal brace added to the
// wording would have to be doubled, as fmt would read it as a slot.
inline constexpr std::string_view runtime_path_hint
    = "{} is the direct child at the reported zero-based child index under {}. Count every addChild entry in "
      "source order, including Graphics, Containers, and every argument of addChild(a, b); it is not the Nth "
      "Text or Nth fontSize in the excerpt. If the parent label is data-driven, trace its factory and the "
      "exact child insertion order.";
inline constexpr std::string_view text_label_hint
    = "Target runtime text label {}. Find that exact .label assignment or the data-driven factory that "
      "creates it, then edit the constructor/style handle actually passed to that Text. Do not choose "
      "another fontSize merely because it has the same numeric value.";
inline constexpr std::string_view default_hint
    = "Target the exact reported identifier and its active constructor or expression; do not patch another "
      "equal-looking literal elsewhere.";

// Compares the code exactly, case included. A finding without a code matches no list, so callers
// need no check of their own.
bool code_is(const model::SceneDiagnostic& diagnostic, std::initializer_list<std::string_view> codes)
{
    if (!diagnostic.code) return false;
    for (const std::string_view code : codes)
        if (*diagnostic.code == code) return true;
    return false;
}

// The guidance a finding's code alone decides (step 7 of the cascade); empty when it decides none.
std::string_view guidance_by_code(const model::SceneDiagnostic& diagnostic)
{
    // No code stands in two of these lists, so their order is free; what matters is that the
    // caller runs the compile and easing tests first.
    if (code_is(diagnostic, {"pixi_text_overlap", "pixi_heading_safe_area", "pixi_text_outside_canvas"}))
        return text_geometry_guidance;
    if (code_is(diagnostic, {"pixi_edit_handle_missing"})) return edit_handle_guidance;
    if (code_is(diagnostic, {"google_font_required", "literal_font_family_required"})) return fonts_guidance;
    if (code_is(diagnostic, {"pixi_text_physical_size"})) return physical_text_size_guidance;
    if (code_is(diagnostic, {"typography_font_handle_api"})) return font_handle_guidance;
    if (code_is(diagnostic, {"pixi_mask_visibility_invalid"})) return mask_visibility_guidance;
    return {};
}

// A byte that a hint's path word keeps at its ends.
bool is_path_word_byte(char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
        || byte == '$' || byte == '-' || byte == '/' || byte == '[' || byte == ']' || byte == '_';
}

// Finds the first word of the message that is a display path to a Text. Quotes, commas and full
// stops around the word are cut before the test, so a quoted path followed by a comma still
// matches. The result is a view into the message and must not outlive it.
std::optional<std::string_view> runtime_text_path(std::string_view message)
{
    for (const std::string_view word : text::split_whitespace(message)) {
        const std::string_view trimmed = trim_bytes_outside(word, is_path_word_byte);
        // A slash or the start of the word must stand right before Text[, so RichText[0] is not
        // taken for a path.
        if (contains(trimmed, "/Text[") || trimmed.starts_with("Text[")) return trimmed;
    }
    return std::nullopt;
}

// Cuts the label out of the finding's wording. The message is not lower-cased, because the model
// is to search the source for the exact label.
std::string runtime_text_label(const model::SceneDiagnostic& diagnostic)
{
    const std::string normalized = text::collapse_whitespace(diagnostic.message);
    // The longer marker goes first: it contains the shorter one, and it picks out the meant text
    // when the word "text" also occurs elsewhere in the message.
    if (const auto label = text_between(normalized, "essential text ", " under ")) return std::string(*label);
    if (const auto label = text_between(normalized, " text ", " under ")) return std::string(*label);
    return "the reported text label";
}

} // namespace

std::string_view targeted_repair_guidance(const model::SceneDiagnostic& diagnostic)
{
    // Some tests search this lower-cased copy, others the message as reported. A needle for the
    // copy must itself be in lower case; with a capital letter it would never match.
    const std::string message = text::to_lower_ascii(diagnostic.message);
    const std::string_view reported = diagnostic.message;
    if (contains(message, "unexpected end of script")) return truncated_source_guidance;
    if (contains_any(message, {"invalid escape in identifier", "invalid escape"}))
        return backslashes_guidance;
    if (contains(message, "unexpected token ':'")) return type_annotations_guidance;
    if (contains(message, "unexpected token") && contains(message, ":")) return type_annotations_guidance;
    // Has to come after the tests above: the compile check accepts the same "unexpected token" and
    // "invalid escape" messages and would answer all of them with the general paragraph.
    if (scene_diagnostic_is_compilation(diagnostic)) return syntax_guidance;
    if (scene_diagnostic_is_easing_failure(diagnostic)) return easing_guidance;
    // An empty view means that the code decided nothing, so the tests below go on.
    if (const std::string_view by_code = guidance_by_code(diagnostic); !by_code.empty()) return by_code;
    if (contains_any(message,
            {"font.path is not a function", "font.paths is not a function", "font.advance is not a function",
                "font.warp is not a function", "typefont.path", "typefont.paths", "typefont.advance",
                "typefont.warp"}))
        return font_handle_guidance;
    if (code_is(diagnostic, {"morph_path_invalid", "pixi_graphics_path_input_invalid"})
        || contains_any(
            message, {"malformed path data", "morph path invalid", "instructions?.slice is not a function"}))
        return path_geometry_guidance;
    // The name of the receiver does not matter: both points.push and state.items.push match.
    if (contains(message, ".push is not a function")) return array_push_guidance;
    if (contains_any(message, {"non-finite", "not finite"})) return non_finite_transform_guidance;
    if (code_is(diagnostic, {"blank-scene-clip", "blank_scene_render", "blank-foreground-clip"}))
        return blank_render_guidance;
    if (code_is(diagnostic, {"desktop_scene_repair_no_change"})) return unchanged_repair_guidance;
    if (contains(reported, "rendered blank")) return blank_render_guidance;
    if (code_is(diagnostic, {"opaque-foreground-clip"})
        || contains(reported, "can hide the active main scene"))
        return opaque_foreground_guidance;
    if (contains(reported, "dynamic code execution")) return dynamic_code_guidance;
    if (code_is(diagnostic, {"scene_code_forbidden_api"}) || diagnostic.phase == "security")
        return forbidden_token_guidance;
    if (code_is(diagnostic,
            {"layout_style_invalid", "layout_value_invalid", "layout_class_unsupported",
                "layout_property_unsupported"}))
        return layout_utility_guidance;
    if (code_is(diagnostic, {"palette_color_invalid", "palette_gradient_invalid"})) return palette_guidance;
    if (contains(reported, "no display objects under state.root")) return scene_root_guidance;
    return default_guidance;
}

std::string scene_repair_targeting_hint(const model::SceneDiagnostic& diagnostic)
{
    if (const auto path = runtime_text_path(diagnostic.message)) {
        // For "stage/card[0]/Text[2]" the last slash splits the path into the child "Text[2]" and
        // the parent "stage/card[0]". A path that is only "Text[2]" has no slash, so the child is
        // the whole path and the parent a general phrase.
        const size_t slash = path->rfind('/');
        const std::string_view child = slash == std::string_view::npos ? *path : path->substr(slash + 1);
        const std::string_view parent
            = slash == std::string_view::npos ? "the named parent" : path->substr(0, slash);
        return fmt::format(runtime_path_hint, child, parent);
    }
    // Codes such as pixi_text_overlap pass the prefix, while pixi_heading_safe_area, though of the
    // same repair family, goes on to the general hint.
    if (diagnostic.code && diagnostic.code->size() >= 10 && diagnostic.code->starts_with("pixi_text_"))
        return fmt::format(text_label_hint, runtime_text_label(diagnostic));
    return std::string(default_hint);
}

} // namespace ai
