#include "llm/event_json.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace llm {

namespace {

bool is_digit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

// Bytes a string may hold as they are: printable ASCII but the quotation mark and the backslash.
// Escapes are decoded here; anything else (control characters, UTF-8 sequences) is judged by
// `json::parse`, which owns those rules.
constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> table {};
    for (int c = 0x20; c < 0x80; ++c)
        table[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

bool is_plain(char c)
{
    return plain_bytes[static_cast<unsigned char>(c)];
}

// The high bit of each of the eight bytes at `p` that ends a plain run: the classic test for a
// zero byte, applied to the bytes xor the quotation mark and the backslash, plus the bytes below
// 0x20 and those with the high bit set. The lowest flag is exact: a false flag needs a borrow from
// a flagged byte below it.
uint64_t special_bytes(const char* p)
{
    static_assert(std::endian::native == std::endian::little, "the lowest flag must be the first byte");
    constexpr uint64_t low_bits = 0x0101010101010101ull;
    constexpr uint64_t high_bits = 0x8080808080808080ull;
    uint64_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    const auto has_zero = [](uint64_t v) { return (v - low_bits) & ~v & high_bits; };
    return has_zero(bytes ^ (low_bits * '"')) | has_zero(bytes ^ (low_bits * '\\'))
        | ((bytes - low_bits * 0x20) & high_bits) | (bytes & high_bits);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reading

Result<EventValue> EventDocument::read(std::string_view text)
{
    if (text.size() <= std::numeric_limits<uint32_t>::max() && read_text(text)) return EventValue(this, 0);
    auto value = json::parse(text);
    if (!value) return fail(std::move(value).error());
    // Valid after all, in a form this reader leaves to `json::parse` (a nesting it stops short
    // of, say): the writer's form of the value reads the same.
    m_normalized = json::to_compact(*value);
    if (read_text(m_normalized)) return EventValue(this, 0);
    return fail("the event could not be read");
}

bool EventDocument::read_text(std::string_view text)
{
    m_text = text;
    m_pos = text.data();
    m_end = text.data() + text.size();
    m_entries.clear();
    m_decoded.clear();
    // A decoded string is never longer than its text, so this buffer never moves and the views
    // into it stay valid.
    m_decoded.reserve(text.size());
    if (!read_value(0)) return false;
    skip_whitespace();
    return m_pos == m_end;
}

bool EventDocument::read_value(size_t depth)
{
    skip_whitespace();
    if (m_pos == m_end) return false;
    switch (*m_pos) {
    case '"':
        return read_string(Kind::String);
    case '{':
        return read_container(Kind::Object, depth);
    case '[':
        return read_container(Kind::Array, depth);
    case 't':
        return read_literal("true", Kind::True);
    case 'f':
        return read_literal("false", Kind::False);
    case 'n':
        return read_literal("null", Kind::Null);
    default:
        return (*m_pos == '-' || is_digit(*m_pos)) && read_number();
    }
}

bool EventDocument::read_container(Kind kind, size_t depth)
{
    if (depth >= json::max_depth) return false;
    const size_t index = m_entries.size();
    m_entries.push_back(Entry {.kind = kind, .begin = static_cast<uint32_t>(m_pos - m_text.data())});
    const char close = kind == Kind::Object ? '}' : ']';
    ++m_pos;
    skip_whitespace();
    if (m_pos == m_end) return false;
    if (*m_pos != close) {
        for (;;) {
            if (kind == Kind::Object) {
                if (*m_pos != '"' || !read_string(Kind::Key)) return false;
                skip_whitespace();
                if (m_pos == m_end || *m_pos != ':') return false;
                ++m_pos;
            }
            if (!read_value(depth + 1)) return false;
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

bool EventDocument::read_string(Kind kind)
{
    const char* open = m_pos++;
    const char* run = m_pos;
    size_t decoded_start = std::string::npos;
    for (;;) {
        for (; m_end - m_pos >= 8; m_pos += 8) {
            if (const uint64_t special = special_bytes(m_pos)) {
                m_pos += std::countr_zero(special) / 8;
                break;
            }
        }
        while (m_pos != m_end && is_plain(*m_pos))
            ++m_pos;
        if (m_pos == m_end) return false;
        const char c = *m_pos;
        if (c == '"') {
            std::string_view text(run, static_cast<size_t>(m_pos - run));
            if (decoded_start != std::string::npos) {
                m_decoded.append(text);
                text = std::string_view(m_decoded).substr(decoded_start);
            }
            ++m_pos;
            push(kind, open, text);
            return true;
        }
        if (c != '\\') break; // a control character or a UTF-8 sequence
        if (decoded_start == std::string::npos) decoded_start = m_decoded.size();
        m_decoded.append(run, m_pos);
        if (++m_pos == m_end) return false;
        static constexpr std::string_view escapes = "\"\\/bfnrt";
        static constexpr std::string_view decoded = "\"\\/\b\f\n\r\t";
        const size_t which = escapes.find(*m_pos);
        if (which == std::string_view::npos) break; // \u, or an invalid escape
        m_decoded.push_back(decoded[which]);
        run = ++m_pos;
    }
    if (decoded_start != std::string::npos) m_decoded.resize(decoded_start);
    return read_string_elsewhere(kind, open);
}

// A string with \u escapes, non-ASCII bytes or a fault: `json::parse` reads the literal alone.
bool EventDocument::read_string_elsewhere(Kind kind, const char* open)
{
    const char* close = open + 1;
    while (close < m_end && *close != '"')
        close += *close == '\\' ? 2 : 1;
    if (close >= m_end) return false;
    auto value = json::parse(std::string_view(open, static_cast<size_t>(close + 1 - open)));
    if (!value || !value->is_string()) return false;
    const std::string& text = value->as_string();
    if (m_decoded.size() + text.size() > m_decoded.capacity()) return false;
    const size_t start = m_decoded.size();
    m_decoded.append(text);
    m_pos = close + 1;
    push(kind, open, std::string_view(m_decoded).substr(start));
    return true;
}

bool EventDocument::read_number()
{
    const char* begin = m_pos;
    if (*m_pos == '-') ++m_pos;
    if (m_pos == m_end) return false;
    if (*m_pos == '0') {
        ++m_pos;
        if (m_pos != m_end && is_digit(*m_pos)) return false;
    } else if (is_digit(*m_pos)) {
        while (m_pos != m_end && is_digit(*m_pos))
            ++m_pos;
    } else {
        return false;
    }
    const char* integer_end = m_pos;
    if (m_pos != m_end && *m_pos == '.') {
        ++m_pos;
        if (m_pos == m_end || !is_digit(*m_pos)) return false;
        while (m_pos != m_end && is_digit(*m_pos))
            ++m_pos;
    }
    bool exponent = false;
    if (m_pos != m_end && (*m_pos == 'e' || *m_pos == 'E')) {
        exponent = true;
        ++m_pos;
        if (m_pos != m_end && (*m_pos == '+' || *m_pos == '-')) ++m_pos;
        if (m_pos == m_end || !is_digit(*m_pos)) return false;
        while (m_pos != m_end && is_digit(*m_pos))
            ++m_pos;
    }
    const std::string_view text(begin, static_cast<size_t>(m_pos - begin));
    // Whether a long literal or one with an exponent is in range is `json::parse`'s call.
    if ((exponent || text.size() > 24) && !json::parse(text)) return false;
    push(number_kind(begin, integer_end, m_pos), begin);
    return true;
}

// The kind `json::parse` gives a valid literal: an integer keeps an integer kind when it fits,
// -0 and everything else is a double.
EventDocument::Kind EventDocument::number_kind(const char* begin, const char* integer_end, const char* end)
{
    if (integer_end != end) return Kind::Double;
    const bool negative = *begin == '-';
    uint64_t magnitude = 0;
    const auto [stop, error] = std::from_chars(begin + (negative ? 1 : 0), end, magnitude);
    if (error != std::errc() || stop != end) return Kind::Double;
    if (!negative) return Kind::Unsigned;
    return magnitude != 0 && magnitude <= uint64_t(1) << 63 ? Kind::Signed : Kind::Double;
}

bool EventDocument::read_literal(std::string_view literal, Kind kind)
{
    if (static_cast<size_t>(m_end - m_pos) < literal.size()
        || std::memcmp(m_pos, literal.data(), literal.size()))
        return false;
    const char* begin = m_pos;
    m_pos += literal.size();
    push(kind, begin);
    return true;
}

// A value without members, from `begin` to the cursor.
void EventDocument::push(Kind kind, const char* begin, std::string_view string)
{
    const auto index = static_cast<uint32_t>(m_entries.size());
    m_entries.push_back(Entry {kind, index + 1, static_cast<uint32_t>(begin - m_text.data()),
        static_cast<uint32_t>(m_pos - m_text.data()), string});
}

// ---------------------------------------------------------------------------------------------
// Values

std::string_view EventValue::raw() const
{
    return m_document->m_text.substr(entry().begin, entry().end - entry().begin);
}

uint64_t EventValue::as_unsigned() const
{
    if (!is_unsigned()) return 0;
    uint64_t value = 0;
    const std::string_view text = raw();
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

double EventValue::as_double() const
{
    // Rare enough to leave the exact conversion to the reader.
    if (!is_double()) return 0;
    const auto value = to_value();
    return value.is_double() ? value.as_double() : 0;
}

EventValue::Elements EventValue::elements() const
{
    if (!is_array()) return Elements(m_document, 0, 0);
    return Elements(m_document, m_index + 1, entry().next);
}

json::Value EventValue::to_value() const
{
    if (!m_document) return {};
    auto value = json::parse(raw());
    return value ? std::move(*value) : json::Value();
}

uint64_t unsigned_at(EventValue value, std::string_view key)
{
    const EventValue member = value.find(key);
    if (member.is_unsigned()) return member.as_unsigned();
    if (member.is_double() && member.as_double() > 0) return static_cast<uint64_t>(member.as_double());
    return 0;
}

} // namespace llm
