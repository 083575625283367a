/*
 * Turns a renderer finding about text that is too small into the one source entry that sets that
 * text's font size. The message is split into words, and these yield either a display path or a
 * label; the label search leads from there to a symbol, then to a PIXI.Text constructor and on to
 * its fontSize entry. When the label belongs to several symbols, or several entries stay possible
 * for a path, the result is nothing rather than a guess. Positions are byte offsets shared by the
 * source and its code mask, so both have to come from the same string. The batch function makes
 * that mask once, resolves the diagnostics in order and numbers the distinct results.
 */
#include "ai/repair/scene_repair_target.h"

#include "ai/repair/source_search.h"
#include "platform/json/record.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cmath>

namespace ai {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view text_step = "/Text[";
constexpr std::string_view text_class = "PIXI.Text";
// The renderer rounds what it reports; a source value this close is the same size.
constexpr double reported_size_tolerance = 0.051;
// A constructor longer than this is shown as the entry alone.
constexpr size_t max_context_bytes = 800;

using T = SceneRepairResolvedTarget;
// A member reaches the JSON only through an entry here, so a field added to the struct needs one
// as well.
const auto target_fields = json::record<T>("SceneRepairResolvedTarget",
    json::required("targetId", &T::target_id), json::required("diagnosticIndex", &T::diagnostic_index),
    json::required("runtimePath", &T::runtime_path), json::required("runtimeParent", &T::runtime_parent),
    json::optional("childIndex", &T::child_index), json::required("sourceSymbol", &T::source_symbol),
    json::required("startLine", &T::start_line), json::required("endLine", &T::end_line),
    json::required("currentSource", &T::current_source), json::required("context", &T::context));

// Gives back source.size() when only white space is left, so callers compare the result with the
// size before they read a byte there.
size_t skip_ascii_space(std::string_view source, size_t at)
{
    while (at < source.size() && is_ascii_space(source[at]))
        ++at;
    return at;
}

// Gives back `at` unchanged when no identifier byte stands there; callers read two equal offsets
// as "no name".
size_t skip_identifier(std::string_view source, size_t at)
{
    while (at < source.size() && is_identifier_byte(source[at]))
        ++at;
    return at;
}

bool identifier_at(std::string_view source, size_t at)
{
    return at < source.size() && is_identifier_byte(source[at]);
}

// A code keyword standing alone: no identifier byte before it (checked after `bound`) or after it,
// and a byte after it.
bool is_code_keyword(std::string_view source, const CodeMask& mask, size_t at, size_t length, size_t bound)
{
    // The size test keeps the read of source[at + length] two lines below inside the source.
    if (!is_code_range(mask, at, at + length) || at + length >= source.size()) return false;
    if (at > bound && identifier_at(source, at - 1)) return false;
    return !is_identifier_byte(source[at + length]);
}

// The body of a code "{...}" block opened at `open`: (after "{", at "}").
std::optional<SourceSpan> code_block(std::string_view source, const CodeMask& mask, size_t open)
{
    // Callers pass an offset reached by skipping white space, which may equal the source size,
    // hence the range test before the read.
    if (open >= source.size() || source[open] != '{') return std::nullopt;
    const auto close = matching_code_delimiter(source, mask, open, '{', '}');
    if (!close) return std::nullopt;
    return SourceSpan {open + 1, *close};
}

// The bytes the path and label readers keep at a word's ends.
bool is_path_byte(char byte)
{
    // Brackets and slashes must survive the trimming, or a path would lose its final "]":
    // "(Stage/Panel/Text[2])," becomes "Stage/Panel/Text[2]".
    return is_identifier_byte(byte) || byte == '-' || byte == '/' || byte == '[' || byte == ']';
}
bool is_label_byte(char byte)
{
    return is_identifier_byte(byte) || byte == '-';
}

// Trims the ends only. Bytes further in that `keep` refuses stay, so a caller that needs a word
// made wholly of kept bytes has to test it again.
template<class Keep>
std::string_view trim_bytes(std::string_view word, Keep&& keep)
{
    while (!word.empty() && !keep(word.front()))
        word.remove_prefix(1);
    while (!word.empty() && !keep(word.back()))
        word.remove_suffix(1);
    return word;
}

std::optional<uint64_t> parse_child_number(std::string_view text)
{
    // "+3" reads as 3, while "+" alone, an empty text and "-1" give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication because unsigned overflow would wrap silently. For
        // 18446744073709551615 the last step has value 1844674407370955161 and digit 5, the limit
        // is the same number, and it passes; with a last digit of 6 the limit is one lower and the
        // text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct RuntimePath {
    std::string path;
    std::string parent;
    uint64_t child_index = 0;
};

// Takes the first word that passes every test and goes on to the next word when one fails.
// "Stage/Panel/Text[2]" gives the whole word as path, "Panel" as parent and 2 as child number.
std::optional<RuntimePath> runtime_path_in(const std::vector<std::string_view>& words)
{
    for (const std::string_view raw : words) {
        const std::string_view word = trim_bytes(raw, is_path_byte);
        // The last text step counts: in "A/Text[0]/B/Text[3]" the parent is "B" and the child
        // number 3.
        const size_t step = word.rfind(text_step);
        if (step == npos) continue;
        const size_t close = word.find(']', step + text_step.size());
        if (close == npos) continue;
        const auto child
            = parse_child_number(word.substr(step + text_step.size(), close - step - text_step.size()));
        if (!child) continue;
        const std::string_view parent_path = word.substr(0, step);
        const size_t slash = parent_path.rfind('/');
        const std::string_view parent = slash == npos ? parent_path : parent_path.substr(slash + 1);
        // A word such as "/Text[1]" names no parent to look up in the source, so it cannot be
        // used.
        if (parent.empty()) continue;
        // The path is cut right after the "]", so whatever follows it in the word is dropped.
        return RuntimePath {std::string(word.substr(0, close + 1)), std::string(parent), *child};
    }
    return std::nullopt;
}

std::optional<std::string> essential_text_label(const std::vector<std::string_view>& words)
{
    // Joining with single spaces lets the markers below match whatever white space stood between
    // the words of the message.
    std::string joined;
    for (const std::string_view word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    std::string_view rest = joined;
    size_t marker = rest.find("essential text ");
    size_t marker_size = std::string_view("essential text ").size();
    // The longer marker is tried first; the plain " text " is a fallback and needs a space on both
    // sides.
    if (marker == npos) {
        marker = rest.find(" text ");
        marker_size = std::string_view(" text ").size();
    }
    if (marker == npos) return std::nullopt;
    rest = rest.substr(marker + marker_size);
    // A stop that does not occur gives npos, the largest size_t, which std::min ignores.
    // "essential text title-main is 8 px" leaves "title-main is 8 px" after the marker and
    // "title-main" after the cut.
    size_t cut = rest.size();
    for (const std::string_view stop : {" under ", " is ", " [frame"})
        cut = std::min(cut, rest.find(stop));
    const std::string_view label = trim_bytes(rest.substr(0, cut), is_label_byte);
    // Trimming cleaned only the ends, so a label with a space or other foreign byte inside, such
    // as "main title", is refused here.
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_byte)) return std::nullopt;
    return std::string(label);
}

