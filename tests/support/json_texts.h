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

} // namespace test_support
