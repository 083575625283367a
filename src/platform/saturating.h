#pragma once

// Counts and sums that stop at their type's largest value instead of wrapping round to a small one:
// a byte or token total shown to the user, or a counter a limit is checked against, must never
// appear to restart.

#include <cstdint>
#include <limits>

namespace numeric {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

constexpr uint64_t saturating_increment(uint64_t value)
{
    return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

constexpr uint32_t saturating_increment(uint32_t value)
{
    return value == std::numeric_limits<uint32_t>::max() ? value : value + 1;
}

} // namespace numeric
