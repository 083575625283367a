#pragma once

// Exact byte search for the scans that look through whole scene sources (tens of kilobytes) for a
// short word several times a round: glibc's memmem and a search that stops at every occurrence of
// the word's first byte both look at most bytes more than once. Pure and thread-safe.

#include <cstddef>
#include <string_view>

namespace text {

// The first occurrence of `needle` in `haystack` starting at or after `from`, as
// std::string_view::find gives it (an empty needle is found at `from` when `from` is inside or at
// the end); npos when there is none.
std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// The first occurrence of a non-empty `needle` at or after `from`, as find_bytes gives it, found
// by looking for the needle's byte at `pivot` (below its size) with memchr. A caller that knows
// which of the needle's bytes is rarest in the haystack skips far more of it this way than by
// looking for the first, which in a word like "card" or "range" is on most lines.
std::size_t find_bytes_by_pivot(
    std::string_view haystack, std::string_view needle, std::size_t pivot, std::size_t from = 0);

// How many bytes of `haystack` equal `byte`.
std::size_t count_byte(std::string_view haystack, char byte);

} // namespace text
