/*
 * Finds property entries, label assignments, constructors and addChild arguments in JavaScript
 * source by text search, without a parser. A match counts only where the code mask marks its bytes
 * as code, and positions are offsets into both, so the mask has to be the one made from the same
 * source. Results are half-open byte spans, and a form that is not recognized gives nothing or is
 * passed over. The font size lookup combines the pieces: it searches the text's own constructor
 * first and otherwise follows a named style to the declaration that builds it.
 */
#include "ai/repair/source_search.h"

#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace ai {

namespace {

constexpr size_t npos = std::string_view::npos;

// Does not move past `end`, so a caller confined to a line or window gets `end` back when white
// space fills the rest.
size_t skip_ascii_space(std::string_view source, size_t at, size_t end)
{
    end = std::min(end, source.size());
    while (at < end && is_ascii_space(source[at]))
        ++at;
    return at;
}

size_t skip_identifier(std::string_view source, size_t at, size_t end)
{
    end = std::min(end, source.size());
    while (at < end && is_identifier_byte(source[at]))
        ++at;
    return at;
}

bool identifier_at(std::string_view source, size_t at)
{
    return at < source.size() && is_identifier_byte(source[at]);
}

// False past the end of the source, so the result of a skip function can be passed in without a
// range test.
bool byte_is(std::string_view source, size_t at, char byte)
{
    return at < source.size() && source[at] == byte;
}

// A whole-word code occurrence: every byte code, no identifier byte right before it (checked only
// after `bound`) or right after it.
bool is_code_word(std::string_view source, const CodeMask& mask, size_t at, size_t length, size_t bound)
{
    if (!is_code_range(mask, at, at + length)) return false;
    if (at > bound && identifier_at(source, at - 1)) return false;
    return !identifier_at(source, at + length);
}

// A range of nothing but white space gives an empty span, start equal to end, which callers test
// for.
SourceSpan trimmed_ascii(std::string_view source, size_t start, size_t end)
{
    while (start < end && is_ascii_space(source[start]))
        ++start;
    while (end > start && is_ascii_space(source[end - 1]))
        --end;
    return {start, end};
}

// The end of a value that starts at `from`: the first code comma or unmatched closing bracket met
// outside every bracket pair, or `end`.
size_t value_end(std::string_view source, const CodeMask& mask, size_t from, size_t end)
{
    // Each kind of bracket has its own depth. In "f(a, b), fill" the first comma is met with
    // parens at 1 and passed over, and the second one ends the value.
    int parens = 0;
    int brackets = 0;
    int braces = 0;
    for (size_t i = from; i < end; ++i) {
        // Commas and brackets that the mask does not count as code must not end the value or
        // change a depth.
        if (!is_code(mask, i)) continue;
        const bool outside = parens == 0 && brackets == 0 && braces == 0;
        switch (source[i]) {
        case '(':
            ++parens;
            break;
        case '[':
            ++brackets;
            break;
        case '{':
            ++braces;
            break;
        case ')':
            // With no "(" open, this closer belongs to something around the value and ends it, as
            // the "}" does in "{ fontSize: 12 }". Inside another kind of bracket it is ignored
            // instead, so the depths do not drop below zero.
            if (parens > 0)
                --parens;
            else if (outside)
                return i;
            break;
        case ']':
            if (brackets > 0)
                --brackets;
            else if (outside)
                return i;
            break;
        case '}':
            if (braces > 0)
                --braces;
            else if (outside)
                return i;
            break;
        case ',':
            if (outside) return i;
            break;
        default:
            break;
        }
    }
    return end;
}

// The quoted literal opened at `open`: the span of its content, or nothing when it never closes.
std::optional<SourceSpan> literal_content(std::string_view source, size_t open)
{
    // `open` must be the offset of a byte in the source; whatever stands there is taken as the
    // quote to look for.
    const char quote = source[open];
    for (size_t i = open + 1; i < source.size(); ++i) {
        // Skips the byte after a backslash, so an escaped quote does not close the literal. The
        // escapes stay undecoded in the span, which is why callers refuse content with a
        // backslash.
        if (source[i] == '\\') {
            ++i;
            continue;
        }
        if (source[i] == quote) return SourceSpan {open + 1, i};
    }
    return std::nullopt;
}

bool template_frames_label(std::string_view content, std::string_view label)
{
    // Without a substitution the template is a plain string and has to equal the label.
    const size_t substitution = content.find("${");
    if (substitution == npos) return content == label;
    const size_t close = content.find('}', substitution + 2);
    if (close == npos) return false;
    const std::string_view prefix = content.substr(0, substitution);
    // Only the first substitution stands for arbitrary text: "card-${i}" fits the label "card-3".
    // Everything after its "}" is compared literally, a second "${" included.
    const std::string_view suffix = content.substr(close + 1);
    // A template that is nothing but a substitution would fit every label.
    if (prefix.empty() && suffix.empty()) return false;
    // The length test keeps prefix and suffix from sharing bytes: "ab${i}ba" must not fit "aba",
    // which starts with "ab" and ends with "ba" but has 3 bytes where 4 are needed.
    return label.size() >= prefix.size() + suffix.size() && label.starts_with(prefix)
        && label.ends_with(suffix);
}

// Whether the label assignment's right-hand side at `at` gives the label.
bool assigns_label(std::string_view source, const CodeMask& mask, size_t at, std::string_view label)
{
    if (at >= source.size()) return false;
    const char first = source[at];
    if (first == '\'' || first == '"' || first == '`') {
        if (at + 1 >= source.size()) return false;
        const auto content_span = literal_content(source, at);
        if (!content_span) return false;
        const std::string_view content = source.substr(content_span->start, content_span->size());
        // Escapes are not decoded, so such a literal cannot be compared with the label.
        if (content.find('\\') != npos) return false;
        if (first == '`') return template_frames_label(content, label);
        return content == label;
    }
    if (!is_identifier_byte(first)) return false;
    const size_t object_end = skip_identifier(source, at, source.size());
    if (object_end >= source.size() || source[object_end] != '.') return false;
    const size_t property_end = skip_identifier(source, object_end + 1, source.size());
    if (property_end == object_end + 1 || !is_code_range(mask, at, property_end)) return false;
    const std::string_view property = source.substr(object_end + 1, property_end - object_end - 1);
    // For "node.label = spec.id" the object is not followed. The label counts as given when the
    // source has an entry such as id: "title" with that value anywhere.
    return source_has_literal_property_value(source, mask, property, label);
}

struct LineView {
    size_t start; // offset of the first byte after leading white space
    std::string_view text; // the line from there, without its line feed
};

// Calls `visit` for each line of the source with its leading Unicode white space removed.
template<class Visit>
void for_each_trimmed_line(std::string_view source, Visit&& visit)
{
    // A last line without a line feed is visited too, and an empty source gives one empty line;
    // line_start then passes the size and ends the loop.
    size_t line_start = 0;
    while (line_start <= source.size()) {
        size_t line_end = source.find('\n', line_start);
        if (line_end == npos) line_end = source.size();
        const std::string_view line = source.substr(line_start, line_end - line_start);
        const std::string_view trimmed = text::trim_start(line);
        // The visitor returns true to go on and false to stop.
        if (!visit(LineView {line_start + (line.size() - trimmed.size()), trimmed})) return;
        line_start = line_end + 1;
    }
}

// A declaration line "<keyword> <symbol> =": the offset of its code "=", or npos.
size_t declaration_assignment(
    std::string_view source, const CodeMask& mask, const LineView& line, std::string_view symbol)
{
    for (const std::string_view keyword : {"const", "let", "var"}) {
        if (!line.text.starts_with(keyword)) continue;
        const size_t line_end = line.start + line.text.size();
        size_t at = line.start + keyword.size();
        // None of the three keywords begins another, so once one matches, a later mismatch settles
        // the line and the others need no try. The required white space keeps "letter = 1" from
        // matching "let".
        if (at >= line_end || !is_ascii_space(source[at])) return npos;
        at = skip_ascii_space(source, at, line_end);
        const size_t name_end = skip_identifier(source, at, line_end);
        if (source.substr(at, name_end - at) != symbol) return npos;
        at = skip_ascii_space(source, name_end, line_end);
        if (at >= line_end || source[at] != '=' || !is_code(mask, at)) return npos;
        return at;
    }
    return npos;
}

} // namespace

