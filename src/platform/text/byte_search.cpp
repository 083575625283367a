#include "platform/text/byte_search.h"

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

} // namespace text
