#include "platform/text/byte_search.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from)
{
    constexpr std::size_t npos = std::string_view::npos;
    if (from > haystack.size() || haystack.size() - from < needle.size()) return npos;
    if (needle.empty()) return from;
    const char* const bytes = haystack.data();
    const std::size_t last = needle.size() - 1;
    // Candidate starts are below `end`.
    const std::size_t end = haystack.size() - last;
    std::size_t at = from;
#if defined(__SSE2__)
    // Sixteen starts at a time are kept only when both the first and the last byte of the needle
    // stand where they should; two bytes that far apart rarely both match in text, so few starts
    // are compared whole.
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i final = _mm_set1_epi8(needle.back());
    for (; end - at >= 16; at += 16) {
        const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + last));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, final))));
        while (mask != 0) {
            const auto offset = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(bytes + at + offset, needle.data(), needle.size()) == 0) return at + offset;
            mask &= mask - 1;
        }
    }
#endif
    for (; at < end; ++at)
        if (bytes[at] == needle.front() && std::memcmp(bytes + at, needle.data(), needle.size()) == 0)
            return at;
    return npos;
}

std::size_t find_bytes_by_pivot(
    std::string_view haystack, std::string_view needle, std::size_t pivot, std::size_t from)
{
    const char* const bytes = haystack.data();
    const std::size_t size = haystack.size();
    if (from > size) return std::string_view::npos;
    for (std::size_t at = from + pivot; at < size;) {
        const void* hit = std::memchr(bytes + at, needle[pivot], size - at);
        if (hit == nullptr) return std::string_view::npos;
        const auto found_at = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes);
        const std::size_t start = found_at - pivot;
        if (size - start >= needle.size() && std::memcmp(bytes + start, needle.data(), needle.size()) == 0)
            return start;
        at = found_at + 1;
    }
    return std::string_view::npos;
}

std::size_t count_byte(std::string_view haystack, char byte)
{
    const char* const bytes = haystack.data();
    const std::size_t size = haystack.size();
    std::size_t count = 0;
    std::size_t at = 0;
#if defined(__SSE2__)
    // Each lane counts its matches in a byte of its own (a match compares as -1, subtracted), and
    // the lanes are summed before a byte could overflow: no population count, which a build for
    // the baseline instruction set would make a library call per block.
    const __m128i wanted = _mm_set1_epi8(byte);
    while (size - at >= 16) {
        __m128i lanes = _mm_setzero_si128();
        const std::size_t blocks = std::min<std::size_t>((size - at) / 16, 255);
        for (std::size_t i = 0; i < blocks; ++i, at += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, wanted));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums))
            + static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; at < size; ++at)
        count += bytes[at] == byte;
    return count;
}

} // namespace text
