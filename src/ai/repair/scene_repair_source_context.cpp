#include "ai/repair/scene_repair_source_context.h"

#include "ai/repair/code_mask.h"
#include "ai/repair/diagnostic_text.h"
#include "ai/repair/repair_guidance.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "platform/json/record.h"
#include "platform/text/byte_search.h"
#include "platform/text/line_scan.h"
#include "platform/text/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace ai {

namespace {

using Excerpt = SceneRepairSourceExcerpt;
using Context = SceneRepairSourceContext;

const auto excerpt_fields
    = json::record<Excerpt>("SceneRepairSourceExcerpt", json::required("startLine", &Excerpt::start_line),
        json::required("endLine", &Excerpt::end_line), json::required("source", &Excerpt::source));
const auto context_fields = json::record<Context>("SceneRepairSourceContext",
    json::required("complete", &Context::complete), json::required("excerpts", &Context::excerpts));

constexpr size_t max_widened_anchors = 12;
constexpr size_t max_searched_words = 16;
constexpr size_t lines_per_needle = 2;
constexpr size_t max_window_bytes = 3'600;

constexpr std::array<std::string_view, 63> stop_words {"the", "and", "this", "that", "with", "from", "scene",
    "code", "error", "invalid", "failed", "function", "object", "value", "frame", "runtime", "essential",
    "text", "output", "pixels", "below", "readability", "minimum", "entry", "peak", "settled", "actual",
    "canvas", "reported", "phase", "parent", "root", "scene_root", "validation_root", "fontsize",
    "fontfamily", "constructor", "style", "scale", "logical", "effective", "increase", "assignment",
    "controls", "sampled", "shorten", "copy", "traverse", "children", "unrelated", "readonly", "locate",
    "exact", "inside", "named", "using", "source", "physical", "repair", "every", "finding", "supplied",
    "attempt"};

// A run of lines [first, end).
struct Window {
    size_t first = 0;
    size_t end = 0;
};

// Bytes of scene source roughly from the most to the least frequent; a byte not listed is taken as
// rarer than any listed one.
constexpr std::string_view common_bytes = " etaoinsrlcdhpu.m(),;=f'\"g0b1y2w:v{}x3k4-5_6789jqz\n";

// The position in a non-empty needle of its least frequent byte.
size_t rarest_byte(std::string_view needle)
{
    size_t rarest = 0;
    size_t rarest_rank = 0;
    for (size_t i = 0; i < needle.size(); ++i) {
        const size_t listed = common_bytes.find(needle[i]);
        const size_t rank = listed == std::string_view::npos ? common_bytes.size() : listed;
        if (i == 0 || rank > rarest_rank) {
            rarest = i;
            rarest_rank = rank;
        }
    }
    return rarest;
}

// The source cut into lines at every line feed, with what the window rules ask of them prepared
// once: byte offsets for joined sizes, and the brace counts of each line for the function scan.
class SourceLines {
public:
    explicit SourceLines(std::string_view source)
        : m_source(source)
    {
        // Sized once from a count of the line feeds: growing four tables line by line would
        // reallocate each of them a dozen times for a scene of a thousand lines.
        const size_t lines = text::count_byte(source, '\n') + 1;
        m_bytes_before.reserve(lines + 1);
        m_depth_before.reserve(lines + 1);
        m_opens.reserve(lines);
        m_bytes_before.push_back(0);
        m_depth_before.push_back(0);
        text::each_line(source, '{', '}', [this](size_t start, size_t end, uint64_t opens, uint64_t closes) {
            m_opens.push_back(opens > 0);
            m_bytes_before.push_back(m_bytes_before.back() + (end - start));
            m_depth_before.push_back(
                m_depth_before.back() + static_cast<int64_t>(opens) - static_cast<int64_t>(closes));
        });
        // The lowest depth reached after each line onward: a block whose starting depth is below it
        // never closes, which the scan then learns without walking to the end of the source.
        m_lowest_after.assign(size() + 1, 0);
        m_lowest_after[size()] = m_depth_before[size()];
        for (size_t i = size(); i-- > 0;)
            m_lowest_after[i] = std::min(m_depth_before[i], m_lowest_after[i + 1]);
    }

    size_t size() const { return m_opens.size(); }
    std::string_view operator[](size_t index) const
    {
        return m_source.substr(line_start(index), m_bytes_before[index + 1] - m_bytes_before[index]);
    }

    // The size of lines [first, end) joined by line feeds.
    size_t joined_size(size_t first, size_t end) const
    {
        if (end <= first) return 0;
        return m_bytes_before[end] - m_bytes_before[first] + (end - first - 1);
    }

