#pragma once

// Byte rules that the JSON readers share: digits, hexadecimal digits, the UTF-8 sequences a string
// may hold as they are, and writing a decoded code point.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace json::detail {

inline bool is_digit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

inline int hex_value(char c)
{
    if (is_digit(c)) return c - '0';
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at `p` (whose first byte is 0x80 or above), or 0.
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end)
{
    const unsigned char lead = p[0];
    const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const size_t available = static_cast<size_t>(end - p);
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

inline void append_utf8(uint32_t code_point, std::string& out)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        const char bytes[]
            = {static_cast<char>(0xC0 | (code_point >> 6)), static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 2);
    } else if (code_point < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (code_point >> 12)),
            static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
            static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (code_point >> 18)),
            static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
            static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 4);
    }
}

// A literal of JSON's number grammar: where it ends, where its integer part ends, and whether it
// has an exponent. Whether a long one or one with an exponent is in range is `parse`'s call.
struct NumberLiteral {
    const char* end;
    const char* integer_end;
    bool exponent;
};

// The number literal that starts at `begin`; nothing when the text there is not one.
inline std::optional<NumberLiteral> number_literal(const char* begin, const char* end)
{
    const char* p = begin;
    if (p != end && *p == '-') ++p;
    if (p == end) return std::nullopt;
    if (*p == '0') {
        ++p;
        if (p != end && is_digit(*p)) return std::nullopt;
    } else if (is_digit(*p)) {
        while (p != end && is_digit(*p))
            ++p;
    } else {
        return std::nullopt;
    }
    const char* integer_end = p;
    if (p != end && *p == '.') {
        ++p;
        if (p == end || !is_digit(*p)) return std::nullopt;
        while (p != end && is_digit(*p))
            ++p;
    }
    bool exponent = false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        exponent = true;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return std::nullopt;
        while (p != end && is_digit(*p))
            ++p;
    }
    return NumberLiteral {p, integer_end, exponent};
}

} // namespace json::detail
