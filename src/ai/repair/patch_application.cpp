/*
 * Turns a repair patch into new source text along one of two paths. Replacements are planned one
 * by one as byte spans in the given source, then sorted, checked for overlap and spliced in a
 * single copy. A unified diff is matched by whole lines instead and written out hunk by hunk as
 * each place is found. The last function picks the path from the form the patch holds. Planned
 * edits and split lines are views, so the texts behind them must stay alive until the result is
 * built.
 */
#include "ai/repair/patch_application.h"

#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace ai {

namespace {

constexpr size_t npos = std::string_view::npos;
// How many words of an old text that was not found the message shows.
constexpr size_t preview_words = 24;
constexpr size_t unsupported_line_chars = 80;

// Both offsets count bytes in the source as given, never in a partly edited one. The replacement
// text is a view that this struct does not own.
struct PlannedEdit {
    size_t start;
    size_t end;
    std::string_view text;
};

// Orders the edits and builds the new source front to back (the same result as replacing from the
// last span back to the first), or fails when two spans overlap.
Result<std::string> apply_planned(
    std::string_view source, std::vector<PlannedEdit> edits, std::string_view mode)
{
    // Edits arrive in patch order, but the overlap test and the copy loop both need them by
    // position. The stable sort keeps patch order between edits that start at the same offset.
    std::stable_sort(
        edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    size_t size = source.size();
    // Once sorted, comparing neighbours is enough: [0, 4) and [4, 6) touch and pass, while [0, 5)
    // and [4, 6) fail because 4 < 5. The same pass works out the final size: replacing 3 bytes of
    // a 10-byte source with 1 gives 10 - 3 + 1 = 8.
    for (size_t i = 0; i < edits.size(); ++i) {
        if (i > 0 && edits[i].start < edits[i - 1].end)
            return fail(fmt::format("repair_patch_overlapping_spans: {} targets must not overlap", mode));
        size = size - (edits[i].end - edits[i].start) + edits[i].text.size();
    }
    std::string out;
    out.reserve(size);
    size_t copied = 0;
    // Source bytes before `copied` are already written or replaced. The overlap check above keeps
    // edit.start at or after it; otherwise the subtraction would wrap around and source text would
    // be copied twice.
    for (const PlannedEdit& edit : edits) {
        out.append(source.substr(copied, edit.start - copied));
        out.append(edit.text);
        copied = edit.end;
    }
    out.append(source.substr(copied));
    return out;
}

std::string preview(std::string_view text)
{
    const auto words = text::split_whitespace(text);
    std::string joined;
    // Joining the words with single spaces puts an old text of several lines on one line before it
    // is quoted.
    for (size_t i = 0; i < words.size() && i < preview_words; ++i) {
        if (i > 0) joined += ' ';
        joined += words[i];
    }
    return text::quote_debug(joined);
}

bool has_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != npos;
}

// `first` stays npos while the count is 0, and the exact planner uses it only when the count is 1.
struct Occurrences {
    size_t count = 0;
    size_t first = npos;
};

Occurrences occurrences(std::string_view source, std::string_view needle)
{
    Occurrences found;
    // Each search resumes after the previous match, so matches are counted without overlap: "aa"
    // in "aaaa" counts 2, at offsets 0 and 2. An empty needle ends the loop at once because
    // find_text answers npos; a step of 0 bytes would otherwise never advance.
    for (size_t at = find_text(source, needle, 0); at != npos;
         at = find_text(source, needle, at + needle.size())) {
        if (found.count++ == 0) found.first = at;
    }
    return found;
}

// The spans of the lines whose trimmed text is `trimmed_old`, each starting after the line's
// indentation and as long as that text.
std::vector<size_t> lines_matching_trimmed(std::string_view source, std::string_view trimmed_old)
{
    std::vector<size_t> starts;
    size_t line_start = 0;
    // The bound is inclusive so that the empty line after a final line feed is visited too;
    // line_start then becomes size + 1 and the loop ends.
    while (line_start <= source.size()) {
        size_t line_end = source.find('\n', line_start);
        if (line_end == npos) line_end = source.size();
        std::string_view line = source.substr(line_start, line_end - line_start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view indented = text::trim_start(line);
        // In "{\n  go();\n}" the second line starts at offset 2 with 2 bytes of indentation, so
        // "go();" is reported at 2 + 2 = 4.
        if (text::trim_end(indented) == trimmed_old)
            starts.push_back(line_start + (line.size() - indented.size()));
        line_start = line_end + 1;
    }
    return starts;
}

// An exact match is tried first, and the line match only when there is none; an old text found
// several times fails without reaching it. `position` counts from 1 and serves the messages only.
Result<PlannedEdit> planned_exact_edit(std::string_view source, const TextPair& pair, size_t position)
{
    const std::string_view old_text = pair.first;
    const std::string_view new_text = pair.second;
    if (old_text == new_text)
        return fail(fmt::format(
            "repair_patch_no_change: replacement {} has identical oldText and newText", position));
    const Occurrences found = occurrences(source, old_text);
    if (found.count == 1) return PlannedEdit {found.first, found.first + old_text.size(), new_text};
    if (found.count > 1)
        return fail(
            fmt::format("repair_patch_old_text_not_unique: replacement {} oldText matched {} locations",
                position, found.count));
    // Models often re-indent a single line; the whole trimmed line still identifies it.
    const std::string_view trimmed_old = text::trim(old_text);
    // Only a one-line pair may ignore indentation, since the lines of a longer text could each be
    // indented differently. An old text of nothing but whitespace is kept out because, once
    // trimmed, it would match every blank line.
    if (!has_line_break(old_text) && !has_line_break(new_text) && !trimmed_old.empty()) {
        const auto lines = lines_matching_trimmed(source, trimmed_old);
        // The span leaves out the indentation and the new text is trimmed, so the line keeps its
        // own indentation: "    x = 1;" to "    x = 2;" turns the source line "  x = 1;" into "  x
        // = 2;".
        if (lines.size() == 1)
            return PlannedEdit {lines.front(), lines.front() + trimmed_old.size(), text::trim(new_text)};
        if (lines.size() > 1)
            return fail(
                fmt::format("repair_patch_old_text_not_unique: replacement {} oldText matched {} lines after "
                            "indentation normalization",
                    position, lines.size()));
    }
    return fail(
        fmt::format("repair_patch_old_text_not_found: replacement {} oldText was not found in the latest "
                    "source; attempted span began with {}",
            position, preview(old_text)));
}

// A byte of the form 10xxxxxx continues a UTF-8 character, so no cut may fall before it: in C3 A9,
// offset 1 is refused because A9 & C0 is 80. The end of the text is a boundary; an offset past it
// is not.
bool is_char_boundary(std::string_view text, size_t offset)
{
    return offset == text.size()
        || (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
}

Result<PlannedEdit> planned_target_edit(std::string_view source, const TextPair& pair, size_t position,
    const std::vector<SceneRepairResolvedTarget>& targets)
{
    const std::string_view target_id = pair.first;
    const std::string_view new_text = pair.second;
    const auto target = std::find_if(targets.begin(), targets.end(),
        [&](const SceneRepairResolvedTarget& t) { return t.target_id == target_id; });
    if (target == targets.end())
        return fail(
            fmt::format("repair_patch_target_not_found: replacement {} targetId {} was not supplied for "
                        "the latest source",
                position, text::quote_debug(target_id)));
    const SourceSpan span = target->source_span;
    // The order of these tests matters: the bounds come first so that span.size() cannot wrap and
    // substr cannot throw. The last comparison catches a source that changed after the target was
    // resolved.
    const bool in_place = span.start <= span.end && span.end <= source.size()
        && is_char_boundary(source, span.start) && is_char_boundary(source, span.end)
        && source.substr(span.start, span.size()) == target->current_source;
    if (!in_place)
        return fail(fmt::format(
            "repair_patch_target_stale: replacement {} targetId {} no longer matches the latest source",
            position, text::quote_debug(target_id)));
    if (new_text == target->current_source)
        return fail(fmt::format("repair_patch_no_change: replacement {} targetId {} has unchanged newText",
            position, text::quote_debug(target_id)));
    return PlannedEdit {span.start, span.end, new_text};
}

// The lines of a text split at every line feed; an empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // There is one line more than there are line feeds: "a\nb\n" gives "a", "b" and an empty line.
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    size_t start = 0;
    while (true) {
        const size_t feed = text.find('\n', start);
        if (feed == npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, feed - start));
        start = feed + 1;
    }
}

// Joins lines with line feeds as they are appended: runs of source lines in one piece (their
// inner line feeds are the source's own), new lines one by one.
class LineJoiner {
public:
    explicit LineJoiner(size_t capacity) { m_out.reserve(capacity); }