    // The last line of the brace block that starts on `first`: the first line after which a "{"
    // has been seen and the count of "{" minus "}" since `first` is 0 or less.
    std::optional<size_t> block_end(size_t first) const
    {
        const int64_t start_depth = m_depth_before[first];
        size_t line = first;
        while (line < size() && !m_opens[line])
            ++line;
        if (line == size() || m_lowest_after[line + 1] > start_depth) return std::nullopt;
        for (; line < size(); ++line)
            if (m_depth_before[line + 1] <= start_depth) return line;
        return std::nullopt;
    }

    // The first `limit` lines that contain `needle`, in source order.
    template<class Add>
    void lines_containing(std::string_view needle, size_t limit, Add add) const
    {
        // No line holds a line feed; every line holds the empty text.
        if (needle.find('\n') != std::string_view::npos) return;
        if (needle.empty()) {
            for (size_t line = 0; line < size() && line < limit; ++line)
                add(line);
            return;
        }
        // Searching the whole source at once instead of line by line; a match holds no line feed,
        // so it lies within the line it starts on.
        const size_t rarest = rarest_byte(needle);
        size_t found = 0;
        for (size_t line = 0; line < size() && found < limit; ++line) {
            const size_t hit = text::find_bytes_by_pivot(m_source, needle, rarest, line_start(line));
            if (hit == std::string_view::npos) return;
            line = line_at(hit);
            add(line);
            ++found;
        }
    }

private:
    // Where line `index` starts in the source: the bytes and line feeds before it.
    size_t line_start(size_t index) const { return m_bytes_before[index] + index; }

    // The line that holds byte `offset`.
    size_t line_at(size_t offset) const
    {
        size_t low = 0;
        size_t high = size();
        while (high - low > 1) {
            const size_t middle = low + (high - low) / 2;
            if (line_start(middle) <= offset)
                low = middle;
            else
                high = middle;
        }
        return low;
    }