bool within_tolerance(std::optional<double> reported, std::optional<double> source_value)
{
    // Without a reported size nothing can be compared and the entry passes, even if its value is
    // no number. With one, the source value has to be a number: a reported 12.3 accepts 12.34 but
    // not 12.4, and refuses an expression.
    if (!reported) return true;
    return source_value && std::fabs(*source_value - *reported) <= reported_size_tolerance;
}

// The container whose addChild calls hold the parent's children: the parent itself over the whole
// source, or the single name a factory function returns, inside that function's body.
struct Container {
    // The name that stands before ".addChild". For a factory this is the local name inside the
    // function, not the variable that received its result.
    std::string symbol;
    // The byte range [start, end) in which both the addChild calls and the if statements around
    // them are searched.
    size_t start = 0;
    size_t end = 0;
};

// Finds only the form "function <name>(...) {", so arrow functions and functions without that name
// are passed over. The scan runs on after a hit, because a second definition would leave open
// which body builds the parent.
std::optional<SourceSpan> factory_body(std::string_view source, const CodeMask& mask, std::string_view name)
{
    constexpr std::string_view keyword = "function";
    std::optional<SourceSpan> body;
    for (size_t at = find_text(source, keyword, 0); at != npos;
         at = find_text(source, keyword, at + keyword.size())) {
        if (!is_code_keyword(source, mask, at, keyword.size(), 0)) continue;
        const size_t name_start = skip_ascii_space(source, at + keyword.size());
        const size_t name_end = skip_identifier(source, name_start);
        if (source.substr(name_start, name_end - name_start) != name) continue;
        const size_t open = skip_ascii_space(source, name_end);
        if (open >= source.size() || source[open] != '(') continue;
        const auto close = matching_code_delimiter(source, mask, open, '(', ')');
        // An unclosed parameter list ends the whole lookup, unlike the mismatches above, which
        // only move on to the next "function".
        if (!close) return std::nullopt;
        const size_t brace = skip_ascii_space(source, *close + 1);
        if (brace >= source.size() || source[brace] != '{') continue;
        const auto block = code_block(source, mask, brace);
        if (!block || body) return std::nullopt; // unclosed, or a second definition
        body = block;
    }
    return body;
}

