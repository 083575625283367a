#include "platform/json/scanner.h"

namespace json {

namespace {

bool is_digit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

int hex_value(char c)
{
    if (is_digit(c)) return c - '0';
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence at `p` (its first byte 0x80 or above), or 0: the
// same sequences the full reader takes as they are.
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end)
{
    const unsigned char lead = p[0];
    const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const auto available = static_cast<size_t>(end - p);
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return available >= 2 && continuation(p[1]) ? 2 : 0;
    if (lead < 0xF0) {
        if (available < 3) return 0;
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return p[1] >= low && p[1] <= high && continuation(p[2]) ? 3 : 0;
    }
    if (lead < 0xF5) {
        if (available < 4) return 0;
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= low && p[1] <= high && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

void append_utf8(uint32_t code_point, std::string& out)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

} // namespace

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
    if (m_pos != m_end && *m_pos == '.') {
        ++m_pos;
        if (m_pos == m_end || !is_digit(*m_pos)) return false;
        while (m_pos != m_end && is_digit(*m_pos))
            ++m_pos;
    }
    if (m_pos != m_end && (*m_pos == 'e' || *m_pos == 'E')) return false;
    return m_pos - begin <= 24;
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