    // Lines [first, end) of `lines`, which all lie in one text in order.
    void append_run(const std::vector<std::string_view>& lines, size_t first, size_t end)
    {
        // An empty run must add nothing, not even a separator, and lines[end - 1] would be out of
        // range for an end of 0.
        if (first >= end) return;
        const char* begin = lines[first].data();
        const char* last = lines[end - 1].data() + lines[end - 1].size();
        append(std::string_view(begin, static_cast<size_t>(last - begin)));
    }
    void append(std::string_view line)
    {
        // The flag is needed because an empty m_out does not mean that no line was added: ""
        // followed by "a" must give "\na".
        if (!m_empty) m_out += '\n';
        m_out.append(line);
        m_empty = false;
    }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
    bool m_empty = true;
};

std::string without_crlf(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a carriage return directly before a line feed is dropped; a lone one stays in its
        // line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

bool is_hunk_header(std::string_view line)
{
    return line.starts_with("@@");
}

} // namespace

Result<std::string> apply_exact_scene_replacements(
    std::string_view source, const std::vector<TextPair>& pairs)
{
    std::vector<PlannedEdit> edits;
    edits.reserve(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        edits.push_back(TRY(planned_exact_edit(source, pairs[i], i + 1)));
    return apply_planned(source, std::move(edits), "replace_spans");
}

Result<std::string> apply_resolved_scene_replacements(std::string_view source,
    const std::vector<TextPair>& pairs, const std::vector<SceneRepairResolvedTarget>& targets)
{
    std::vector<PlannedEdit> edits;
    edits.reserve(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        const std::string_view target_id = pairs[i].first;
        // A repeated id would plan the same span twice. The overlap check would miss that for an
        // empty span, and its message could not name the id.
        const bool repeated = std::any_of(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(i),
            [&](const TextPair& earlier) { return earlier.first == target_id; });
        if (repeated)
            return fail(fmt::format("repair_patch_target_not_unique: replacement {} repeats targetId {}",
                i + 1, text::quote_debug(target_id)));
        edits.push_back(TRY(planned_target_edit(source, pairs[i], i + 1, targets)));
    }
    return apply_planned(source, std::move(edits), "replace_targets");
}

Result<std::string> apply_unified_diff(std::string_view source, std::string_view diff)
{
    // The final line feed is set aside because splitting would turn it into an extra empty line;
    // it is put back on the result at the end.
    const bool final_feed = source.ends_with('\n');
    const std::vector<std::string_view> lines
        = split_lines(final_feed ? source.substr(0, source.size() - 1) : source);
    const std::string diff_text = without_crlf(diff);
    const std::vector<std::string_view> diff_lines = split_lines(diff_text);

    // Hunks apply in order and only at or after the previous hunk's end, so the result is built in
    // one pass: everything before source line `next` is already written.
    LineJoiner out(source.size() + diff_text.size() + 1);
    size_t next = 0;
    // Set by a '+' or '-' line, so a diff with only context lines, or with no hunk header, fails
    // after the loop.
    bool changed = false;
    size_t d = 0;
    while (true) {
        // Skips whatever stands before the first hunk, such as the file name lines.
        while (d < diff_lines.size() && !is_hunk_header(diff_lines[d]))
            ++d;
        if (d == diff_lines.size()) break;
        ++d;
        std::vector<std::string_view> old_lines;
        std::vector<std::string_view> new_lines;
        for (; d < diff_lines.size() && !is_hunk_header(diff_lines[d]); ++d) {
            const std::string_view line = diff_lines[d];
            // A diff that ends with a line feed leaves an empty last entry, which is skipped here.
            // A blank context line still has its leading space and so is not empty.
            if (line.empty() || line == "\\ No newline at end of file") continue;
            const std::string_view rest = line.substr(1);
            switch (line.front()) {
            case ' ':
                old_lines.push_back(rest);
                new_lines.push_back(rest);
                break;
            case '-':
                old_lines.push_back(rest);
                changed = true;
                break;
            case '+':
                new_lines.push_back(rest);
                changed = true;
                break;
            default:
                return fail(
                    "repair_patch_unsupported_diff_line: " + text::bounded(line, unsupported_line_chars));
            }
        }
        // The hunk's place among the source lines not yet passed.
        size_t at = next;
        if (!old_lines.empty()) {
            const size_t remaining = lines.size() - next;
            bool found = false;
            // The size test comes first because the subtraction would wrap around for a hunk
            // longer than the source. With 10 lines and 3 old lines the last place tried is 7. The
            // first match at or after `next` wins.
            for (; old_lines.size() <= remaining && at <= lines.size() - old_lines.size(); ++at) {
                if (std::equal(old_lines.begin(), old_lines.end(),
                        lines.begin() + static_cast<std::ptrdiff_t>(at))) {
                    found = true;
                    break;
                }
            }
            if (!found)
                return fail(
                    "repair_patch_diff_context_not_found: diff context was not found in the latest source");
        }
        // With source lines a, b, c and the hunk " a", "-b", "+B", `at` is 0: nothing is copied, a
        // and B are written, and `next` becomes 0 + 2. The run after the loop then adds c.
        out.append_run(lines, next, at);
        for (const std::string_view line : new_lines)
            out.append(line);
        next = at + old_lines.size();
    }
    if (!changed) return fail("repair_patch_empty_diff: unified diff did not contain a change hunk");
    out.append_run(lines, next, lines.size());
    std::string result = out.take();
    if (final_feed) result += '\n';
    return result;
}

Result<std::string> apply_scene_repair_patch_with_targets(std::string_view source,
    const SceneRepairPatch& patch, const std::vector<SceneRepairResolvedTarget>& targets)
{
    using Patch = SceneRepairPatch;
    // A single replacement goes through as a list of one, so it meets the same checks as a longer
    // list and is called replacement 1 in messages.
    if (const auto* one = std::get_if<Patch::ReplaceTarget>(&patch.body))
        return apply_resolved_scene_replacements(source, {{one->target_id, one->new_text}}, targets);
    if (const auto* many = std::get_if<Patch::ReplaceTargets>(&patch.body)) {
        std::vector<TextPair> pairs;
        for (const auto& item : many->replacements)
            pairs.emplace_back(item.target_id, item.new_text);
        return apply_resolved_scene_replacements(source, pairs, targets);
    }
    if (const auto* one = std::get_if<Patch::ReplaceSpan>(&patch.body))
        return apply_exact_scene_replacements(source, {{one->old_text, one->new_text}});
    if (const auto* many = std::get_if<Patch::ReplaceSpans>(&patch.body)) {
        std::vector<TextPair> pairs;
        for (const auto& item : many->replacements)
            pairs.emplace_back(item.old_text, item.new_text);
        return apply_exact_scene_replacements(source, pairs);
    }
    // The diff is taken without a test, so a new patch form needs its own branch above: std::get
    // throws for any other alternative.
    return apply_unified_diff(source, std::get<Patch::UnifiedDiff>(patch.body).diff);
}

} // namespace ai
