#include "platform/json/flat_document.h"

#include "platform/json/plain_run.h"
#include "platform/json/reader.h"
#include "platform/json/text_bytes.h"
#include "platform/json/writer.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace json {

using detail::plain_run;

namespace {

using detail::is_digit;

// The escapes a string may hold besides \u, and the bytes they stand for.
constexpr std::string_view escape_letters = "\"\\/bfnrt";
constexpr std::string_view escaped_bytes = "\"\\/\b\f\n\r\t";

} // namespace

// ---------------------------------------------------------------------------------------------
// Reading

Result<FlatValue> FlatDocument::read(std::string_view text)
{
    return read_selected(text, nullptr);
}

Result<FlatValue> FlatDocument::read(std::string_view text, const Selection& keep)
{
    return read_selected(text, &keep);
}

Result<FlatValue> FlatDocument::read_selected(std::string_view text, const Selection* keep)
{
    m_over_limit = false;
    m_string_too_long = false;
    if (text.size() <= std::numeric_limits<uint32_t>::max() && read_text(text, keep))
        return FlatValue(this, 0);
    // Past its limit the text is not read again whole: that is what the limit spares.
    if (m_over_limit) return fail(too_many_values_error(m_limits.max_values, text, m_over_limit_at));
    if (m_string_too_long)
        return fail(too_long_string_error(m_limits.max_string_bytes, text, m_string_too_long_at));
    auto value = parse(text, Duplicates::Collapse, m_limits);
    if (!value) return fail(std::move(value).error());
    // Valid after all, in a form this reader leaves to `parse` (a nesting it stops short of,
    // say): the writer's form of the value reads the same.
    m_normalized = to_compact(*value);
    if (read_text(m_normalized, keep)) return FlatValue(this, 0);
    if (m_over_limit) return fail(too_many_values_error(m_limits.max_values, text, text.size()));
    if (m_string_too_long) return fail(too_long_string_error(m_limits.max_string_bytes, text, text.size()));
    return fail("the text could not be read");
}

bool FlatDocument::read_text(std::string_view text, const Selection* keep)
{
    m_text = text;
    m_pos = text.data();
    m_end = text.data() + text.size();
    m_entries.clear();
    m_decoded.clear();
    m_spaced = false;
    // A decoded string is never longer than its text, so this buffer never moves and the views
    // into it stay valid.
    m_decoded.reserve(text.size());
    if (!read_value(0, keep)) return false;
    skip_whitespace();
    return m_pos == m_end;
}

bool FlatDocument::read_value(size_t depth, const Selection* keep)
{
    if (keep == &skipped) return skip_value(depth);
    skip_whitespace();
    if (m_pos == m_end) return false;
    switch (*m_pos) {
    case '"': {
        const char* open = m_pos;
        std::string_view text;
        return read_string(text) && push(Kind::String, open, text);
    }
    case '{':
        return read_container(Kind::Object, depth, keep);
    case '[':
        return read_container(Kind::Array, depth, keep);
    case 't':
        return read_literal("true", Kind::True, true);
    case 'f':
        return read_literal("false", Kind::False, true);
    case 'n':
        return read_literal("null", Kind::Null, true);
    default:
        return (*m_pos == '-' || is_digit(*m_pos)) && read_number(true);
    }
}

// What a selective read keeps of the member `key`: its inner selection, or `skipped`.
const Selection* FlatDocument::selected(std::string_view key, const Selection& keep)
{
    for (const Selection::Member& member : keep.members)
        if (member.key == key) return member.inner;
    return &skipped;
}

bool FlatDocument::read_container(Kind kind, size_t depth, const Selection* keep)
{
    if (depth >= max_depth || !room(m_pos)) return false;
    const size_t index = m_entries.size();
    m_entries.push_back(Entry {.kind = kind, .begin = static_cast<uint32_t>(m_pos - m_text.data())});
    const char close = kind == Kind::Object ? '}' : ']';
    ++m_pos;
    skip_whitespace();
    if (m_pos == m_end) return false;
    if (*m_pos != close) {
        for (;;) {
            // An array hands its selection on to its elements; an object's selection names its
            // members.
            const Selection* inner = keep;
            if (kind == Kind::Object) {
                const char* open = m_pos;
                std::string_view key;
                if (*m_pos != '"' || !read_string(key)) return false;
                if (keep) inner = selected(key, *keep);
                if (inner != &skipped && !push(Kind::Key, open, key)) return false;
                skip_whitespace();
                if (m_pos == m_end || *m_pos != ':') return false;
                ++m_pos;
            }
            if (!read_value(depth + 1, inner)) return false;
            skip_whitespace();
            if (m_pos == m_end) return false;
            if (*m_pos == close) break;
            if (*m_pos != ',') return false;
            ++m_pos;
            skip_whitespace();
            if (m_pos == m_end) return false;
        }
    }
    ++m_pos;
    Entry& entry = m_entries[index];
    entry.next = static_cast<uint32_t>(m_entries.size());
    entry.end = static_cast<uint32_t>(m_pos - m_text.data());
    return true;
}

