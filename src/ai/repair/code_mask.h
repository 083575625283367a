#pragma once

// The text-level view of scene source that every repair search stands on. Scene code is read as
// bytes, never parsed: a code mask says which bytes are code and which lie inside a string, a
// template literal or a comment, so that a search never matches words inside them. Offsets are
// byte offsets into the UTF-8 source; a span is the half-open byte range [start, end).
//
// The mask is computed once per analysis and handed by reference to every search of that source.
// All functions are pure and never fail; a search that finds nothing returns no result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ai {

// One entry per source byte: 1 for code, 0 inside strings, template literals and comments
// (their delimiters included).
using CodeMask = std::vector<uint8_t>;

struct SourceSpan {
    size_t start = 0;
    size_t end = 0;

    size_t size() const { return end - start; }
    friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// The scanner knows single- and double-quoted strings, template literals (substitutions stay
// masked with their template), line comments and block comments; an unterminated one masks the
// rest of the source. Regular-expression literals are not known: their slash is code.
CodeMask javascript_code_mask(std::string_view source);

// The offset of the `close` byte that matches the code `open` byte at `position`, counting only
// code bytes of this one pair; nothing when the position holds no code `open` byte or the source
// ends first.
std::optional<size_t> matching_code_delimiter(
    std::string_view source, const CodeMask& mask, size_t position, char open, char close);

// Bounds-checked reads of the mask: a position past its end is never code.
inline bool is_code(const CodeMask& mask, size_t position)
{
    return position < mask.size() && mask[position] != 0;
}
// True when every byte of [start, end) is code (and inside the mask).
bool is_code_range(const CodeMask& mask, size_t start, size_t end);

// The first occurrence of a non-empty `needle` that starts at or after `from` and ends by `end`
// (clamped to the text); npos when there is none. Exact bytes, through text::find_bytes.
size_t find_text(
    std::string_view text, std::string_view needle, size_t from, size_t end = std::string_view::npos);

// ASCII letters, digits, '_' and '$': the bytes of a JavaScript identifier as the searches see one.
inline bool is_identifier_byte(char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
        || byte == '_' || byte == '$';
}
// Space, tab, line feed, form feed and carriage return (not the vertical tab).
inline bool is_ascii_space(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

} // namespace ai
