/*
 * Splits a storyboard text into a general direction and one brief per scene. create_scene_request
 * walks the text line by line, structured_scene_heading decides whether a line is a heading, and
 * the byte offsets of the headings become the cut points in parse_structured_scene_request. Fewer
 * than two headings leave the whole text as direction; too many fail the request. The helpers work
 * on views into the caller's text, so that text must outlive them, while the results own their
 * strings.
 */
#include "ai/records/structured_scene_request.h"

#include "platform/text/text.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <span>

namespace ai {

namespace {

// True when the byte offset falls on a UTF-8 character boundary. Continuation bytes have the form
// 10xxxxxx, which the mask detects; the end of the text counts as a boundary, an offset beyond it
// does not.
bool starts_character(std::string_view text, size_t offset)
{
    return offset == text.size()
        || (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
}

// Markdown quote, heading and emphasis markers, in any order and number.
std::string_view strip_leading_markers(std::string_view text)
{
    // Removing one marker can uncover another, so passes repeat until one strips nothing: "> ##
    // **Scene 1" loses ">", then "##", then "**". A single "*" or "_" stays.
    for (;;) {
        text = text::trim_start(text);
        if (text.starts_with('>')) {
            text.remove_prefix(1);
            continue;
        }
        // When no other character follows, the search gives npos; the minimum turns that into the
        // text's length, which keeps `remove_prefix` in bounds.
        const size_t hashes = std::min(text.find_first_not_of('#'), text.size());
        if (hashes > 0) {
            text.remove_prefix(hashes);
            continue;
        }
        if (text.starts_with("**") || text.starts_with("__")) {
            text.remove_prefix(2);
            continue;
        }
        return text;
    }
}

std::string_view strip_trailing(std::string_view text, char c)
{
    while (text.ends_with(c))
        text.remove_suffix(1);
    return text;
}

// An optional "+", then one or more ASCII digits and nothing else, within 32 bits.
std::optional<uint32_t> read_frame(std::string_view text)
{
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the value fits 32 bits before the next multiplication and
        // the 64-bit arithmetic cannot overflow.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Hyphen, en dash and em dash. The last two take three bytes in UTF-8, so callers skip `size()`
// bytes rather than one.
constexpr std::array<std::string_view, 3> dashes = {"-", "\u2013", "\u2014"};

// Gives the length of a frame range: "120-240f" is 120. The "f" suffix is accepted only on the end
// frame.
std::optional<uint32_t> range_duration(std::string_view range)
{
    size_t at = std::string_view::npos;
    size_t width = 0;
    for (const auto dash : dashes) {
        const size_t found = range.find(dash);
        // npos is the largest value, so a dash that is absent never wins and the earliest dash of
        // the three kinds does.
        if (found < at) {
            at = found;
            width = dash.size();
        }
    }
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = read_frame(text::trim(range.substr(0, at)));
    std::string_view end_text = text::trim(range.substr(at + width));
    while (end_text.ends_with('f') || end_text.ends_with('F'))
        end_text.remove_suffix(1);
    const auto end = read_frame(text::trim(end_text));
    // Requiring the end to exceed the start also keeps the unsigned subtraction from wrapping;
    // "90-90" gives nothing.
    if (!start || !end || *end <= *start) return std::nullopt;
    return *end - *start;
}

constexpr std::array<std::string_view, 4> opening_quotes = {"\"", "'", "\u201C", "\u2018"};
constexpr std::array<std::string_view, 4> closing_quotes = {"\"", "'", "\u201D", "\u2019"};
constexpr std::array<std::string_view, 6> all_quotes = {"\"", "'", "\u2018", "\u2019", "\u201C", "\u201D"};

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes)
{
    for (const auto prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

bool ends_with_any(std::string_view text, std::span<const std::string_view> suffixes)
{
    for (const auto suffix : suffixes)
        if (text.ends_with(suffix)) return true;
    return false;
}

std::string_view strip_quotes(std::string_view text)
{
    // Each end is stripped on its own, so nested and unpaired quotes go too. Passes repeat because
    // removing one quote can expose another kind that was already tried.
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto quote : all_quotes) {
            if (text.starts_with(quote)) {
                text.remove_prefix(quote.size());
                changed = true;
            }
            if (text.ends_with(quote)) {
                text.remove_suffix(quote.size());
                changed = true;
            }
        }
    }
    return text::trim(text);
}

// The text after "SCENE {digits}" or "FINAL SCENE", found in the upper-cased form; the offset
// reaches the original only when it starts a character there.
std::optional<std::string_view> after_scene_word(std::string_view heading, std::string_view upper)
{
    size_t offset = 0;
    if (upper.starts_with("SCENE ")) {
        size_t digits = 0;
        // 6 is the length of "SCENE ". For "SCENE 12: DAWN" two digits are found and the offset
        // becomes 8.
        while (6 + digits < upper.size() && upper[6 + digits] >= '0' && upper[6 + digits] <= '9')
            ++digits;
        if (digits == 0) return std::nullopt;
        offset = 6 + digits;
    } else if (upper.starts_with("FINAL SCENE")) {
        offset = 11;
    } else {
        return std::nullopt;
    }
    if (!starts_character(heading, offset)) return std::nullopt;
    return text::trim_start(heading.substr(offset));
}

} // namespace

// Narrows one line step by step: markers off, scene word, optional frame range, separator, title.
// A missing required part means the line is ordinary text and gives nothing.
std::optional<StructuredSceneHeading> structured_scene_heading(std::string_view line)
{
    std::string_view heading = strip_leading_markers(text::trim(line));
    // Asterisks are stripped before underscores, so "Dawn__**" loses only the asterisks at first
    // and then the underscores.
    heading = text::trim(strip_trailing(strip_trailing(text::trim(heading), '*'), '_'));
    const std::string upper = text::to_upper(heading);
    if (upper.size() < 6) return std::nullopt;
    auto rest = after_scene_word(heading, upper);
    if (!rest || rest->empty()) return std::nullopt;

    std::optional<uint32_t> duration;
    // "Scene 1 (0-90f): Dawn" gives a duration of 90. An unclosed bracket rejects the line, while
    // an unreadable range inside closed brackets only leaves the duration empty.
    if (rest->starts_with('(')) {
        const size_t close = rest->find(')');
        if (close == std::string_view::npos) return std::nullopt;
        duration = range_duration(rest->substr(1, close - 1));
        *rest = text::trim_start(rest->substr(close + 1));
    }

    // A colon or dash is required here, which keeps prose such as "Scene 3 shows a car" from being
    // taken for a heading.
    bool dash = false;
    if (rest->starts_with(":")) {
        rest->remove_prefix(1);
    } else {
        for (const auto separator : dashes)
            if (rest->starts_with(separator)) {
                rest->remove_prefix(separator.size());
                dash = true;
                break;
            }
        if (!dash) return std::nullopt;
    }
    const std::string_view title_text = text::trim(*rest);
    // Has to be tested before `strip_quotes` removes the evidence. The opening and closing quotes
    // need not be of the same kind.
    const bool quoted
        = starts_with_any(title_text, opening_quotes) && ends_with_any(title_text, closing_quotes);
    const std::string_view title = strip_quotes(title_text);
    if (title.empty()) return std::nullopt;
    // After a bare colon the text may be a description instead of a title: "Dawn" counts as
    // explicit, "The sun rises!" does not. A dash or quotes make the title explicit whatever its
    // length or punctuation.
    const bool plain_colon_title
        = text::scalar_count(title) <= 72 && title.find_first_of("!.?") == std::string_view::npos;
    return StructuredSceneHeading {std::string(title), duration, dash || quoted || plain_colon_title};
}

// The records' offsets must ascend and lie within `text`, because each brief's length is the
// difference of two neighbours.
StructuredSceneRequest parse_structured_scene_request(
    std::string_view text, const std::vector<StructuredSceneHeadingRecord>& records)
{
    StructuredSceneRequest request;
    if (records.size() < 2) {
        request.direction = std::string(text::trim(text));
        return request;
    }
    request.direction = std::string(text::trim(text.substr(0, records.front().offset)));
    request.briefs.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const size_t begin = records[i].offset;
        // A brief keeps its own heading line and runs to the next heading or the end. Headings at
        // 40 and 95 in a text of 150 bytes give the direction bytes 0 to 39 and briefs of 40 to 94
        // and 95 to 149.
        const size_t end = i + 1 < records.size() ? records[i + 1].offset : text.size();
        const auto& heading = records[i].heading;
        request.briefs.push_back({heading.title, std::string(text::trim(text.substr(begin, end - begin))),
            heading.duration_frames, heading.explicit_title});
    }
    return request;
}

Result<StructuredSceneRequest> create_scene_request(std::string_view text)
{
    // One walk collects the records; the count is their number, so the refusal sees every heading.
    std::vector<StructuredSceneHeadingRecord> records;
    for (size_t begin = 0; begin < text.size();) {
        // The line feed belongs to the line it ends, so `begin` moves forward on each pass, even
        // over an empty line, and a last line without a feed is still read.
        const size_t feed = text.find('\n', begin);
        const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        if (auto heading = structured_scene_heading(text.substr(begin, end - begin)))
            records.push_back({begin, std::move(*heading)});
        begin = end;
    }
    if (records.size() > max_structured_scene_headings)
        return fail(
            fmt::format("This storyboard contains {} authored scenes; the desktop currently supports at "
                        "most {} scenes in one creation run. Split the storyboard into consecutive "
                        "requests so no scene is silently discarded.",
                records.size(), max_structured_scene_headings));
    return parse_structured_scene_request(text, records);
}

} // namespace ai