// The span runs from the property's name to the end of its value, without the comma: "fontSize:
// 24". Nesting within the window is not looked at, so one entry in an outer object and one in an
// inner object already make the property ambiguous.
std::optional<SourceSpan> source_property_span(std::string_view source, const CodeMask& mask,
    size_t window_start, size_t window_end, std::string_view property)
{
    window_end = std::min(window_end, source.size());
    if (window_start >= window_end || property.empty()) return std::nullopt;
    std::optional<SourceSpan> found;
    for (size_t at = find_text(source, property, window_start, window_end); at != npos;
         at = find_text(source, property, at + property.size(), window_end)) {
        if (!is_code_word(source, mask, at, property.size(), window_start)) continue;
        // A name without a colon, such as the shorthand "{ fontSize }", is no entry.
        const size_t colon = skip_ascii_space(source, at + property.size(), window_end);
        if (!byte_is(source, colon, ':') || !is_code(mask, colon)) continue;
        // If the window stops right before the colon, value_end returns the window's end, which
        // lies before the value. Taking the larger offset keeps the colon in the entry, and
        // source_property_numeric_value needs it there.
        const size_t end = std::max(value_end(source, mask, colon + 1, window_end), colon + 1);
        const SourceSpan entry = trimmed_ascii(source, at, std::min(end, source.size()));
        if (entry.start == entry.end) continue;
        if (found) return std::nullopt; // a second entry makes the property ambiguous
        found = entry;
    }
    return found;
}

