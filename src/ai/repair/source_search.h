#pragma once

// Text-level searches over scene source, each taking the source with its code mask and accepting
// only matches whose bytes are code: an object literal's property entry and its number, a property
// holding a quoted literal, the symbols whose `.label` is assigned a text, constructor expressions
// and the declarations that hold them, `addChild` arguments, and where a text object's font size is
// set. Every cut falls on an ASCII byte, so every span lies on character boundaries.
//
// Pure functions; a miss is an empty result, never an error. Windows and spans past the source are
// clamped before anything is read.

#include "ai/repair/code_mask.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// One argument of an `addChild` call: its text's span (ASCII white space trimmed) and the offset
// where the matched "<symbol>.addChild" begins.
struct SourceCallArgument {
    size_t start = 0;
    size_t end = 0;
    size_t call = 0;

    friend bool operator==(const SourceCallArgument&, const SourceCallArgument&) = default;
};

// Where a text object's font size is set: the fontSize entry, the constructor expression that holds
// it, and the name to show for that object (the text's variable, or the style's).
struct TextFontSizeTarget {
    SourceSpan property_span;
    SourceSpan container_span;
    std::string symbol;
};

// The entry "name: value" of `property` inside [window_start, window_end), when exactly one code
// occurrence of the whole word followed by a colon exists there; the value ends at the first comma
// or closing bracket outside nested brackets.
std::optional<SourceSpan> source_property_span(std::string_view source, const CodeMask& mask,
    size_t window_start, size_t window_end, std::string_view property);

// The number after the entry's first colon (decimal, or inf / infinity / nan); nothing for an
// expression.
std::optional<double> source_property_numeric_value(std::string_view source, SourceSpan entry);

// True when some code `property: "value"` (or single-quoted) holds exactly `value`, with no escape.
bool source_has_literal_property_value(
    std::string_view source, const CodeMask& mask, std::string_view property, std::string_view value);

// The symbols `x` of the code assignments `x.label = <label>`: a quoted literal equal to the label,
// a template literal that frames it around one substitution, or OBJ.prop where some property
// `prop` holds the label as a quoted literal. Distinct, in order of first appearance.
std::vector<std::string> source_symbols_with_literal_label(
    std::string_view source, const CodeMask& mask, std::string_view label);

// The span "new <class_name>(...)" that the trimmed range [start, end) begins with; the closing
// parenthesis must lie inside the range.
std::optional<SourceSpan> constructor_span_from_expression(
    std::string_view source, const CodeMask& mask, size_t start, size_t end, std::string_view class_name);

// The constructor expression of `class_name` that initialises `symbol` in the first line declaring
// it with const, let or var; nothing when that line's expression is something else.
std::optional<SourceSpan> declared_constructor_span(
    std::string_view source, const CodeMask& mask, std::string_view symbol, std::string_view class_name);

// The arguments of every code call "<symbol>.addChild(...)" that begins inside [start, end), in
// source order.
std::vector<SourceCallArgument> source_call_arguments_within(
    std::string_view source, const CodeMask& mask, std::string_view symbol, size_t start, size_t end);

// The fontSize entry of a text constructor's options, or of the PIXI.TextStyle its `style` names.
std::optional<TextFontSizeTarget> source_text_font_size_target(
    std::string_view source, const CodeMask& mask, SourceSpan text_constructor, std::string_view symbol);

// The decimal number syntax the searches accept: optional sign, digits with an optional fraction
// and exponent, or inf / infinity / nan in any letter case. Nothing for any other text.
std::optional<double> parse_decimal_number(std::string_view text);

// The name's alphabetic and numeric characters, lower-cased, everything else dropped: names that
// differ only in case, spacing or punctuation compare equal.
std::string normalized_scene_name(std::string_view name);

} // namespace ai
