#pragma once

// JSON texts that tests of the readers' limits are made of.

#include <cstddef>
#include <string>

namespace test_support {

// "[0,0,…]" of `count` zeros: the most values for the fewest bytes.
inline std::string json_array_of_zeros(size_t count)
{
    std::string text = "[";
    text.reserve(2 * count + 2);
    for (size_t at = 0; at < count; ++at)
        text += at == 0 ? "0" : ",0";
    return text + "]";
}

// `count` zeros in an array `depth` arrays deep ("[[…[0,0,…]…]]"): a few bytes a value written
// compact, and two bytes of indentation a level for each value written indented, so that its
// indented text holds about `depth` times what its compact one holds.
inline std::string deeply_nested_zeros(size_t depth, size_t count)
{
    return std::string(depth - 1, '[') + json_array_of_zeros(count) + std::string(depth - 1, ']');
}

} // namespace test_support