    std::string_view m_source;
    std::vector<size_t> m_bytes_before;
    std::vector<int64_t> m_depth_before;
    std::vector<int64_t> m_lowest_after;
    std::vector<bool> m_opens;
};

// Distinct line numbers in the order of their first addition.
class Anchors {
public:
    void add(size_t line)
    {
        if (m_seen.insert(line).second) m_lines.push_back(line);
    }
    const std::vector<size_t>& lines() const { return m_lines; }

private:
    std::vector<size_t> m_lines;
    std::unordered_set<size_t> m_seen;
};

bool is_step_byte(char byte)
{
    return is_identifier_byte(byte) || byte == '-';
}

// The names a diagnostic's runtime display paths give, with the forms they take in source.
std::vector<std::string> path_needles(std::string_view message)
{
    std::vector<std::string> needles;
    const auto add = [&](std::string needle) {
        if (std::find(needles.begin(), needles.end(), needle) == needles.end())
            needles.push_back(std::move(needle));
    };
    for (const std::string_view word : text::split_whitespace(message)) {
        if (!contains(word, "/")) continue;
        std::vector<std::string_view> steps;
        for (size_t start = 0;;) {
            const size_t slash = word.find('/', start);
            steps.push_back(word.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            const std::string_view step = trim_bytes_outside(*it, is_step_byte);
            const std::string lowered = text::to_lower_ascii(step);
            if (step.size() < 3 || lowered == "root" || lowered == "scene_root"
                || lowered == "validation-root" || lowered == "validation_root" || step.starts_with("Text"))
                continue;
            add(std::string(step));
            const size_t underscore = step.rfind('_');
            if (underscore == std::string_view::npos) continue;
            const std::string_view prefix = step.substr(0, underscore);
            const std::string_view suffix = step.substr(underscore + 1);
            if (prefix.size() >= 3) add(std::string(prefix) + "_");
            if (!suffix.empty()) {
                add("\"" + std::string(suffix) + "\"");
                add("'" + std::string(suffix) + "'");
            }
        }
    }
    return needles;
}

void append_words(
    std::string_view text, const std::unordered_set<std::string_view>& stops, std::vector<std::string>& words)
{
    for (size_t i = 0; i < text.size();) {
        if (!is_identifier_byte(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && is_identifier_byte(text[end]))
            ++end;
        const std::string_view word = text.substr(i, end - i);
        if (word.size() >= 3 && !stops.contains(text::to_lower_ascii(word))) words.emplace_back(word);
        i = end;
    }
}

// A backslash outside any quote, with quotes opened and closed by the same character and a
// backslash inside one making the next character inert.
bool has_bare_backslash(std::string_view line)
{
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == 0) {
            if (c == '\\') return true;
            if (c == '"' || c == '\'' || c == '`') quote = c;
        } else if (c == '\\') {
            ++i;
        } else if (c == quote) {
            quote = 0;
        }
    }
    return false;
}

bool looks_like_compile_culprit(std::string_view line)
{
    if (has_bare_backslash(line)) return true;
    if (contains_any(
            line, {": string", ": number", ": any", ": boolean", ": void", "as const", "interface "}))
        return true;
    return text::trim_start(line).starts_with("type ") && contains(line, "=");
}

bool starts_declaration(std::string_view trimmed)
{
    return trimmed.starts_with("const ") || trimmed.starts_with("let ") || trimmed.starts_with("var ");
}

bool opens_function(std::string_view line)
{
    const std::string_view trimmed = text::trim_start(line);
    if (trimmed.starts_with("function ") || trimmed.starts_with("async function ")) return true;
    return starts_declaration(trimmed) && contains(trimmed, "=>") && contains(trimmed, "{");
}

// The style name after the first "style:" of a line: a run of identifier bytes not starting with
// a digit.
std::optional<std::string_view> style_name(std::string_view line)
{
    const size_t at = line.find("style:");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text::trim_start(line.substr(at + 6));
    size_t end = 0;
    while (end < rest.size() && is_identifier_byte(rest[end]))
        ++end;
    if (end == 0 || (rest[0] >= '0' && rest[0] <= '9')) return std::nullopt;
    return rest.substr(0, end);
}

void add_style_declarations(const SourceLines& lines, Anchors& anchors)
{
    const std::vector<size_t> examined(anchors.lines().begin(),
        anchors.lines().begin() + std::min(anchors.lines().size(), max_widened_anchors));
    std::unordered_map<std::string_view, std::optional<size_t>> declarations;
    const auto declaration_of = [&](std::string_view name) -> std::optional<size_t> {
        if (const auto it = declarations.find(name); it != declarations.end()) return it->second;
        std::optional<size_t> found;
        const std::string prefix = "const " + std::string(name);
        for (size_t i = 0; i < lines.size() && !found; ++i)
            if (text::trim_start(lines[i]).starts_with(prefix) && contains(lines[i], "PIXI.TextStyle"))
                found = i;
        declarations.emplace(name, found);
        return found;
    };
    // Anchors lie close together and their spans overlap; a line looked at once has added its
    // declaration already, so looking again would add nothing and the order of first additions
    // stays the same.
    std::vector<bool> looked_at(lines.size());
    for (const size_t anchor : examined) {
        const size_t end = std::min(anchor + 81, lines.size());
        for (size_t i = anchor >= 12 ? anchor - 12 : 0; i < end; ++i) {
            if (looked_at[i]) continue;
            looked_at[i] = true;
            const auto name = style_name(lines[i]);
            if (!name) continue;
            if (const auto declaration = declaration_of(*name)) anchors.add(*declaration);
        }
    }
}

Anchors collect_anchors(const SourceLines& lines, const std::vector<model::SceneDiagnostic>& diagnostics)
{
    static const std::unordered_set<std::string_view> stops(stop_words.begin(), stop_words.end());
    Anchors anchors;
    std::vector<std::string> words;
    for (const auto& diagnostic : diagnostics) {
        if (diagnostic.line && *diagnostic.line >= 1 && *diagnostic.line <= lines.size())
            anchors.add(*diagnostic.line - 1);
        for (const std::string& needle : path_needles(diagnostic.message))
            lines.lines_containing(needle, lines_per_needle, [&](size_t line) { anchors.add(line); });
        if (diagnostic.code) append_words(*diagnostic.code, stops, words);
        append_words(diagnostic.message, stops, words);
        append_words(targeted_repair_guidance(diagnostic), stops, words);
    }

    if (std::any_of(diagnostics.begin(), diagnostics.end(), scene_diagnostic_is_compilation)) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (looks_like_compile_culprit(lines[i])) anchors.add(i);
    }
    if (std::any_of(diagnostics.begin(), diagnostics.end(), scene_diagnostic_is_easing_failure)) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (contains_any(
                    lines[i], {"sdk.ease", "sdk.choreo.ease", "sdk.motion.ease", "sdk.motion.easing"}))
                anchors.add(i);
    }
    add_style_declarations(lines, anchors);

    std::stable_sort(words.begin(), words.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (size_t i = 0; i < words.size() && i < max_searched_words; ++i)
        lines.lines_containing(words[i], lines_per_needle, [&](size_t line) { anchors.add(line); });

    if (anchors.lines().empty()) anchors.add(0);
    return anchors;
}

// The nearest function that opens at or above the anchor and whose block reaches down to it. A
// block that closes above the anchor does not hold the failing line, so the scan goes on above it.
std::optional<Window> enclosing_function(const SourceLines& lines, size_t anchor)
{
    for (size_t first = anchor + 1; first-- > 0;) {
        if (!opens_function(lines[first])) continue;
        const auto last = lines.block_end(first);
        if (!last || *last < anchor) continue;
        if (lines.joined_size(first, *last + 1) > max_window_bytes) return std::nullopt;
        return Window {first, *last + 1};
    }
    return std::nullopt;
}