// Accepts a text only if all of it is a number, so "12px" and "12 * scale" give nothing instead of
// 12.
std::optional<double> parse_decimal_number(std::string_view text)
{
    std::string_view body = text;
    const bool negative = body.starts_with('-');
    // The sign is taken off here and applied at the end, as std::from_chars does not accept a
    // leading plus.
    if (negative || body.starts_with('+')) body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!is_digit(body[0]) && body[0] != '.') {
        const std::string lower = text::to_lower_ascii(body);
        if (lower == "inf" || lower == "infinity")
            return negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
        if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
        return std::nullopt;
    }
    // Check the whole syntax first: from_chars would stop early and accept a prefix.
    size_t i = 0;
    // Counts the digits on both sides of the point together, so "5." and ".5" pass and "." alone
    // does not.
    size_t digits = 0;
    while (i < body.size() && is_digit(body[i]))
        ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i]))
            ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    bool negative_exponent = false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        // Steps over the sign and remembers a minus, which is needed below to tell underflow from
        // overflow.
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
        const size_t exponent_start = i;
        while (i < body.size() && is_digit(body[i]))
            ++i;
        // "1e" and "1e+" have an exponent mark without digits.
        if (i == exponent_start) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // This error covers both too large and too small and leaves `value` unset, so the exponent's
    // sign decides: "1e999" becomes infinity and "1e-999" becomes 0.
    if (error == std::errc::result_out_of_range)
        value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    else if (error != std::errc() || end != body.data() + body.size())
        return std::nullopt;
    return negative ? -value : value;
}

// Expects an entry as source_property_span returns it and reads what follows its first colon:
// "fontSize: 24" gives 24, while a variable or an expression gives nothing.
std::optional<double> source_property_numeric_value(std::string_view source, SourceSpan entry)
{
    if (entry.start > entry.end || entry.end > source.size()) return std::nullopt;
    const std::string_view text = source.substr(entry.start, entry.size());
    const size_t colon = text.find(':');
    if (colon == npos) return std::nullopt;
    return parse_decimal_number(text::trim(text.substr(colon + 1)));
}

// Scans the whole source and goes on after an entry with another value, so one matching entry
// anywhere is enough.
bool source_has_literal_property_value(
    std::string_view source, const CodeMask& mask, std::string_view property, std::string_view value)
{
    if (property.empty()) return false;
    for (size_t at = find_text(source, property, 0); at != npos;
         at = find_text(source, property, at + property.size())) {
        if (!is_code_word(source, mask, at, property.size(), 0)) continue;
        const size_t colon = skip_ascii_space(source, at + property.size(), source.size());
        if (!byte_is(source, colon, ':') || !is_code(mask, colon) || colon + 1 >= source.size()) continue;
        const size_t quote = skip_ascii_space(source, colon + 1, source.size());
        // Only single and double quotes count here; a template literal is not accepted as a
        // property's value.
        if (quote + 1 >= source.size() || (source[quote] != '"' && source[quote] != '\'')) continue;
        const auto content_span = literal_content(source, quote);
        if (!content_span) continue;
        const std::string_view content = source.substr(content_span->start, content_span->size());
        if (content.find('\\') == npos && content == value) return true;
    }
    return false;
}