// Gives the one name that the body's return statements agree on. "return;" beside "return box;"
// still gives box, while "return box;" beside "return other;" gives nothing. Returns of functions
// nested in the body are read too.
std::optional<std::string> single_returned_name(
    std::string_view source, const CodeMask& mask, SourceSpan body)
{
    constexpr std::string_view keyword = "return";
    std::optional<std::string> name;
    for (size_t at = find_text(source, keyword, body.start, body.end); at != npos;
         at = find_text(source, keyword, at + keyword.size(), body.end)) {
        if (!is_code_range(mask, at, at + keyword.size())) continue;
        if (at > body.start && identifier_at(source, at - 1)) continue;
        if (identifier_at(source, at + keyword.size())) continue;
        const size_t name_start = skip_ascii_space(source, at + keyword.size());
        if (name_start >= source.size()) continue;
        const size_t name_end = skip_identifier(source, name_start);
        if (name_end == name_start || !is_code_range(mask, name_start, name_end)) continue;
        const std::string_view returned = source.substr(name_start, name_end - name_start);
        if (name && *name != returned) return std::nullopt;
        name = std::string(returned);
    }
    return name;
}

std::optional<Container> child_container(
    std::string_view source, const CodeMask& mask, const std::string& parent)
{
    // Direct calls on the parent win: a single one anywhere in the source makes the whole source
    // the range, and a factory is not looked for.
    if (!source_call_arguments_within(source, mask, parent, 0, source.size()).empty())
        return Container {parent, 0, source.size()};
    // Handles "const panel = makePanel();", where the children are added inside makePanel to a
    // local such as box that it returns. The result is then box, limited to that body, so a box
    // elsewhere in the source is not mixed in.
    const auto factories = declared_function_call_names(source, mask, parent);
    // With two different factories assigned to the name, the child number could refer to either
    // body.
    if (factories.size() != 1) return std::nullopt;
    const auto body = factory_body(source, mask, factories.front());
    if (!body) return std::nullopt;
    const auto returned = single_returned_name(source, mask, *body);
    if (!returned || source_call_arguments_within(source, mask, *returned, body->start, body->end).empty())
        return std::nullopt;
    return Container {*returned, body->start, body->end};
}