std::optional<Window> labelled_text(const SourceLines& lines, size_t anchor)
{
    const std::string_view line = lines[anchor];
    if (!contains(line, ".label") && !contains(line, "label:")) return std::nullopt;
    size_t declaration = anchor;
    for (size_t i = anchor + 1; i-- > (anchor >= 10 ? anchor - 10 : 0);) {
        const std::string_view trimmed = text::trim_start(lines[i]);
        if (starts_declaration(trimmed) && contains(trimmed, "new PIXI.")) {
            declaration = i;
            break;
        }
    }
    const size_t first = declaration >= 2 ? declaration - 2 : 0;
    const size_t limit = std::min(anchor + 97, lines.size());
    size_t end = anchor + 1;
    while (end < limit && lines.joined_size(first, end + 1) <= max_window_bytes)
        ++end;
    return Window {first, end};
}

Window window_for(const SourceLines& lines, size_t anchor)
{
    if (const auto function = enclosing_function(lines, anchor)) return *function;
    if (const auto labelled = labelled_text(lines, anchor)) return *labelled;
    return Window {anchor >= 5 ? anchor - 5 : 0, std::min(anchor + 6, lines.size())};
}

std::vector<Window> selected_windows(const SourceLines& lines, const std::vector<size_t>& anchors)
{
    std::vector<Window> selected;
    size_t total = 0;
    for (size_t i = 0; i < anchors.size() && i < max_widened_anchors; ++i) {
        const Window window = window_for(lines, anchors[i]);
        const size_t size = lines.joined_size(window.first, window.end);
        if (!selected.empty()) {
            const bool inside = std::any_of(selected.begin(), selected.end(),
                [&](const Window& s) { return window.first >= s.first && window.end <= s.end; });
            if (inside || total + size > scene_repair_source_budget) continue;
        }
        selected.push_back(window);
        total += size;
    }
    return selected;
}

std::vector<Window> merged_windows(std::vector<Window> windows)
{
    std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
        return a.first != b.first ? a.first < b.first : a.end < b.end;
    });
    std::vector<Window> merged;
    for (const Window& window : windows) {
        if (!merged.empty() && window.first <= merged.back().end + 1) {
            merged.back().end = std::max(merged.back().end, window.end);
            continue;
        }
        merged.push_back(window);
    }
    return merged;
}

// The longest prefix of whole characters of at most `budget` bytes.
std::string_view cut_at_character(std::string_view line, size_t budget)
{
    size_t end = std::min(budget, line.size());
    while (end > 0 && end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
        --end;
    return line.substr(0, end);
}

std::vector<Excerpt> budgeted_excerpts(const SourceLines& lines, const std::vector<Window>& windows)
{
    std::vector<Excerpt> excerpts;
    size_t budget = scene_repair_source_budget;
    for (const Window& window : windows) {
        if (budget == 0) break;
        std::string text;
        size_t taken = 0;
        for (size_t i = window.first; i < window.end; ++i) {
            const std::string_view line = lines[i];
            if (taken == 0) {
                if (line.size() > budget) {
                    text = std::string(cut_at_character(line, budget));
                    budget = 0;
                    taken = 1;
                    break;
                }
                text = std::string(line);
                budget -= line.size();
            } else {
                if (line.size() + 1 > budget) break;
                text += '\n';
                text += line;
                budget -= line.size() + 1;
            }
            ++taken;
        }
        if (taken == 0) continue;
        excerpts.push_back(Excerpt {window.first + 1, window.first + taken, std::move(text)});
    }
    return excerpts;
}

} // namespace

JSON_DEFINE_RECORD(SceneRepairSourceExcerpt, excerpt_fields)
JSON_DEFINE_RECORD(SceneRepairSourceContext, context_fields)

SceneRepairSourceContext scene_repair_source_context(
    std::string_view source, const std::vector<model::SceneDiagnostic>& diagnostics)
{
    const SourceLines lines(source);
    if (source.size() <= scene_repair_source_budget)
        return Context {true, {Excerpt {1, lines.size(), std::string(source)}}};
    const Anchors anchors = collect_anchors(lines, diagnostics);
    const auto windows = merged_windows(selected_windows(lines, anchors.lines()));
    return Context {false, budgeted_excerpts(lines, windows)};
}

std::vector<size_t> scene_repair_source_anchors(
    std::string_view source, const std::vector<model::SceneDiagnostic>& diagnostics)
{
    return collect_anchors(SourceLines(source), diagnostics).lines();
}

std::pair<size_t, size_t> scene_repair_source_window(std::string_view source, size_t anchor)
{
    const Window window = window_for(SourceLines(source), anchor);
    return {window.first, window.end};
}

} // namespace ai
