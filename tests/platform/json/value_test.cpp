/*
 * Checks how json::Value picks a number kind from the sign and type of its argument, and how
 * json::Object keeps member positions through replacing, appending and removing.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

using json::Object;
using json::Value;

TEST(JsonValue, IntegersTakeTheUnsignedKindUnlessNegative)
{
    EXPECT_TRUE(Value(0).is_unsigned());
    EXPECT_TRUE(Value(5L).is_unsigned());
    EXPECT_TRUE(Value(-5).is_signed());
    EXPECT_EQ(Value(-5).as_signed(), -5);
    EXPECT_TRUE(Value(1.0).is_double());
}

TEST(JsonValue, SettingAnExistingMemberReplacesItInPlace)
{
    Object o {{"a", 1}, {"b", 2}, {"c", 3}};
    o.set("b", "x");
    o.set("d", 4);
    ASSERT_EQ(o.size(), 4u);
    EXPECT_EQ(o[1].key, "b");
    EXPECT_EQ(o[1].value, Value("x"));
    EXPECT_EQ(o[3].key, "d");
}

TEST(JsonValue, SwapRemoveMovesTheLastMemberIntoTheRemovedSlot)
{
    Object o {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
    // d fills index 1, leaving a, d, c: the original order is given up.
    auto removed = o.swap_remove("b");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, Value(2));
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].key, "a");
    EXPECT_EQ(o[1].key, "d");
    EXPECT_EQ(o[2].key, "c");
    EXPECT_FALSE(o.swap_remove("zz"));
    // c is last by now, so nothing moves.
    o.swap_remove("c");
    EXPECT_EQ(o[1].key, "d");
}