// The text object picked for a diagnostic. The span covers its "new PIXI.Text(...)"; the fontSize
// entry may stand elsewhere, in a named style, and is looked up again from this by built_target.
struct Chosen {
    std::string symbol;
    SourceSpan text_constructor;
};

// Goes from the parent's label to its symbol, then to its container, and tests each addChild
// argument against the child number, the class and the reported size. It succeeds only if the
// arguments left over lead to a single fontSize entry.
std::optional<Chosen> child_at_path(std::string_view source, const CodeMask& mask, const RuntimePath& path,
    std::optional<double> reported_size)
{
    const auto parents = source_symbols_with_literal_label(source, mask, path.parent);
    if (parents.size() != 1) return std::nullopt;
    const auto container = child_container(source, mask, parents.front());
    if (!container) return std::nullopt;
    const auto arguments
        = source_call_arguments_within(source, mask, container->symbol, container->start, container->end);
    const auto arms = source_conditional_arms(source, mask, container->start, container->end);
    // paths[i] belongs to arguments[i]. Every argument gets a path, also those that are no text,
    // because they take up child numbers too and shift the texts after them.
    std::vector<std::vector<std::pair<size_t, bool>>> paths;
    paths.reserve(arguments.size());
    // The branch is taken from where the call starts, so all arguments of one call share the same
    // path.
    for (const SourceCallArgument& argument : arguments)
        paths.push_back(source_branch_path(arms, argument.call));

    struct Candidate {
        Chosen chosen;
        SourceSpan entry;
    };
    std::vector<Candidate> kept;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (!source_argument_can_be_child_index(paths, i, path.child_index)) continue;
        const SourceCallArgument& argument = arguments[i];
        const std::string_view argument_text = source.substr(argument.start, argument.end - argument.start);
        // An argument made only of identifier bytes is a variable whose declaration is looked up;
        // anything else must itself be the constructor expression. The text is not empty here, as
        // source_call_arguments_within drops blank arguments.
        const bool named = std::all_of(argument_text.begin(), argument_text.end(), is_identifier_byte);
        Chosen chosen;
        std::optional<SourceSpan> constructor;
        if (named) {
            chosen.symbol = std::string(argument_text);
            constructor = declared_constructor_span(source, mask, argument_text, text_class);
        } else {
            // Stands in for a variable name. It reaches the result only when the fontSize entry is
            // in the constructor itself; otherwise the style's name replaces it.
            chosen.symbol = "inline PIXI.Text";
            constructor
                = constructor_span_from_expression(source, mask, argument.start, argument.end, text_class);
        }
        // Children that are not built by PIXI.Text drop out here, after they have been counted for
        // the child numbers.
        if (!constructor) continue;
        chosen.text_constructor = *constructor;
        const auto target = source_text_font_size_target(source, mask, *constructor, chosen.symbol);
        if (!target) continue;
        // The reported size can decide between texts in different branches that could both have
        // this child number.
        if (!within_tolerance(reported_size, source_property_numeric_value(source, target->property_span)))
            continue;
        // Two texts that use one named style lead to the same fontSize entry. Counting that entry
        // once keeps the pair from looking ambiguous, since an edit would change the same place
        // either way.
        const bool shared = std::any_of(kept.begin(), kept.end(),
            [&](const Candidate& earlier) { return earlier.entry == target->property_span; });
        if (shared) continue;
        kept.push_back({std::move(chosen), target->property_span});
    }
    if (kept.size() != 1) return std::nullopt;
    return std::move(kept.front().chosen);
}

uint64_t line_of(std::string_view source, size_t offset)
{
    const auto end = source.begin() + static_cast<std::ptrdiff_t>(std::min(offset, source.size()));
    return 1 + static_cast<uint64_t>(std::count(source.begin(), end, '\n'));
}

