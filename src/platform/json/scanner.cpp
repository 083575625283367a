#include "platform/json/scanner.h"

#include "platform/json/text_bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

using detail::append_utf8;
using detail::hex_value;
using detail::is_digit;
using detail::utf8_sequence_length;

bool Scanner::string_token(std::string_view& out)
{
    if (m_pos == m_end || *m_pos != '"') return false;
    // Measured before any of it is decoded, where the rest of the text could spell one that long.
    if (static_cast<size_t>(m_end - m_pos) - 1 > m_max_string_bytes
        && detail::decodes_past(m_pos + 1, m_end, m_max_string_bytes))
        return false;
    const char* run = ++m_pos;
    size_t decoded_start = std::string::npos;
    for (;;) {
        m_pos += detail::plain_run(m_pos, m_end);
        if (m_pos == m_end) return false;
        const auto byte = static_cast<unsigned char>(*m_pos);
        if (byte == '"') {
            out = std::string_view(run, static_cast<size_t>(m_pos - run));
            ++m_pos;
            if (decoded_start != std::string::npos) {
                m_decoded.append(out);
                out = std::string_view(m_decoded).substr(decoded_start);
            }
            return true;
        }
        if (byte >= 0x80) {
            const size_t length = utf8_sequence_length(
                reinterpret_cast<const unsigned char*>(m_pos), reinterpret_cast<const unsigned char*>(m_end));
            if (length == 0) return false;
            m_pos += length;
            continue;
        }
        if (byte != '\\') return false; // a control character
        if (decoded_start == std::string::npos) {
            // Decoded text is never longer than the text, so this one reservation keeps the views
            // into the scratch where they are.
            if (m_decoded.capacity() < m_text.size()) m_decoded.reserve(m_text.size());
            decoded_start = m_decoded.size();
        }
        m_decoded.append(run, m_pos);
        if (++m_pos == m_end) return false;
        switch (*m_pos++) {
        case '"':
            m_decoded.push_back('"');
            break;
        case '\\':
            m_decoded.push_back('\\');
            break;
        case '/':
            m_decoded.push_back('/');
            break;
        case 'b':
            m_decoded.push_back('\b');
            break;
        case 'f':
            m_decoded.push_back('\f');
            break;
        case 'n':
            m_decoded.push_back('\n');
            break;
        case 'r':
            m_decoded.push_back('\r');
            break;
        case 't':
            m_decoded.push_back('\t');
            break;
        case 'u':
            if (!unicode_escape()) return false;
            break;
        default:
            return false;
        }
        run = m_pos;
    }
}

// After "\u": one code point, or a surrogate pair; a lone surrogate is left to the full reader.
bool Scanner::unicode_escape()
{
    const auto hex4 = [this](uint32_t& out) {
        if (m_end - m_pos < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(*m_pos++);
            if (digit < 0) return false;
            out = (out << 4) | static_cast<uint32_t>(digit);
        }
        return true;
    };
    uint32_t first = 0;
    if (!hex4(first) || (first >= 0xDC00 && first <= 0xDFFF)) return false;
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(first, m_decoded);
        return true;
    }
    if (m_end - m_pos < 2 || m_pos[0] != '\\' || m_pos[1] != 'u') return false;
    m_pos += 2;
    uint32_t second = 0;
    if (!hex4(second) || second < 0xDC00 || second > 0xDFFF) return false;
    append_utf8(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00), m_decoded);
    return true;
}

bool Scanner::boolean(bool& out)
{
    skip_whitespace();
    const auto left = static_cast<size_t>(m_end - m_pos);
    if (left >= 4 && std::memcmp(m_pos, "true", 4) == 0) {
        m_pos += 4;
        out = true;
        return true;
    }
    if (left >= 5 && std::memcmp(m_pos, "false", 5) == 0) {
        m_pos += 5;
        out = false;
        return true;
    }
    return false;
}

