#include "platform/saturating.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

TEST(Saturating, SumsStopAtTheLargestValueInsteadOfWrapping)
{
    constexpr uint64_t max64 = std::numeric_limits<uint64_t>::max();
    const struct {
        uint64_t a;
        uint64_t b;
        uint64_t sum;
    } cases[] = {{0, 0, 0}, {1, 2, 3}, {max64 - 1, 1, max64}, {max64, 0, max64}, {0, max64, max64},
        {max64, 1, max64}, {1, max64, max64}, {max64, max64, max64}, {max64 / 2 + 1, max64 / 2 + 1, max64},
        {max64 / 2, max64 / 2, max64 - 1}};
    for (const auto& c : cases)
        EXPECT_EQ(numeric::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(Saturating, CountersStopAtTheirTypesLargestValue)
{
    constexpr uint64_t max64 = std::numeric_limits<uint64_t>::max();
    constexpr uint32_t max32 = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(numeric::saturating_increment(uint64_t {0}), 1u);
    EXPECT_EQ(numeric::saturating_increment(max64 - 1), max64);
    EXPECT_EQ(numeric::saturating_increment(max64), max64);
    EXPECT_EQ(numeric::saturating_increment(uint32_t {0}), 1u);
    EXPECT_EQ(numeric::saturating_increment(max32 - 1), max32);
    EXPECT_EQ(numeric::saturating_increment(max32), max32);
}