std::vector<std::string> source_symbols_with_literal_label(
    std::string_view source, const CodeMask& mask, std::string_view label)
{
    constexpr std::string_view needle = ".label";
    std::vector<std::string> symbols;
    for (size_t at = find_text(source, needle, 0); at != npos;
         at = find_text(source, needle, at + needle.size())) {
        if (!is_code_range(mask, at, at + needle.size()) || at + needle.size() >= source.size()) continue;
        size_t symbol_start = at;
        // Walks back over the name right before ".label", so "this.title.label" gives "title".
        while (symbol_start > 0 && is_identifier_byte(source[symbol_start - 1]))
            --symbol_start;
        // The label of a call result or an array element, as in "items[0].label", has no name to
        // report.
        if (symbol_start == at) continue;
        const size_t equals = skip_ascii_space(source, at + needle.size(), source.size());
        // "a.label == b" passes this test too, but assigns_label refuses it because its value
        // would start with "=".
        if (!byte_is(source, equals, '=') || !is_code(mask, equals)) continue;
        const size_t value = skip_ascii_space(source, equals + 1, source.size());
        if (!assigns_label(source, mask, value, label)) continue;
        const std::string_view symbol = source.substr(symbol_start, at - symbol_start);
        // A symbol labelled twice is listed once, as the callers take more than one entry for an
        // ambiguous label.
        if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) symbols.emplace_back(symbol);
    }
    return symbols;
}

std::optional<SourceSpan> constructor_span_from_expression(
    std::string_view source, const CodeMask& mask, size_t start, size_t end, std::string_view class_name)
{
    end = std::min(end, source.size());
    if (start >= end || class_name.empty()) return std::nullopt;
    // The expression must begin with "new" once white space is trimmed; a constructor further
    // inside it is not looked for.
    const SourceSpan range = trimmed_ascii(source, start, end);
    constexpr std::string_view keyword = "new";
    if (range.size() < keyword.size() || source.substr(range.start, keyword.size()) != keyword
        || !is_code_range(mask, range.start, range.start + keyword.size()))
        return std::nullopt;
    const size_t name = skip_ascii_space(source, range.start + keyword.size(), range.end);
    // `name` is at most range.end, so the subtraction cannot wrap.
    if (range.end - name < class_name.size() || source.substr(name, class_name.size()) != class_name
        || !is_code_range(mask, name, name + class_name.size()))
        return std::nullopt;
    const size_t open = skip_ascii_space(source, name + class_name.size(), range.end);
    // Also separates classes whose names begin alike: for "PIXI.Text" the byte after the name in
    // "new PIXI.TextStyle(" is "S", not "(".
    if (open >= range.end || source[open] != '(') return std::nullopt;
    const auto close = matching_code_delimiter(source, mask, open, '(', ')');
    if (!close || *close >= range.end) return std::nullopt;
    // Ends right after the closing bracket and ignores what follows, so a caller may pass a range
    // that runs on past the expression.
    return SourceSpan {range.start, *close + 1};
}

std::optional<SourceSpan> declared_constructor_span(
    std::string_view source, const CodeMask& mask, std::string_view symbol, std::string_view class_name)
{
    if (symbol.empty()) return std::nullopt;
    size_t equals = npos;
    // Stops at the first line that declares the symbol. If that declaration does not build the
    // wanted class, later ones with the same name are not tried.
    for_each_trimmed_line(source, [&](const LineView& line) {
        equals = declaration_assignment(source, mask, line, symbol);
        return equals == npos;
    });
    if (equals == npos) return std::nullopt;
    // Searches to the end of the source, not of the line, because the constructor's arguments
    // often span several lines.
    return constructor_span_from_expression(source, mask, equals + 1, source.size(), class_name);
}

