#include "platform/json/reader.h"

#include "platform/json/plain_run.h"
#include "platform/json/text_bytes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <span>

namespace json {

namespace {

using detail::append_utf8;
using detail::hex_value;
using detail::is_digit;
using detail::utf8_sequence_length;

// The texts and positions follow serde_json, whose messages other record readers already quote:
// an error found on a byte that was only looked at reports the column of that byte, one found after
// consuming bytes reports the column of the last byte consumed.
enum class Error : uint8_t {
    EofWhileParsingValue,
    EofWhileParsingString,
    EofWhileParsingList,
    EofWhileParsingObject,
    ExpectedValue,
    ExpectedIdent,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    KeyMustBeAString,
    TrailingComma,
    TrailingCharacters,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacter,
    LoneLeadingSurrogate,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
    TooManyValues, // its text names the limit: see `too_many_values_error`
    TooLongString, // its text names the limit: see `too_long_string_error`
};

const char* error_text(Error error)
{
    switch (error) {
    case Error::EofWhileParsingValue:
        return "EOF while parsing a value";
    case Error::EofWhileParsingString:
        return "EOF while parsing a string";
    case Error::EofWhileParsingList:
        return "EOF while parsing a list";
    case Error::EofWhileParsingObject:
        return "EOF while parsing an object";
    case Error::ExpectedValue:
        return "expected value";
    case Error::ExpectedIdent:
        return "expected ident";
    case Error::ExpectedColon:
        return "expected `:`";
    case Error::ExpectedListCommaOrEnd:
        return "expected `,` or `]`";
    case Error::ExpectedObjectCommaOrEnd:
        return "expected `,` or `}`";
    case Error::KeyMustBeAString:
        return "key must be a string";
    case Error::TrailingComma:
        return "trailing comma";
    case Error::TrailingCharacters:
        return "trailing characters";
    case Error::InvalidEscape:
        return "invalid escape";
    case Error::InvalidNumber:
        return "invalid number";
    case Error::NumberOutOfRange:
        return "number out of range";
    case Error::InvalidUnicodeCodePoint:
        return "invalid unicode code point";
    case Error::ControlCharacter:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Error::LoneLeadingSurrogate:
        return "lone leading surrogate in hex escape";
    case Error::UnexpectedEndOfHexEscape:
        return "unexpected end of hex escape";
    case Error::RecursionLimitExceeded:
        return "recursion limit exceeded";
    case Error::TooManyValues:
    case Error::TooLongString:
        break;
    }
    return "invalid JSON";
}

bool is_whitespace(char c)
{
    constexpr uint64_t mask = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r');
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && ((mask >> byte) & 1);
}

// Finds a key among an object's members: a linear scan while the object is small, then a hash
// table of member indices, so a large object read with repeated keys stays linear overall.
// Indices rather than views into the keys, since the members move as their vector grows.
class KeyIndex {
public:
    static constexpr size_t linear_limit = 16;

    void clear() { m_indexed = 0; }

    // The index of the member with this key, or `members.size()` when there is none.
    size_t find(std::string_view key, std::span<const Member> members)
    {
        catch_up(members);
        for (size_t slot = hash(key) & m_mask;; slot = (slot + 1) & m_mask) {
            const uint32_t entry = m_slots[slot];
            if (entry == 0) return members.size();
            if (members[entry - 1].key == key) return entry - 1;
        }
    }

private:
    static size_t hash(std::string_view key) { return std::hash<std::string_view> {}(key); }

    // Adds the members appended since the last lookup, rebuilding at half load.
    void catch_up(std::span<const Member> members)
    {
        if (m_indexed == 0 || members.size() * 2 > m_slots.size()) {
            size_t capacity = 64;
            while (capacity < members.size() * 4)
                capacity *= 2;
            m_slots.assign(capacity, 0);
            m_mask = capacity - 1;
            m_indexed = 0;
        }
        for (; m_indexed < members.size(); ++m_indexed) {
            size_t slot = hash(members[m_indexed].key) & m_mask;
            while (m_slots[slot] != 0)
                slot = (slot + 1) & m_mask;
            m_slots[slot] = static_cast<uint32_t>(m_indexed + 1);
        }
    }

    std::vector<uint32_t> m_slots; // member index + 1; 0 is an empty slot
    size_t m_mask = 0;
    size_t m_indexed = 0;
};

class Reader {
public:
    Reader(std::string_view text, Duplicates duplicates, Limits limits)
        : m_begin(text.data())
        , m_pos(text.data())
        , m_end(text.data() + text.size())
        , m_duplicates(duplicates)
        , m_limits(limits)
    {
    }

