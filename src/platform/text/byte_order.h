#pragma once

// Byte strings ordered as memcmp and std::string_view::compare order them (bytes unsigned), eight
// bytes a step: sorting thousands of names that share long beginnings ("vendor: family ...")
// spends its time here, and a library call per comparison costs more than the comparing. Inline,
// since they sit inside a sort's comparison. Pure and thread-safe.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace text {

static_assert(std::endian::native == std::endian::little, "the words are compared byte-swapped");

// Below, equal to or above 0 as `a` orders before, with or after `b`, which are known to agree on
// their first `from` bytes (at most the shorter one's size).
inline int compare_bytes(std::string_view a, std::string_view b, std::size_t from = 0)
{
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = from;
    for (; i + 8 <= common; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; i < common; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The first sixteen bytes of the `size` bytes at `text` as two numbers that order as the bytes
// do, the first eight in `high`, with zero bytes from `size` on. Sixteen bytes at `text` must be
// readable whatever `size` is.
struct OrderedHead {
    uint64_t high;
    uint64_t low;
};

inline OrderedHead ordered_head(const char* text, std::size_t size)
{
    char head[16] = {};
    std::memcpy(head, text, 16);
    if (size < 16) std::memset(head + size, 0, 16 - size);
    uint64_t high, low;
    std::memcpy(&high, head, 8);
    std::memcpy(&low, head + 8, 8);
    return {__builtin_bswap64(high), __builtin_bswap64(low)};
}

} // namespace text
