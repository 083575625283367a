/*
 * Copies a text while testing its bytes, giving up at the first step that holds a byte the rule
 * refuses. Each public function hands copy_checked two lambdas, one for sixteen-byte steps and one
 * for single bytes. Both must accept the same bytes, since the room left before `readable_end`
 * decides which of them sees a byte. Without SSE2 the byte lambda does all the work.
 */
#include "platform/text/byte_copy.h"

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

namespace {

// The copy both functions make: `block(bytes, out, wanted)` takes sixteen bytes at a time while they
// are readable (`wanted` has a bit for each of them that belongs to the text), `byte(c, out)` the
// rest; either ends the copy with false. `out` is moved past what each step wrote.
template<class Block, class Byte>
bool copy_checked(std::string_view text, const char* readable_end, char* out, Block block, Byte byte)
{
    const char* s = text.data();
    std::size_t left = text.size();
#if defined(__SSE2__)
    // Depends on readable bytes, not on `left`: a 5-byte text with 20 readable bytes takes one
    // block, with 10 it goes byte by byte.
    while (left > 0 && readable_end - s >= 16) {
        const std::size_t step = std::min<std::size_t>(left, 16);
        // A step of 5 gives 0x1F and a full one 0xFFFF, so bytes after the text cannot fail the
        // copy.
        const auto wanted = static_cast<unsigned>((1u << step) - 1);
        if (!block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), out, wanted)) return false;
        s += step;
        out += step;
        left -= step;
    }
#else
    (void)readable_end;
#endif
    for (; left > 0; --left, ++s)
        if (!byte(static_cast<unsigned char>(*s), out++)) return false;
    return true;
}

} // namespace

bool lower_ascii(std::string_view text, const char* readable_end, char* out)
{
#if defined(__SSE2__)
    const __m128i before_a = _mm_set1_epi8('A' - 1);
    const __m128i after_z = _mm_set1_epi8('Z' + 1);
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const auto block = [&](__m128i bytes, char* to, unsigned wanted) {
        if (static_cast<unsigned>(_mm_movemask_epi8(bytes)) & wanted) return false;
        // These compares are signed: bytes from 0x80 up count as negative, so stray ones past the
        // text are never taken for capitals.
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(bytes, before_a), _mm_cmplt_epi8(bytes, after_z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_add_epi8(bytes, _mm_and_si128(upper, case_bit)));
        return true;
    };
#else
    const auto block = [](auto, char*, unsigned) { return false; };
#endif
    return copy_checked(text, readable_end, out, block, [](unsigned char c, char* to) {
        if (c >= 0x80) return false;
        *to = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return true;
    });
}

bool copy_unescaped(std::string_view text, const char* readable_end, char* out)
{
#if defined(__SSE2__)
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const auto block = [&](__m128i bytes, char* to, unsigned wanted) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
        // The unsigned minimum equals the byte only up to 0x1F: 0x0A is caught, while 0x20 and
        // UTF-8 bytes such as 0xC3 pass. A signed less-than would refuse the latter.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, below_space), bytes);
        const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
        return (static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special))) & wanted) == 0;
    };
#else
    const auto block = [](auto, char*, unsigned) { return false; };
#endif
    return copy_checked(text, readable_end, out, block, [](unsigned char c, char* to) {
        if (c < 0x20 || c == '"' || c == '\\') return false;
        *to = static_cast<char>(c);
        return true;
    });
}

} // namespace text