bool Scanner::null()
{
    skip_whitespace();
    if (m_end - m_pos < 4 || std::memcmp(m_pos, "null", 4) != 0) return false;
    m_pos += 4;
    return true;
}

// An integer or a short decimal fraction; exponents and long numbers are left to the full reader,
// which decides whether they are in range.
bool Scanner::skip_number()
{
    const auto literal = detail::number_literal(m_pos, m_end);
    if (!literal || literal->exponent || literal->end - m_pos > 24) return false;
    m_pos = literal->end;
    return true;
}

namespace {

template<class Word>
[[gnu::always_inline]] inline Word load(const char* p)
{
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Whether `size` bytes at `a` and `b` are the same. A layout's literals are mostly a few to a few
// dozen bytes, where loads that cover them (the last one overlapping) beat a call of memcmp.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, size_t size)
{
    if (size >= 16) {
#if defined(__SSE2__)
        const auto differ = [](const char* x, const char* y) {
            const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
            const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(left, right)) != 0xFFFF;
        };
        for (size_t at = 0; at + 16 < size; at += 16)
            if (differ(a + at, b + at)) return false;
        return !differ(a + size - 16, b + size - 16);
#else
        return std::memcmp(a, b, size) == 0;
#endif
    }
    if (size >= 8)
        return ((load<uint64_t>(a) ^ load<uint64_t>(b))
                   | (load<uint64_t>(a + size - 8) ^ load<uint64_t>(b + size - 8)))
            == 0;
    if (size >= 4)
        return ((load<uint32_t>(a) ^ load<uint32_t>(b))
                   | (load<uint32_t>(a + size - 4) ^ load<uint32_t>(b + size - 4)))
            == 0;
    for (size_t at = 0; at < size; ++at)
        if (a[at] != b[at]) return false;
    return true;
}

} // namespace

bool Scanner::matches(const Layout& layout, std::string_view* strings, uint64_t* numbers)
{
    const char* const bytes = layout.m_bytes.data();
    for (const Layout::Piece& piece : layout.m_pieces) {
        if (static_cast<size_t>(m_end - m_pos) < piece.size
            || !same_bytes(m_pos, bytes + piece.offset, piece.size))
            return false;
        m_pos += piece.size;
        switch (piece.slot) {
        case Layout::Slot::String:
            if (!slot_string(strings[piece.index])) return false;
            break;
        case Layout::Slot::SkippedString: {
            std::string_view ignored;
            if (!slot_string(ignored)) return false;
            break;
        }
        case Layout::Slot::Unsigned:
            if (!unsigned_integer(numbers[piece.index])) return false;
            break;
        case Layout::Slot::SkippedNumber:
            skip_whitespace();
            if (!skip_number()) return false;
            break;
        case Layout::Slot::End:
            return finish();
        }
    }
    return false; // a layout always ends with its End piece
}

std::optional<Layout> Layout::learn(std::string_view text, const Recording& recording,
    std::span<const std::string_view> strings, std::span<const uint64_t> numbers)
{
    if (recording.full() || text.size() > UINT32_MAX) return std::nullopt;
    Layout layout;
    layout.m_bytes.reserve(text.size());
    const char* literal = text.data();
    size_t strings_placed = 0;
    const auto add = [&](const char* slot_begin, Slot slot, size_t index) {
        layout.m_pieces.push_back({static_cast<uint32_t>(layout.m_bytes.size()),
            static_cast<uint32_t>(slot_begin - literal), slot, static_cast<uint8_t>(index)});
        layout.m_bytes.append(literal, slot_begin);
    };
    for (const Recording::Token& token : recording.tokens()) {
        switch (token.kind) {
        case Recording::Kind::String: {
            // Strings read but not taken (a type name, say) decide the reading: they stay literal.
            size_t index = 0;
            while (index < strings.size()
                && !(strings[index].data() == token.string.data()
                    && strings[index].size() == token.string.size()))
                ++index;
            if (index == strings.size()) continue;
            add(token.begin, Slot::String, index);
            ++strings_placed;
            break;
        }
        case Recording::Kind::Unsigned: {
            size_t index = 0;
            while (index < numbers.size() && &numbers[index] != token.number)
                ++index;
            if (index == numbers.size()) continue;
            add(token.begin, Slot::Unsigned, index);
            break;
        }
        case Recording::Kind::SkippedString:
            add(token.begin, Slot::SkippedString, 0);
            break;
        case Recording::Kind::SkippedNumber:
            add(token.begin, Slot::SkippedNumber, 0);
            break;
        }
        literal = token.end;
    }
    // Every string taken must come from a slot, or a match would hand out a stale view.
    size_t strings_taken = 0;
    for (const auto string : strings)
        strings_taken += string.data() != nullptr;
    if (strings_placed != strings_taken) return std::nullopt;
    const char* end = text.data() + text.size();
    while (end != literal && (end[-1] == ' ' || end[-1] == '\n' || end[-1] == '\r' || end[-1] == '\t'))
        --end;
    add(end, Slot::End, 0);
    return layout;
}

