#pragma once

// The scan both flat JSON readers share: how many bytes at a cursor a string holds as they are.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {

// Bytes a string may hold as they are: printable ASCII but the quotation mark and the backslash.
// Escapes are decoded here; anything else (control characters, UTF-8 sequences) is judged by
// `parse`, which owns those rules.
inline constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> table {};
    for (int c = 0x20; c < 0x80; ++c)
        table[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

inline bool is_plain(char c)
{
    return plain_bytes[static_cast<unsigned char>(c)];
}

// The high bit of each of the eight bytes at `p` that ends a plain run: the classic test for a
// zero byte, applied to the bytes xor the quotation mark and the backslash, plus the bytes below
// 0x20 and those with the high bit set. The lowest flag is exact: a false flag needs a borrow from
// a flagged byte below it.
inline uint64_t special_bytes(const char* p)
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

// The length of the plain run at `p`: sixteen bytes a step where the processor compares sixteen
// at once (most keys and short values end within the first step), then eight, then one.
inline size_t plain_run(const char* p, const char* end)
{
    const char* const start = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const auto special_mask = [&](const char* at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // A signed comparison: below 0x20 takes in the bytes from 0x80 up as well.
        const __m128i special
            = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                _mm_cmplt_epi8(bytes, space));
        return static_cast<unsigned>(_mm_movemask_epi8(special));
    };
    for (; end - p >= 16; p += 16) {
        if (const unsigned mask = special_mask(p))
            return static_cast<size_t>(p - start) + static_cast<size_t>(std::countr_zero(mask));
    }
    // The last few bytes of a longer text in one step that ends at `end`: the bytes it takes
    // again are plain, so its first special byte is the run's end (a delta's text, whose end is
    // known, ended here byte by byte).
    if (p != end && end - start >= 16) {
        const unsigned mask = special_mask(end - 16);
        const size_t last = static_cast<size_t>(end - 16 - start);
        return mask ? last + static_cast<size_t>(std::countr_zero(mask)) : static_cast<size_t>(end - start);
    }
#endif
    for (; end - p >= 8; p += 8) {
        if (const uint64_t special = special_bytes(p))
            return static_cast<size_t>(p - start) + static_cast<size_t>(std::countr_zero(special) / 8);
    }
    while (p != end && is_plain(*p))
        ++p;
    return static_cast<size_t>(p - start);
}

} // namespace json::detail