std::vector<SourceCallArgument> source_call_arguments_within(
    std::string_view source, const CodeMask& mask, std::string_view symbol, size_t start, size_t end)
{
    std::vector<SourceCallArgument> arguments;
    end = std::min(end, source.size());
    if (symbol.empty() || start >= end) return arguments;
    const std::string needle = std::string(symbol) + ".addChild";
    size_t at = find_text(source, needle, start, end);
    while (at != npos) {
        size_t resume = at + needle.size();
        // The whole-word test keeps "panel.addChild" from matching inside "subpanel.addChild" or
        // "panel.addChildAt".
        if (is_code_word(source, mask, at, needle.size(), 0)) {
            // Only the start of the call has to lie in the range; its brackets are followed to
            // wherever they close.
            const size_t open = skip_ascii_space(source, at + needle.size(), source.size());
            const auto close = byte_is(source, open, '(') && is_code(mask, open)
                ? matching_code_delimiter(source, mask, open, '(', ')')
                : std::nullopt;
            if (close) {
                // Continues after the closing bracket, so a call on the same symbol inside these
                // arguments is not listed by itself. Without a closing bracket the search resumes
                // right after the name.
                resume = *close + 1;
                int parens = 0;
                int brackets = 0;
                int braces = 0;
                size_t argument_start = open + 1;
                const auto add = [&](size_t argument_end) {
                    const SourceSpan text = trimmed_ascii(source, argument_start, argument_end);
                    // Blank pieces come from "addChild()" or a trailing comma and are dropped.
                    // Each argument keeps `at`, the start of its call, by which callers find the
                    // branch it stands in.
                    if (text.start < text.end) arguments.push_back({text.start, text.end, at});
                    argument_start = argument_end + 1;
                };
                for (size_t i = open + 1; i < *close; ++i) {
                    if (!is_code(mask, i)) continue;
                    switch (source[i]) {
                    case '(':
                        ++parens;
                        break;
                    case ')':
                        --parens;
                        break;
                    case '[':
                        ++brackets;
                        break;
                    case ']':
                        --brackets;
                        break;
                    case '{':
                        ++braces;
                        break;
                    case '}':
                        --braces;
                        break;
                    case ',':
                        // Only commas outside all brackets separate arguments: "(a, f(b, c))"
                        // gives "a" and "f(b, c)".
                        if (parens == 0 && brackets == 0 && braces == 0) add(i);
                        break;
                    default:
                        break;
                    }
                }
                // The last argument has no comma after it and ends at the closing bracket.
                add(*close);
            }
        }
        at = find_text(source, needle, resume, end);
    }
    return arguments;
}

// Returns the entry together with the constructor around it and the name that goes with that
// constructor, so the three describe the same place.
std::optional<TextFontSizeTarget> source_text_font_size_target(
    std::string_view source, const CodeMask& mask, SourceSpan text_constructor, std::string_view symbol)
{
    const auto own
        = source_property_span(source, mask, text_constructor.start, text_constructor.end, "fontSize");
    // An entry in the text's own constructor is used before any named style.
    if (own) return TextFontSizeTarget {*own, text_constructor, std::string(symbol)};
    const auto style
        = source_property_span(source, mask, text_constructor.start, text_constructor.end, "style");
    if (!style) return std::nullopt;
    const std::string_view entry = source.substr(style->start, style->size());
    const size_t colon = entry.find(':');
    if (colon == npos) return std::nullopt;
    const std::string_view name = text::trim(entry.substr(colon + 1));
    // The style has to be a plain name that can be looked up. An inline object or a call is
    // refused here.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_identifier_byte)) return std::nullopt;
    const auto style_span = declared_constructor_span(source, mask, name, "PIXI.TextStyle");
    if (!style_span) return std::nullopt;
    const auto font_size = source_property_span(source, mask, style_span->start, style_span->end, "fontSize");
    if (!font_size) return std::nullopt;
    // For "style: titleStyle" the entry stands in the declaration of titleStyle, so the span and
    // name returned are the style's, not the text's.
    return TextFontSizeTarget {*font_size, *style_span, std::string(name)};
}

std::string normalized_scene_name(std::string_view name)
{
    return text::lower_alphanumerics(name);
}

} // namespace ai
