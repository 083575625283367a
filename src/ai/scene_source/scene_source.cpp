#include "ai/scene_source/scene_source.h"

#include "platform/json/reader.h"
#include "platform/text/byte_search.h"
#include "platform/text/text.h"

#include <array>
#include <fmt/format.h>

namespace ai {

namespace {

constexpr std::string_view fence_marker = "```";

// The members a model most often puts the file under, searched before all others.
constexpr std::array<std::string_view, 5> preferred_source_keys
    = {"code", "source", "content", "javascript", "text"};

bool is_preferred_source_key(std::string_view key)
{
    for (const std::string_view preferred : preferred_source_keys)
        if (key == preferred) return true;
    return false;
}

bool carries_scene_marker(std::string_view text)
{
    return text.find(scene_draw_function_marker) != std::string_view::npos
        || text.find(scene_duration_marker) != std::string_view::npos;
}

// The text between the first fence and the last one, without the opening fence's info line.
std::string_view fenced_candidate(std::string_view reply)
{
    const size_t open = reply.find(fence_marker);
    if (open == std::string_view::npos) return reply;
    std::string_view rest = reply.substr(open + fence_marker.size());
    const size_t info_end = rest.find('\n');
    rest = info_end == std::string_view::npos ? std::string_view() : rest.substr(info_end + 1);
    const size_t close = rest.rfind(fence_marker);
    if (close != std::string_view::npos) rest = rest.substr(0, close);
    return text::trim(rest);
}

std::optional<std::string> source_from_json_text(std::string_view candidate)
{
    auto value = json::parse(candidate);
    if (!value) return std::nullopt;
    const auto found = scene_source_from_json(*value);
    if (!found) return std::nullopt;
    return std::string(*found);
}

// The file a reply carries: a JSON reply's marked string, else the candidate itself. `owner`, when
// given, holds the reply the candidate was cut from: a candidate that is all of it is moved out
// instead of copied.
std::string reply_source(std::string_view candidate, std::string* owner)
{
    if (auto whole = source_from_json_text(candidate)) return std::move(*whole);
    const size_t open = candidate.find('{');
    const size_t close = candidate.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        if (auto inner = source_from_json_text(candidate.substr(open, close - open + 1)))
            return std::move(*inner);
    }
    if (owner && candidate.data() == owner->data() && candidate.size() == owner->size())
        return std::move(*owner);
    return std::string(candidate);
}

bool is_scan_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_word_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

// Past `at`, the run of scan white space; nothing when there is none.
std::optional<size_t> after_spaces(std::string_view source, size_t at)
{
    if (at >= source.size() || !is_scan_space(source[at])) return std::nullopt;
    while (at < source.size() && is_scan_space(source[at]))
        ++at;
    return at;
}

// Where "function" starts when "export [default ]function drawPixiFrame" begins at `at`.
std::optional<size_t> exported_draw_function(std::string_view source, size_t at)
{
    constexpr std::string_view export_word = "export";
    constexpr std::string_view default_word = "default";
    constexpr std::string_view function_word = "function";
    if (source.substr(at, export_word.size()) != export_word) return std::nullopt;
    if (at > 0 && is_word_byte(source[at - 1])) return std::nullopt;
    auto next = after_spaces(source, at + export_word.size());
    if (!next) return std::nullopt;
    if (source.substr(*next, default_word.size()) == default_word) {
        next = after_spaces(source, *next + default_word.size());
        if (!next) return std::nullopt;
    }
    const size_t function_at = *next;
    if (source.substr(function_at, function_word.size()) != function_word) return std::nullopt;
    next = after_spaces(source, function_at + function_word.size());
    if (!next || source.substr(*next, scene_draw_function_marker.size()) != scene_draw_function_marker)
        return std::nullopt;
    return function_at;
}

// Turns the first top-level "export [default] function drawPixiFrame" into a plain declaration, so
// the file runs as a script.
void remove_draw_function_export(std::string& source)
{
    // Only an "export" can start what is removed; most drafts have none, and then the byte walk
    // below would find nothing.
    if (text::find_bytes(source, "export") == std::string::npos) return;
    enum class State { Code, LineComment, BlockComment, String };
    State state = State::Code;
    char quote = 0;
    size_t depth = 0;
    const std::string_view view = source;
    for (size_t i = 0; i < view.size(); ++i) {
        const char c = view[i];
        switch (state) {
        case State::LineComment:
            if (c == '\n') state = State::Code;
            continue;
        case State::BlockComment:
            if (c == '*' && i + 1 < view.size() && view[i + 1] == '/') {
                ++i;
                state = State::Code;
            }
            continue;
        case State::String:
            if (c == '\\')
                ++i;
            else if (c == quote)
                state = State::Code;
            continue;
        case State::Code:
            break;
        }
        if (c == '/' && i + 1 < view.size() && (view[i + 1] == '/' || view[i + 1] == '*')) {
            state = view[i + 1] == '/' ? State::LineComment : State::BlockComment;
            ++i;
        } else if (c == '"' || c == '\'' || c == '`') {
            state = State::String;
            quote = c;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth > 0) --depth;
        } else if (c == 'e' && depth == 0) {
            if (const auto function_at = exported_draw_function(view, i)) {
                source.erase(i, *function_at - i);
                return;
            }
        }
    }
}