// Fills in what the source alone can tell. The id, the diagnostic index and the runtime fields are
// left to the callers.
std::optional<SceneRepairResolvedTarget> built_target(
    std::string_view source, const CodeMask& mask, const Chosen& chosen, std::optional<double> reported_size)
{
    const auto target = source_text_font_size_target(source, mask, chosen.text_constructor, chosen.symbol);
    if (!target) return std::nullopt;
    // Repeated here because a text found by label has not been through the size test in
    // child_at_path.
    if (!within_tolerance(reported_size, source_property_numeric_value(source, target->property_span)))
        return std::nullopt;
    const SourceSpan entry = target->property_span;
    const SourceSpan container = target->container_span;
    SceneRepairResolvedTarget out;
    out.current_source = std::string(source.substr(entry.start, entry.size()));
    out.source_span = entry;
    // A constructor of 800 bytes is still shown whole, one of 801 is not. This is the style's
    // constructor when the entry was found there.
    out.context = container.size() <= max_context_bytes
        ? std::string(source.substr(container.start, container.size()))
        : out.current_source;
    out.start_line = line_of(source, entry.start);
    // entry.end is exclusive, but the entry was trimmed and its last byte is no line feed, so this
    // is the line of that last byte.
    out.end_line = line_of(source, entry.end);
    out.source_symbol = target->symbol;
    return out;
}

} // namespace

JSON_DEFINE_RECORD(SceneRepairResolvedTarget, target_fields)

json::Value to_json(const std::vector<SceneRepairResolvedTarget>& targets)
{
    json::Array out;
    out.reserve(targets.size());
    for (const auto& target : targets)
        out.push_back(target.to_json());
    return out;
}

std::optional<double> diagnostic_reported_source_font_size(std::string_view message)
{
    constexpr std::string_view marker = "TextStyle fontSize ";
    const size_t at = message.find(marker);
    if (at == npos) return std::nullopt;
    size_t end = at + marker.size();
    // Collects the bytes without checking their order and leaves that to parse_decimal_number:
    // "12.5px" gives 12.5, "12-14" gives nothing, and so does a marker with no number after it.
    while (end < message.size()
        && ((message[end] >= '0' && message[end] <= '9') || message[end] == '-' || message[end] == '.'))
        ++end;
    return parse_decimal_number(message.substr(at + marker.size(), end - at - marker.size()));
}

std::vector<std::string> declared_function_call_names(
    std::string_view source, const CodeMask& mask, std::string_view symbol)
{
    std::vector<std::string> names;
    size_t line_start = 0;
    // The comparison includes the size so that a last line without a line feed is read; line_start
    // then becomes size + 1 and the loop ends.
    while (line_start <= source.size()) {
        size_t line_end = source.find('\n', line_start);
        if (line_end == npos) line_end = source.size();
        const std::string_view line = text::trim_start(source.substr(line_start, line_end - line_start));
        // Trimming took bytes from the front only, so the line's first kept byte lies its
        // remaining length before line_end.
        const size_t first = line_end - line.size();
        // A declaration stands on one line: every step below stays inside it.
        const std::string_view line_text = source.substr(0, line_end);
        for (const std::string_view keyword : {"const", "let", "var"}) {
            if (!line.starts_with(keyword)) continue;
            size_t at = first + keyword.size();
            // The required white space keeps a word such as "letter" from being read as the
            // keyword "let".
            if (at >= line_end || !is_ascii_space(source[at])) continue;
            at = skip_ascii_space(line_text, at);
            const size_t name_end = skip_identifier(line_text, at);
            if (source.substr(at, name_end - at) != symbol) continue;
            const size_t equals = skip_ascii_space(line_text, name_end);
            if (equals >= line_end || source[equals] != '=' || !is_code(mask, equals)) continue;
            const size_t called = skip_ascii_space(line_text, equals + 1);
            const size_t called_end = skip_identifier(line_text, called);
            if (called_end == called) continue;
            const size_t open = skip_ascii_space(line_text, called_end);
            // The bracket must follow the first word directly or after white space, so "= new
            // Box(" and "= lib.make(" are not taken for calls of "new" or "lib".
            if (open >= line_end || source[open] != '(' || !is_code_range(mask, called, open + 1)) continue;
            const std::string_view name = source.substr(called, called_end - called);
            if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
        }
        line_start = line_end + 1;
    }
    return names;
}