// Checks the value at the cursor as `read_value` would, keeping nothing. One loop with the open
// containers on a stack of closing brackets: the members a selective read leaves out cost little
// more than looking at their bytes.
bool FlatDocument::skip_value(size_t depth)
{
    char closers[max_depth];
    size_t open = 0;
    for (;;) {
        skip_whitespace();
        if (m_pos == m_end) return false;
        switch (*m_pos) {
        case '"':
            if (!skip_string()) return false;
            break;
        case '{':
        case '[': {
            if (depth + open >= max_depth) return false;
            const char close = *m_pos == '{' ? '}' : ']';
            ++m_pos;
            skip_whitespace();
            if (m_pos == m_end) return false;
            if (*m_pos == close) {
                ++m_pos;
                break;
            }
            closers[open++] = close;
            if (close == '}' && !skip_key()) return false;
            continue; // to the container's first value
        }
        case 't':
            if (!read_literal("true", Kind::True, false)) return false;
            break;
        case 'f':
            if (!read_literal("false", Kind::False, false)) return false;
            break;
        case 'n':
            if (!read_literal("null", Kind::Null, false)) return false;
            break;
        default:
            if (!(*m_pos == '-' || is_digit(*m_pos)) || !read_number(false)) return false;
            break;
        }
        // After a value: the ends of the containers it closes, then the next element or member.
        for (;;) {
            if (open == 0) return true;
            skip_whitespace();
            if (m_pos == m_end) return false;
            const char c = *m_pos++;
            if (c == closers[open - 1]) {
                --open;
                continue;
            }
            if (c != ',') return false;
            if (closers[open - 1] == '}' && !skip_key()) return false;
            break;
        }
    }
}

// A member's key and its colon.
bool FlatDocument::skip_key()
{
    skip_whitespace();
    if (m_pos == m_end || *m_pos != '"' || !skip_string()) return false;
    skip_whitespace();
    if (m_pos == m_end || *m_pos != ':') return false;
    ++m_pos;
    return true;
}

bool FlatDocument::skip_string()
{
    const char* open = m_pos++;
    for (;;) {
        m_pos += plain_run(m_pos, m_end);
        if (m_pos == m_end) return false;
        if (*m_pos == '"') {
            ++m_pos;
            return true;
        }
        if (*m_pos != '\\') break; // a control character or a UTF-8 sequence
        if (++m_pos == m_end) return false;
        if (escape_letters.find(*m_pos) == std::string_view::npos) break; // \u, or an invalid escape
        ++m_pos;
    }
    return read_string_elsewhere(open, nullptr);
}

// Reads a string with the cursor on its opening quotation mark; `out` views its decoded text (the
// text itself, or the decoded buffer when it has escapes).
bool FlatDocument::read_string(std::string_view& out)
{
    const char* open = m_pos++;
    const char* run = m_pos;
    size_t decoded_start = std::string::npos;
    for (;;) {
        m_pos += plain_run(m_pos, m_end);
        if (m_pos == m_end) return false;
        const char c = *m_pos;
        if (c == '"') {
            out = std::string_view(run, static_cast<size_t>(m_pos - run));
            ++m_pos;
            if (decoded_start != std::string::npos) {
                m_decoded.append(out);
                out = std::string_view(m_decoded).substr(decoded_start);
            }
            return true;
        }
        // No longer a view of the text: what is built is measured first.
        if (decoded_start == std::string::npos && !string_within_limit(open)) return false;
        if (c != '\\') break; // a control character or a UTF-8 sequence
        if (decoded_start == std::string::npos) decoded_start = m_decoded.size();
        m_decoded.append(run, m_pos);
        if (++m_pos == m_end) return false;
        const size_t which = escape_letters.find(*m_pos);
        if (which == std::string_view::npos) break; // \u, or an invalid escape
        m_decoded.push_back(escaped_bytes[which]);
        run = ++m_pos;
    }
    if (decoded_start != std::string::npos) m_decoded.resize(decoded_start);
    return read_string_elsewhere(open, &out);
}

