#include "ai/repair/code_mask.h"

#include "platform/text/byte_search.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ai {

namespace {

// The bytes that leave the code state; everything else is passed over in a tight loop, since a
// scene source may be hundreds of kilobytes.
constexpr std::array<bool, 256> code_stops = [] {
    std::array<bool, 256> stops {};
    stops['\''] = stops['"'] = stops['`'] = stops['/'] = true;
    return stops;
}();

// Where a literal opened by `quote` at `open` ends (one past its closing quote), or the source's
// end. A backslash hides the byte after it, so an escaped quote never closes the literal.
size_t literal_end(std::string_view source, size_t open, char quote)
{
    const size_t size = source.size();
    size_t i = open + 1;
    while (i < size) {
        const char byte = source[i];
        if (byte == '\\') {
            i += 2;
            continue;
        }
        ++i;
        if (byte == quote) return i;
    }
    return size;
}

size_t line_comment_end(std::string_view source, size_t open)
{
    const size_t feed = source.find('\n', open + 2);
    return feed == std::string_view::npos ? source.size() : feed + 1;
}

size_t block_comment_end(std::string_view source, size_t open)
{
    const size_t close = source.find("*/", open + 2);
    return close == std::string_view::npos ? source.size() : close + 2;
}

} // namespace

CodeMask javascript_code_mask(std::string_view source)
{
    const size_t size = source.size();
    CodeMask mask(size, 1);
    size_t i = 0;
    while (i < size) {
        const char byte = source[i];
        if (!code_stops[static_cast<unsigned char>(byte)]) {
            ++i;
            continue;
        }
        size_t end = 0;
        if (byte == '/') {
            const char next = i + 1 < size ? source[i + 1] : '\0';
            if (next == '*')
                end = block_comment_end(source, i);
            else if (next == '/')
                end = line_comment_end(source, i);
            else {
                ++i; // division, or a slash at the very end
                continue;
            }
        } else {
            end = literal_end(source, i, byte);
        }
        end = std::min(end, size);
        std::memset(mask.data() + i, 0, end - i);
        i = end;
    }
    return mask;
}

std::optional<size_t> matching_code_delimiter(
    std::string_view source, const CodeMask& mask, size_t position, char open, char close)
{
    const size_t size = std::min(source.size(), mask.size());
    if (position >= size || source[position] != open || mask[position] == 0) return std::nullopt;
    size_t depth = 0;
    for (size_t i = position; i < size; ++i) {
        if (mask[i] == 0) continue;
        if (source[i] == open) {
            ++depth;
        } else if (source[i] == close) {
            if (--depth == 0) return i;
        }
    }
    return std::nullopt;
}

bool is_code_range(const CodeMask& mask, size_t start, size_t end)
{
    if (start > end || end > mask.size()) return false;
    return std::find(mask.begin() + static_cast<std::ptrdiff_t>(start),
               mask.begin() + static_cast<std::ptrdiff_t>(end), uint8_t {0})
        == mask.begin() + static_cast<std::ptrdiff_t>(end);
}

size_t find_text(std::string_view text, std::string_view needle, size_t from, size_t end)
{
    end = std::min(end, text.size());
    if (needle.empty() || from > end || end - from < needle.size()) return std::string_view::npos;
    return text::find_bytes(text.substr(0, end), needle, from);
}

} // namespace ai