// Scans on from right after each "if", not after its body, which is how nested statements are
// found. Arms come out ordered by the position of their "if", the if arm before its else arm.
std::vector<SourceConditionalArm> source_conditional_arms(
    std::string_view source, const CodeMask& mask, size_t start, size_t end)
{
    std::vector<SourceConditionalArm> arms;
    end = std::min(end, source.size());
    constexpr std::string_view keyword = "if";
    constexpr std::string_view else_keyword = "else";
    for (size_t at = find_text(source, keyword, start, end); at != npos;
         at = find_text(source, keyword, at + keyword.size(), end)) {
        if (!is_code_keyword(source, mask, at, keyword.size(), start)) continue;
        const size_t open = skip_ascii_space(source, at + keyword.size());
        if (open >= source.size() || source[open] != '(' || !is_code(mask, open)) continue;
        const auto close = matching_code_delimiter(source, mask, open, '(', ')');
        if (!close) continue;
        // An arm without braces has no block and is not recorded, so calls in it count as
        // belonging to the surrounding code.
        const auto body = code_block(source, mask, skip_ascii_space(source, *close + 1));
        if (!body) continue;
        // The offset of the "if" is the statement's identity: its else arm below carries the same
        // number, which is how two arms are recognized as excluding each other.
        arms.push_back({at, body->start, body->end, false});
        const size_t after = skip_ascii_space(source, body->end + 1);
        // `after` may lie past `end`, and the unsigned subtraction would then wrap to a huge
        // number, so the comparison has to come first.
        if (after > end || end - after < else_keyword.size()) continue;
        if (source.substr(after, else_keyword.size()) != else_keyword
            || !is_code_keyword(source, mask, after, else_keyword.size(), after))
            continue;
        const auto else_body
            = code_block(source, mask, skip_ascii_space(source, after + else_keyword.size()));
        // After "else if" no "{" follows directly, so the first statement gets no else arm; the
        // second "if" is found by the loop as a statement of its own.
        if (else_body) arms.push_back({at, else_body->start, else_body->end, true});
    }
    return arms;
}

std::vector<std::pair<size_t, bool>> source_branch_path(
    const std::vector<SourceConditionalArm>& arms, size_t position)
{
    std::vector<std::pair<size_t, bool>> path;
    for (const SourceConditionalArm& arm : arms) {
        // For a call in the else arm of an "if" at 40, itself inside the if arm of one at 10, the
        // path is (10, false), (40, true). Code outside every arm has an empty path.
        if (arm.body_start <= position && position < arm.body_end) path.emplace_back(arm.start, arm.is_else);
    }
    return path;
}

bool source_argument_can_be_child_index(
    const std::vector<std::vector<std::pair<size_t, bool>>>& paths, size_t index, uint64_t child_index)
{
    if (index >= paths.size()) return false;
    const auto& own = paths[index];
    // An earlier argument whose every step is also on this one's path is added whenever this one
    // is.
    const auto in_own = [&](const std::pair<size_t, bool>& step) {
        return std::find(own.begin(), own.end(), step) != own.end();
    };
    // The same statement with the other arm: the two arguments cannot both be added in one run.
    const auto conflicts = [&](const std::pair<size_t, bool>& step) {
        return std::any_of(own.begin(), own.end(),
            [&](const auto& mine) { return mine.first == step.first && mine.second != step.second; });
    };
    uint64_t surely_before = 0;
    uint64_t possibly_before = 0;
    for (size_t j = 0; j < index; ++j) {
        const auto& earlier = paths[j];
        // An unconditional argument has an empty path, which passes both tests. Whatever is
        // counted as sure is also counted as possible, since the own path cannot hold both arms of
        // one statement.
        if (std::all_of(earlier.begin(), earlier.end(), in_own)) ++surely_before;
        if (std::none_of(earlier.begin(), earlier.end(), conflicts)) ++possibly_before;
    }
    // Source order is taken as the order of adding. For an unconditional text after one
    // unconditional child and one inside an "if" block, surely_before is 1 and possibly_before is
    // 2, so it can be child 1 or 2 but not 0 or 3.
    return surely_before <= child_index && child_index <= possibly_before;
}