// Whether the string that opens at `open` decodes to no more than the limit; when it decodes to
// more, the reading ends with the limit's error.
bool FlatDocument::string_within_limit(const char* open)
{
    const size_t limit = m_limits.max_string_bytes;
    if (static_cast<size_t>(m_end - open) - 1 <= limit || !detail::decodes_past(open + 1, m_end, limit))
        return true;
    m_string_too_long = true;
    m_string_too_long_at = static_cast<size_t>(open - m_text.data()) + 1;
    return false;
}

// A string with \u escapes, non-ASCII bytes or a fault: `parse` reads the literal alone. Its
// decoded text goes to `out`, unless the string is only checked (null).
bool FlatDocument::read_string_elsewhere(const char* open, std::string_view* out)
{
    const char* close = open + 1;
    while (close < m_end && *close != '"')
        close += *close == '\\' ? 2 : 1;
    if (close >= m_end) return false;
    auto value = parse(std::string_view(open, static_cast<size_t>(close + 1 - open)));
    if (!value || !value->is_string()) return false;
    m_pos = close + 1;
    if (!out) return true;
    const std::string& text = value->as_string();
    if (m_decoded.size() + text.size() > m_decoded.capacity()) return false;
    const size_t start = m_decoded.size();
    m_decoded.append(text);
    *out = std::string_view(m_decoded).substr(start);
    return true;
}

bool FlatDocument::read_number(bool kept)
{
    const char* begin = m_pos;
    const auto literal = detail::number_literal(m_pos, m_end);
    if (!literal) return false;
    m_pos = literal->end;
    const char* integer_end = literal->integer_end;
    const bool exponent = literal->exponent;
    const std::string_view text(begin, static_cast<size_t>(m_pos - begin));
    // Whether a long literal or one with an exponent is in range is `parse`'s call.
    if ((exponent || text.size() > 24) && !parse(text)) return false;
    return !kept || push(number_kind(begin, integer_end, m_pos), begin);
}

// The kind `parse` gives a valid literal: an integer keeps an integer kind when it fits,
// -0 and everything else is a double.
FlatDocument::Kind FlatDocument::number_kind(const char* begin, const char* integer_end, const char* end)
{
    if (integer_end != end) return Kind::Double;
    const bool negative = *begin == '-';
    uint64_t magnitude = 0;
    const auto [stop, error] = std::from_chars(begin + (negative ? 1 : 0), end, magnitude);
    if (error != std::errc() || stop != end) return Kind::Double;
    if (!negative) return Kind::Unsigned;
    return magnitude != 0 && magnitude <= uint64_t(1) << 63 ? Kind::Signed : Kind::Double;
}

bool FlatDocument::read_literal(std::string_view literal, Kind kind, bool kept)
{
    if (static_cast<size_t>(m_end - m_pos) < literal.size()
        || std::memcmp(m_pos, literal.data(), literal.size()))
        return false;
    const char* begin = m_pos;
    m_pos += literal.size();
    return !kept || push(kind, begin);
}

// A value without members, from `begin` to the cursor.
bool FlatDocument::push(Kind kind, const char* begin, std::string_view string)
{
    if (!room(begin)) return false;
    const auto index = static_cast<uint32_t>(m_entries.size());
    m_entries.push_back(Entry {kind, index + 1, static_cast<uint32_t>(begin - m_text.data()),
        static_cast<uint32_t>(m_pos - m_text.data()), string});
    return true;
}

// ---------------------------------------------------------------------------------------------
// Values

std::string_view FlatValue::raw() const
{
    if (!m_document) return {};
    return m_document->m_text.substr(entry().begin, entry().end - entry().begin);
}

uint64_t FlatValue::as_unsigned() const
{
    if (!is_unsigned()) return 0;
    uint64_t value = 0;
    const std::string_view text = raw();
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

double FlatValue::as_double() const
{
    // Rare enough to leave the exact conversion to the reader.
    if (!is_double()) return 0;
    const auto value = to_value();
    return value.is_double() ? value.as_double() : 0;
}

FlatValue::Elements FlatValue::elements() const
{
    if (!is_array()) return Elements(m_document, 0, 0);
    return Elements(m_document, m_index + 1, entry().next);
}

Value FlatValue::to_value() const
{
    if (!m_document) return {};
    auto value = parse(raw(), Duplicates::Collapse, m_document->m_limits);
    return value ? std::move(*value) : Value();
}

Result<Value> FlatValue::to_value_within(Limits limits) const
{
    if (!m_document) return Value();
    return parse(raw(), Duplicates::Collapse, limits);
}

uint64_t unsigned_at(FlatValue value, std::string_view key)
{
    const FlatValue member = value.find(key);
    if (member.is_unsigned()) return member.as_unsigned();
    if (member.is_double() && member.as_double() > 0) return static_cast<uint64_t>(member.as_double());
    return 0;
}

} // namespace json
