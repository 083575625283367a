#pragma once

// Byte rules that the JSON readers share: digits, hexadecimal digits, the UTF-8 sequences a string
// may hold as they are, and writing a decoded code point.

#include "platform/json/plain_run.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The code point of the four hexadecimal digits at `p`, or -1.
inline int32_t hex4_at(const char* p, const char* end)
{
    if (end - p < 4) return -1;
    int32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(p[i]);
        if (digit < 0) return -1;
        code = (code << 4) | digit;
    }
    return code;
}

// Whether the string whose text starts at `begin` (after its opening quotation mark) decodes to
// more than `limit` bytes, counted without building any of it. The count stops at the closing
// quotation mark, or at the first byte a reading refuses on the spot (a control character, a bad
// escape, a lone surrogate), which that reading then reports; an ill-formed UTF-8 byte counts as
// one, since the readers judge those once the whole string is read.
inline bool decodes_past(const char* begin, const char* end, size_t limit)
{
    constexpr std::string_view escape_letters = "\"\\/bfnrt";
    size_t decoded = 0;
    const char* p = begin;
    for (;;) {
        const size_t run = plain_run(p, end);
        p += run;
        decoded += run;
        if (decoded > limit) return true;
        if (p == end || *p == '"') return false;
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20) return false;
        if (byte >= 0x80) {
            const size_t length = utf8_sequence_length(
                reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
            const size_t step = length == 0 ? 1 : length;
            p += step;
            decoded += step;
            continue;
        }
        if (end - p < 2) return false;
        if (p[1] != 'u') {
            if (escape_letters.find(p[1]) == std::string_view::npos) return false;
            p += 2;
            decoded += 1;
            continue;
        }
        const int32_t code = hex4_at(p + 2, end);
        p += 6;
        if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
        if (code < 0xD800 || code > 0xDBFF) {
            decoded += code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
            continue;
        }
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
        const int32_t low = hex4_at(p + 2, end);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p += 6;
        decoded += 4;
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