bool may_resolve_scene_text_target(const model::SceneDiagnostic& diagnostic)
{
    return diagnostic.code == pixi_text_physical_size_code;
}

std::optional<SceneRepairResolvedTarget> resolved_scene_text_target(std::string_view source,
    const CodeMask& mask, const model::SceneDiagnostic& diagnostic, uint64_t diagnostic_index)
{
    if (!may_resolve_scene_text_target(diagnostic)) return std::nullopt;
    const auto reported_size = diagnostic_reported_source_font_size(diagnostic.message);
    const auto words = text::split_whitespace(diagnostic.message);

    std::optional<Chosen> chosen;
    std::string runtime_path;
    std::string runtime_parent;
    std::optional<uint64_t> child_index;
    // A display path takes precedence. If one is found but cannot be resolved, the label is not
    // tried and the result is nothing.
    if (const auto path = runtime_path_in(words)) {
        chosen = child_at_path(source, mask, *path, reported_size);
        runtime_path = path->path;
        runtime_parent = path->parent;
        child_index = path->child_index;
    } else if (auto label = essential_text_label(words)) {
        const auto symbols = source_symbols_with_literal_label(source, mask, *label);
        // Two symbols with the same label leave open which text is meant.
        if (symbols.size() != 1) return std::nullopt;
        const auto constructor = declared_constructor_span(source, mask, symbols.front(), text_class);
        if (!constructor) return std::nullopt;
        chosen = Chosen {symbols.front(), *constructor};
        // There is no display path here, so the label fills both fields. This copy has to come
        // before the move on the next line.
        runtime_path = *label;
        runtime_parent = std::move(*label);
    }
    // Reached empty-handed when child_at_path failed or when the message held neither a path nor a
    // label.
    if (!chosen) return std::nullopt;
    auto target = built_target(source, mask, *chosen, reported_size);
    if (!target) return std::nullopt;
    target->diagnostic_index = diagnostic_index;
    target->runtime_path = std::move(runtime_path);
    target->runtime_parent = std::move(runtime_parent);
    target->child_index = child_index;
    return target;
}

std::vector<SceneRepairResolvedTarget> resolved_scene_repair_targets(
    std::string_view source, const std::vector<model::SceneDiagnostic>& diagnostics)
{
    std::vector<SceneRepairResolvedTarget> targets;
    // Masking a large source costs more than the rest of a round; most rounds have nothing to resolve.
    if (std::none_of(diagnostics.begin(), diagnostics.end(), may_resolve_scene_text_target)) return targets;
    const CodeMask mask = javascript_code_mask(source);
    for (size_t index = 0; index < diagnostics.size(); ++index) {
        auto target = resolved_scene_text_target(source, mask, diagnostics[index], index);
        if (!target) continue;
        // Two diagnostics can point to one entry, for instance two texts sharing a style; the
        // earlier diagnostic keeps it.
        const bool offered
            = std::any_of(targets.begin(), targets.end(), [&](const SceneRepairResolvedTarget& earlier) {
                  return earlier.source_span == target->source_span;
              });
        if (offered) continue;
        // Numbered only after the duplicate test, so the ids have no gaps: if diagnostic 1 repeats
        // the entry of 0, then 0 becomes T1 and 2 becomes T2, while diagnostic_index still says 0
        // and 2.
        target->target_id = "T" + std::to_string(targets.size() + 1);
        targets.push_back(std::move(*target));
    }
    return targets;
}

} // namespace ai