    Result<Value> read_document()
    {
        Value value;
        if (!read_value(value, 0)) {
            if (m_error == Error::TooManyValues)
                return fail(too_many_values_error(m_limits.max_values, text(), m_error_offset));
            if (m_error == Error::TooLongString)
                return fail(too_long_string_error(m_limits.max_string_bytes, text(), m_error_offset));
            return fail(std::string(error_text(m_error)) + at_position(text(), m_error_offset));
        }
        skip_whitespace();
        if (m_pos != m_end) {
            return fail(
                std::string(error_text(Error::TrailingCharacters)) + at_position(text(), peek_offset()));
        }
        return value;
    }

private:
    std::string_view text() const { return {m_begin, static_cast<size_t>(m_end - m_begin)}; }
    size_t offset(const char* p) const { return static_cast<size_t>(p - m_begin); }
    uint32_t offset32(const char* p) const { return static_cast<uint32_t>(p - m_begin); }
    // Where an error on the byte at the cursor, not yet consumed, is reported.
    size_t peek_offset() const { return offset(m_pos) + (m_pos != m_end ? 1 : 0); }

    bool error_here(Error error)
    {
        m_error = error;
        m_error_offset = offset(m_pos);
        return false;
    }
    bool error_at_peek(Error error)
    {
        m_error = error;
        m_error_offset = peek_offset();
        return false;
    }

    void skip_whitespace()
    {
        while (m_pos != m_end && is_whitespace(*m_pos))
            ++m_pos;
    }

    bool read_value(Value& out, size_t depth)
    {
        skip_whitespace();
        if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingValue);
        // Counted before it is built: the values of a text past its limit are never all made.
        if (++m_values > m_limits.max_values) return error_at_peek(Error::TooManyValues);
        const char* begin = m_pos;
        switch (*m_pos) {
        case '"': {
            std::string_view text;
            if (!read_string(text)) return false;
            out = Value(std::string(text));
            break;
        }
        case '{':
            if (!read_object(out, depth)) return false;
            break;
        case '[':
            if (!read_array(out, depth)) return false;
            break;
        case 't':
            if (!read_ident("true")) return false;
            out = Value(true);
            break;
        case 'f':
            if (!read_ident("false")) return false;
            out = Value(false);
            break;
        case 'n':
            if (!read_ident("null")) return false;
            out = Value();
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (!read_number(out)) return false;
            break;
        default:
            return error_at_peek(Error::ExpectedValue);
        }
        out.set_span({offset32(begin), offset32(m_pos)});
        return true;
    }

    bool read_ident(std::string_view ident)
    {
        ++m_pos;
        for (size_t i = 1; i < ident.size(); ++i) {
            if (m_pos == m_end) return error_here(Error::EofWhileParsingValue);
            if (*m_pos++ != ident[i]) return error_here(Error::ExpectedIdent);
        }
        return true;
    }