// Drops whatever precedes the duration line: an explanation, a comment, a helper declared first.
void drop_text_before_duration_line(std::string& source)
{
    if (text::trim_start(source).starts_with(scene_duration_declaration)) return;
    const size_t at = source.find(scene_duration_declaration);
    if (at != std::string::npos) source.erase(0, at);
}

void stamp_duration_line(std::string& source, uint32_t duration_frames)
{
    const std::string line = scene_duration_line(duration_frames);
    const size_t at = source.find(scene_duration_declaration);
    if (at == std::string::npos) {
        source.insert(0, line + '\n');
        return;
    }
    // A line written without its semicolon ends at its line feed; a ";" further down belongs to
    // other code and must stay.
    const size_t semicolon = source.find(';', at);
    const size_t line_feed = source.find('\n', at);
    size_t end = source.size();
    if (semicolon != std::string::npos && (line_feed == std::string::npos || semicolon < line_feed))
        end = semicolon + 1;
    else if (line_feed != std::string::npos)
        end = line_feed;
    source.replace(at, end - at, line);
}

} // namespace

std::optional<std::string_view> scene_source_from_json(const json::Value& value)
{
    if (value.is_string()) {
        const std::string& text = value.as_string();
        if (carries_scene_marker(text)) return std::string_view(text);
        return std::nullopt;
    }
    if (value.is_array()) {
        for (const json::Value& element : value.as_array())
            if (auto found = scene_source_from_json(element)) return found;
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const json::Object& object = value.as_object();
    for (const std::string_view key : preferred_source_keys) {
        if (const json::Value* member = object.find(key))
            if (auto found = scene_source_from_json(*member)) return found;
    }
    // A preferred member came up empty above and would again: skipping it keeps nested objects
    // linear instead of searching each level twice.
    for (const json::Member& member : object) {
        if (is_preferred_source_key(member.key)) continue;
        if (auto found = scene_source_from_json(member.value)) return found;
    }
    return std::nullopt;
}

std::string scene_duration_line(uint32_t duration_frames)
{
    return fmt::format("const sceneDurationFrames = {};", duration_frames);
}

namespace {

std::string converted_source(std::string_view reply, std::string* owner, uint32_t duration_frames)
{
    std::string source = reply_source(fenced_candidate(text::trim(reply)), owner);
    if (!source.empty()) remove_draw_function_export(source);
    drop_text_before_duration_line(source);
    stamp_duration_line(source, duration_frames);
    return source;
}

} // namespace

std::string source_from_model_output(std::string_view reply, uint32_t duration_frames)
{
    return converted_source(reply, nullptr, duration_frames);
}

std::string source_from_owned_model_output(std::string reply, uint32_t duration_frames)
{
    // The view is not looked at again once the reply has been moved out.
    const std::string_view view = reply;
    return converted_source(view, &reply, duration_frames);
}

} // namespace ai