// A string checked and not kept: most are plain up to their closing quotation mark.
bool Scanner::skip_string()
{
    const char* begin = m_pos;
    const char* end = m_pos + 1 + detail::plain_run(m_pos + 1, m_end);
    if (end != m_end && *end == '"') {
        m_pos = end + 1;
    } else {
        std::string_view ignored;
        const size_t decoded = m_decoded.size();
        const bool read = string_token(ignored);
        m_decoded.resize(decoded);
        if (!read) return false;
    }
    if (m_recording) [[unlikely]]
        record(begin, Recording::Kind::SkippedString);
    return true;
}

namespace {

// The literal `word` at `pos`, stepped over.
template<size_t N>
[[gnu::always_inline]] inline bool step_over(const char*& pos, const char* end, const char (&word)[N])
{
    if (static_cast<size_t>(end - pos) < N - 1 || std::memcmp(pos, word, N - 1) != 0) return false;
    pos += N - 1;
    return true;
}

} // namespace

// A value that is not a container, cursor on its first byte.
[[gnu::always_inline]] inline bool Scanner::skip_scalar()
{
    switch (*m_pos) {
    case '"':
        return skip_string();
    case 't':
        return step_over(m_pos, m_end, "true");
    case 'f':
        return step_over(m_pos, m_end, "false");
    case 'n':
        return step_over(m_pos, m_end, "null");
    default: {
        const char* begin = m_pos;
        if (!skip_number()) return false;
        if (m_recording) [[unlikely]]
            record(begin, Recording::Kind::SkippedNumber);
        return true;
    }
    }
}

// One loop over the value's tokens rather than a call per nested value: the members a reader
// skips are most of a large text, and their containers are where the calls added up.
bool Scanner::skip_value()
{
    const size_t outside = m_nesting;
    // Whether each container open at a nesting is an object.
    std::array<bool, max_nesting + 1> object_at;
    for (;;) {
        skip_whitespace();
        if (m_pos == m_end) return false;
        const char c = *m_pos;
        if (c == '{' || c == '[') {
            if (++m_nesting > max_nesting) return false;
            ++m_pos;
            const bool object = c == '{';
            skip_whitespace();
            if (m_pos == m_end || *m_pos != (object ? '}' : ']')) {
                object_at[m_nesting] = object;
                if (object && !skip_key()) return false;
                continue;
            }
            ++m_pos;
            --m_nesting;
        } else if (!skip_plain_scalar() && !skip_scalar()) {
            return false;
        }
        // After a value: the containers it closes, then the next member or element.
        for (;;) {
            if (m_nesting == outside) return true;
            skip_whitespace();
            if (m_pos == m_end) return false;
            const char next = *m_pos++;
            const bool object = object_at[m_nesting];
            if (next == (object ? '}' : ']')) {
                --m_nesting;
                continue;
            }
            if (next != ',' || (object && !skip_key())) return false;
            break;
        }
    }
}

} // namespace json