    // Elements and members are gathered on stacks shared by every level and moved into a vector of
    // exactly their number when the container closes: growing each vector by doubling left a
    // document of small arrays with a third of its memory unused.
    bool read_array(Value& out, size_t depth)
    {
        if (depth >= max_depth) return error_at_peek(Error::RecursionLimitExceeded);
        ++m_pos;
        skip_whitespace();
        if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingList);
        if (*m_pos == ']') {
            ++m_pos;
            out = Value(Array {});
            return true;
        }
        const size_t first = m_elements.size();
        for (;;) {
            // Into a local: deeper containers grow the stack, which would move a stacked element.
            Value element;
            if (!read_value(element, depth + 1)) return false;
            m_elements.push_back(std::move(element));
            skip_whitespace();
            if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingList);
            if (*m_pos == ']') {
                ++m_pos;
                const auto begin = m_elements.begin() + static_cast<ptrdiff_t>(first);
                out = Value(Array(std::make_move_iterator(begin), std::make_move_iterator(m_elements.end())));
                m_elements.erase(begin, m_elements.end());
                return true;
            }
            if (*m_pos != ',') return error_at_peek(Error::ExpectedListCommaOrEnd);
            ++m_pos;
            skip_whitespace();
            if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingValue);
            if (*m_pos == ']') return error_at_peek(Error::TrailingComma);
        }
    }

    bool read_object(Value& out, size_t depth)
    {
        if (depth >= max_depth) return error_at_peek(Error::RecursionLimitExceeded);
        ++m_pos;
        skip_whitespace();
        if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingObject);
        if (*m_pos == '}') {
            ++m_pos;
            out = Value(Object {});
            return true;
        }
        if (*m_pos != '"') return error_at_peek(Error::KeyMustBeAString);
        const size_t first = m_members.size();
        bool indexed = false;
        for (;;) {
            std::string_view key;
            if (!read_string(key)) return false;
            const uint32_t key_end = offset32(m_pos);
            skip_whitespace();
            if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingObject);
            if (*m_pos != ':') return error_at_peek(Error::ExpectedColon);
            ++m_pos;

            // The key may live in the scratch buffer, which the value reuses: settle it first.
            const std::span<const Member> members(m_members.data() + first, m_members.size() - first);
            size_t found = members.size();
            if (m_duplicates == Duplicates::Collapse) {
                if (!indexed && members.size() >= KeyIndex::linear_limit) {
                    if (m_indexes.size() <= depth) m_indexes.resize(depth + 1);
                    m_indexes[depth].clear();
                    indexed = true;
                }
                // By depth, not by pointer: deeper objects may grow the vector of indexes.
                found = indexed ? m_indexes[depth].find(key, members) : linear_find(key, members);
            }
            std::string owned_key;
            if (found == members.size()) owned_key = key;
            // Into a local: deeper objects grow the stack, which would move a stacked member.
            Value value;
            if (!read_value(value, depth + 1)) return false;
            if (found == members.size()) {
                m_members.push_back(Member {std::move(owned_key), std::move(value), key_end});
            } else {
                Member& member = m_members[first + found];
                member.value = std::move(value);
                member.key_end = key_end;
            }

            skip_whitespace();
            if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingObject);
            if (*m_pos == '}') {
                ++m_pos;
                const auto begin = m_members.begin() + static_cast<ptrdiff_t>(first);
                Object object;
                object.members().assign(
                    std::make_move_iterator(begin), std::make_move_iterator(m_members.end()));
                m_members.erase(begin, m_members.end());
                out = Value(std::move(object));
                return true;
            }
            if (*m_pos != ',') return error_at_peek(Error::ExpectedObjectCommaOrEnd);
            ++m_pos;
            skip_whitespace();
            if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingValue);
            if (*m_pos == '}') return error_at_peek(Error::TrailingComma);
            if (*m_pos != '"') return error_at_peek(Error::KeyMustBeAString);
        }
    }

    static size_t linear_find(std::string_view key, std::span<const Member> members)
    {
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i].key == key) return i;
        return members.size();
    }

    // Reads a string with the cursor on its opening quotation mark. `out` views the text itself when
    // the string has no escapes, else the scratch buffer (valid until the next string).
    bool read_string(std::string_view& out)
    {
        if (past_string_limit()) return error_at_peek(Error::TooLongString);
        ++m_pos;
        const char* run = m_pos;
        bool escaped = false;
        bool malformed = false;
        for (;;) {
            m_pos += detail::plain_run(m_pos, m_end);
            if (m_pos == m_end) return error_here(Error::EofWhileParsingString);
            const auto byte = static_cast<unsigned char>(*m_pos);
            if (byte == '"') {
                if (escaped) {
                    m_scratch.append(run, m_pos);
                    out = m_scratch;
                } else {
                    out = std::string_view(run, static_cast<size_t>(m_pos - run));
                }
                ++m_pos;
                // Well-formedness is judged once the whole string is read, so an escape or control
                // character error earlier in it wins, as serde_json has it.
                if (malformed) return error_here(Error::InvalidUnicodeCodePoint);
                return true;
            }
            if (byte == '\\') {
                if (!escaped) {
                    escaped = true;
                    m_scratch.clear();
                }
                m_scratch.append(run, m_pos);
                ++m_pos;
                if (!read_escape()) return false;
                run = m_pos;
            } else if (byte < 0x20) {
                ++m_pos;
                return error_here(Error::ControlCharacter);
            } else {
                const auto* p = reinterpret_cast<const unsigned char*>(m_pos);
                const size_t length = utf8_sequence_length(p, reinterpret_cast<const unsigned char*>(m_end));
                if (length == 0) {
                    malformed = true;
                    ++m_pos;
                } else {
                    m_pos += length;
                }
            }
        }
    }

    // Whether the string at the cursor decodes to more than the limit: measured only where the
    // rest of the text could spell one that long.
    bool past_string_limit() const
    {
        const size_t limit = m_limits.max_string_bytes;
        return static_cast<size_t>(m_end - m_pos) - 1 > limit
            && detail::decodes_past(m_pos + 1, m_end, limit);
    }

    // After a backslash.
    bool read_escape()
    {
        if (m_pos == m_end) return error_here(Error::EofWhileParsingString);
        switch (*m_pos++) {
        case '"':
            m_scratch.push_back('"');
            return true;
        case '\\':
            m_scratch.push_back('\\');
            return true;
        case '/':
            m_scratch.push_back('/');
            return true;
        case 'b':
            m_scratch.push_back('\b');
            return true;
        case 'f':
            m_scratch.push_back('\f');
            return true;
        case 'n':
            m_scratch.push_back('\n');
            return true;
        case 'r':
            m_scratch.push_back('\r');
            return true;
        case 't':
            m_scratch.push_back('\t');
            return true;
        case 'u':
            return read_unicode_escape();
        default:
            return error_here(Error::InvalidEscape);
        }
    }

    bool read_unicode_escape()
    {
        uint32_t first = 0;
        if (!read_hex4(first)) return false;
        if (first >= 0xDC00 && first <= 0xDFFF) return error_here(Error::LoneLeadingSurrogate);
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(first, m_scratch);
            return true;
        }
        for (const char expected : {'\\', 'u'}) {
            if (m_pos == m_end) return error_here(Error::EofWhileParsingString);
            if (*m_pos++ != expected) return error_here(Error::UnexpectedEndOfHexEscape);
        }
        uint32_t second = 0;
        if (!read_hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return error_here(Error::LoneLeadingSurrogate);
        append_utf8(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00), m_scratch);
        return true;
    }

    bool read_hex4(uint32_t& out)
    {
        if (m_end - m_pos < 4) {
            m_pos = m_end;
            return error_here(Error::EofWhileParsingString);
        }
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(*m_pos++);
            if (digit < 0) return error_here(Error::InvalidEscape);
            out = (out << 4) | static_cast<uint32_t>(digit);
        }
        return true;
    }

    // An integer without fraction or exponent keeps an integer kind when it fits; everything else is
    // the nearest double, and a literal beyond the double range is an error rather than infinity.
    bool read_number(Value& out)
    {
        const char* begin = m_pos;
        const bool negative = *m_pos == '-';
        if (negative) ++m_pos;
        if (m_pos == m_end) return error_here(Error::EofWhileParsingValue);
        const char first = *m_pos++;
        uint64_t magnitude = 0;
        bool overflow = false;
        if (first == '0') {
            if (m_pos != m_end && is_digit(*m_pos)) return error_at_peek(Error::InvalidNumber);
        } else if (is_digit(first)) {
            magnitude = static_cast<uint64_t>(first - '0');
            while (m_pos != m_end && is_digit(*m_pos)) {
                const auto digit = static_cast<uint64_t>(*m_pos - '0');
                overflow = overflow || __builtin_mul_overflow(magnitude, 10u, &magnitude)
                    || __builtin_add_overflow(magnitude, digit, &magnitude);
                ++m_pos;
            }
        } else {
            return error_here(Error::InvalidNumber);
        }

        bool integer = true;
        if (m_pos != m_end && *m_pos == '.') {
            integer = false;
            ++m_pos;
            if (m_pos == m_end) return error_at_peek(Error::EofWhileParsingValue);
            if (!is_digit(*m_pos)) return error_at_peek(Error::InvalidNumber);
            while (m_pos != m_end && is_digit(*m_pos))
                ++m_pos;
        }
        const char* mantissa_end = m_pos;
        bool exponent_negative = false;
        bool exponent_overflow = false;
        if (m_pos != m_end && (*m_pos == 'e' || *m_pos == 'E')) {
            integer = false;
            ++m_pos;
            if (m_pos != m_end && (*m_pos == '+' || *m_pos == '-')) exponent_negative = *m_pos++ == '-';
            if (m_pos == m_end) return error_here(Error::EofWhileParsingValue);
            if (!is_digit(*m_pos++)) return error_here(Error::InvalidNumber);
            int64_t exponent = m_pos[-1] - '0';
            while (m_pos != m_end && is_digit(*m_pos)) {
                exponent = exponent * 10 + (*m_pos++ - '0');
                if (exponent > std::numeric_limits<int32_t>::max()) {
                    // serde_json gives up at the digit where the exponent leaves 32 bits.
                    if (!exponent_negative && !zero_mantissa(begin, mantissa_end))
                        return error_here(Error::NumberOutOfRange);
                    exponent_overflow = true;
                    while (m_pos != m_end && is_digit(*m_pos))
                        ++m_pos;
                    break;
                }
            }
        }

        if (integer && !overflow) {
            if (!negative) {
                out = Value(magnitude);
                return true;
            }
            if (magnitude == 0) {
                out = Value(-0.0);
                return true;
            }
            if (magnitude <= uint64_t(1) << 63) {
                out = Value(static_cast<long long>(0 - magnitude));
                return true;
            }
        }
        if (exponent_overflow) {
            out = Value(negative ? -0.0 : 0.0);
            return true;
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(begin, m_pos, value);
        if (ec == std::errc::result_out_of_range) {
            if (!underflows(begin, mantissa_end)) return error_here(Error::NumberOutOfRange);
            value = negative ? -0.0 : 0.0;
        }
        out = Value(value);
        return true;
    }

    static bool zero_mantissa(const char* begin, const char* end)
    {
        return std::none_of(begin, end, [](char c) { return c >= '1' && c <= '9'; });
    }

    // For a literal out of the double range: whether it is too small (rather than too large), judged
    // by the decimal exponent of its first significant digit.
    bool underflows(const char* begin, const char* mantissa_end) const
    {
        const char* p = begin + (*begin == '-');
        int64_t scale = 0; // decimal exponent of the first significant digit, without the exponent part
        const char* point = std::find(p, mantissa_end, '.');
        const char* first_significant
            = std::find_if(p, mantissa_end, [](char c) { return c >= '1' && c <= '9'; });
        if (first_significant == mantissa_end) return true;
        if (first_significant < point)
            scale = point - first_significant - 1;
        else
            scale = -(first_significant - point);
        int64_t exponent = 0;
        if (mantissa_end != m_pos) {
            const char* e = mantissa_end + 1;
            const bool negative = *e == '-';
            if (*e == '+' || *e == '-') ++e;
            for (; e != m_pos && exponent < (int64_t(1) << 40); ++e)
                exponent = exponent * 10 + (*e - '0');
            if (negative) exponent = -exponent;
        }
        return scale + exponent < 0;
    }

    const char* m_begin;
    const char* m_pos;
    const char* m_end;
    Duplicates m_duplicates;
    Limits m_limits;
    size_t m_values = 0;
    std::string m_scratch;
    std::vector<KeyIndex> m_indexes; // one per nesting level, reused by the objects at that level
    std::vector<Value> m_elements; // of the arrays being read, outermost first
    std::vector<Member> m_members; // of the objects being read, outermost first
    Error m_error = Error::ExpectedValue;
    size_t m_error_offset = 0;
};

} // namespace

