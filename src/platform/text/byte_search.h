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

// How many bytes of `haystack` equal `byte`.
std::size_t count_byte(std::string_view haystack, char byte);

} // namespace text
