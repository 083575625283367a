#include "platform/json/scanner.h"

#include "platform/json/text_bytes.h"

namespace json {

using detail::append_utf8;
using detail::hex_value;
using detail::is_digit;
using detail::utf8_sequence_length;

bool Scanner::string(std::string_view& out)
{
    skip_whitespace();
    if (m_pos == m_end || *m_pos != '"') return false;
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

bool Scanner::unsigned_integer(uint64_t& out)
{
    skip_whitespace();
    const char* begin = m_pos;
    uint64_t value = 0;
    while (m_pos != m_end && is_digit(*m_pos))
        value = value * 10 + static_cast<uint64_t>(*m_pos++ - '0');
    const auto digits = static_cast<size_t>(m_pos - begin);
    if (digits == 0 || digits > 19 || (digits > 1 && *begin == '0')) return false;
    // A fraction or exponent makes it another kind of number.
    if (m_pos != m_end && (*m_pos == '.' || *m_pos == 'e' || *m_pos == 'E')) return false;
    out = value;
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

bool Scanner::matches(const Layout& layout, std::string_view* strings, uint64_t* numbers)
{
    for (const Layout::Piece& piece : layout.m_pieces) {
        const size_t size = piece.literal.size();
        if (static_cast<size_t>(m_end - m_pos) < size || std::memcmp(m_pos, piece.literal.data(), size) != 0)
            return false;
        m_pos += size;
        std::string_view ignored;
        switch (piece.slot) {
        case '#':
            if (!unsigned_integer(*numbers++)) return false;
            break;
        case '$':
            if (!string(*strings++)) return false;
            break;
        case '?':
            if (!string(ignored)) return false;
            break;
        default:
            return finish();
        }
    }
    return finish();
}

bool Scanner::skip()
{
    skip_whitespace();
    if (m_pos == m_end) return false;
    switch (*m_pos) {
    case '"': {
        std::string_view ignored;
        const size_t decoded = m_decoded.size();
        const bool read = string(ignored);
        m_decoded.resize(decoded);
        return read;
    }
    case '{':
        return object([this](std::string_view) { return skip(); });
    case '[':
        return array([this] { return skip(); });
    case 't':
    case 'f': {
        bool ignored = false;
        return boolean(ignored);
    }
    case 'n':
        return null();
    default:
        return skip_number();
    }
}

} // namespace json
