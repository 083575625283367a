#pragma once

// One pass over a whole source that cuts it into lines and counts two bytes (a block's opening
// and closing brace, say) on each, sixteen bytes a step: a line of a scene is a few dozen bytes,
// too short to compare well on its own. A template, so the per-line call is inlined. Pure.

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

// Calls `add_line(start, end, opens, closes)` for each line of `source` in order: the lines are cut
// at every line feed (the last one runs to the end, and is empty after a final line feed or in an
// empty source), and `opens` and `closes` count the line's bytes equal to `open` and `close`
// (which are not line feeds).
template<class AddLine>
void each_line(std::string_view source, char open, char close, AddLine add_line)
{
    const char* const bytes = source.data();
    const std::size_t size = source.size();
    std::size_t start = 0;
    uint64_t opens = 0;
    uint64_t closes = 0;
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i open_byte = _mm_set1_epi8(open);
    const __m128i close_byte = _mm_set1_epi8(close);
    for (; size - at >= 16; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const auto feeds = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, feed)));
        const auto open_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, open_byte)));
        const auto close_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, close_byte)));
        // Line feeds and counted bytes are a few in sixteen: each is taken in turn, in order.
        for (uint32_t events = feeds | open_bits | close_bits; events != 0; events &= events - 1) {
            const uint32_t lowest = events & (~events + 1);
            if ((feeds & lowest) != 0) {
                const std::size_t end = at + static_cast<std::size_t>(__builtin_ctz(events));
                add_line(start, end, opens, closes);
                start = end + 1;
                opens = 0;
                closes = 0;
            } else if ((open_bits & lowest) != 0) {
                ++opens;
            } else {
                ++closes;
            }
        }
    }
#endif
    for (; at < size; ++at) {
        const char c = bytes[at];
        if (c == '\n') {
            add_line(start, at, opens, closes);
            start = at + 1;
            opens = 0;
            closes = 0;
        } else {
            opens += c == open;
            closes += c == close;
        }
    }
    add_line(start, size, opens, closes);
}

} // namespace text