Result<Value> parse(std::string_view text, Duplicates duplicates, Limits limits)
{
    if (text.size() > std::numeric_limits<uint32_t>::max()) return fail("JSON text larger than 4 GiB");
    return Reader(text, duplicates, limits).read_document();
}

namespace {
constexpr std::string_view too_many_values_start = "more values than the limit of ";
constexpr std::string_view too_long_string_start = "a key or string longer than the limit of ";
} // namespace

std::string too_many_values_error(size_t limit, std::string_view text, size_t offset)
{
    return std::string(too_many_values_start) + std::to_string(limit) + at_position(text, offset);
}

bool is_too_many_values(std::string_view error)
{
    return error.starts_with(too_many_values_start);
}

std::string too_long_string_error(size_t limit, std::string_view text, size_t offset)
{
    return std::string(too_long_string_start) + std::to_string(limit) + " bytes" + at_position(text, offset);
}

bool is_too_long_string(std::string_view error)
{
    return error.starts_with(too_long_string_start);
}

Position position_at(std::string_view text, size_t offset)
{
    const std::string_view consumed = text.substr(0, std::min(offset, text.size()));
    const size_t last_line_feed = consumed.rfind('\n');
    const size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    const auto line_feeds = static_cast<size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
    return {line_feeds + 1, consumed.size() - line_start};
}

std::string at_position(std::string_view text, size_t offset)
{
    const Position position = position_at(text, offset);
    return " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

} // namespace json
