/*
 * Checks two ways of ordering byte strings against simple references. compare_bytes must agree in
 * sign with std::string_view::compare, also when it is told how many leading bytes already agree.
 * ordered_head packs the first sixteen bytes into two 64-bit numbers, and comparing high and then
 * low must order texts as their zero-padded first sixteen bytes do. The references reduce results
 * to -1, 0 or 1 so that both sides can be compared for equality.
 */
#include "platform/text/byte_order.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The plain order: std::string_view::compare, whose bytes compare unsigned.
int plain_order(std::string_view a, std::string_view b)
{
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Only the sign of the result is checked; compare_bytes may return any magnitude without failing
// here.
int sign_of(int order)
{
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The head as plain arithmetic: byte i of the padded sixteen weighs 256^(7 - i % 8).
text::OrderedHead plain_head(std::string_view bytes)
{
    text::OrderedHead head {0, 0};
    for (size_t i = 0; i < 16; ++i) {
        // The unsigned cast keeps a byte such as 0x80 from being sign-extended over the bytes
        // above it. For "ab" byte 0 is shifted by 56 and byte 1 by 48, so high is
        // 0x6162000000000000 and low is 0.
        const uint64_t byte = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
        (i < 8 ? head.high : head.low) |= byte << (8 * (7 - i % 8));
    }
    return head;
}

} // namespace

TEST(CompareBytes, OrdersAsStringViewCompareForATableOfNames)
{
    // The names ending in \x80 and \x7f agree for eight bytes and would swap places if bytes were
    // compared signed. Names holding a NUL are given with a length, as a bare literal would end at
    // the NUL.
    const std::vector<std::string_view> names {"", "a", "b", "ab", "abc", "abcdefgh", "abcdefgi", "abcdefghi",
        "abcdefgh\x80", "abcdefgh\x7f", "openai: gpt-4o", "openai: gpt-4o-mini", "anthropic: claude", "\xff",
        std::string_view("\0", 1), std::string_view("a\0b", 3), "a\xff"};
    for (const std::string_view a : names)
        for (const std::string_view b : names)
            EXPECT_EQ(sign_of(text::compare_bytes(a, b)), plain_order(a, b)) << a << " | " << b;
}

TEST(CompareBytes, OrdersAsStringViewCompareAtEveryLengthOffsetAndDifference)
{
    // Two copies of a text differ at one position by a low or a high byte, from every alignment of
    // the buffer; the agreed beginning passed in is every length up to the difference.
    std::string buffer(80, 'q');
    // 37 shares no factor with 0xe0, so the 80 bytes are all different, and they run from 0x20 up
    // into the values with the high bit set.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<char>(0x20 + (i * 37) % 0xe0);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length <= 40; ++length) {
            const std::string a = buffer.substr(offset, length);
            // Both texts start at the same offset, so one is a prefix of the other and length
            // alone decides. `other` runs from empty through equal to one byte longer than a.
            for (size_t other = 0; other <= length + 1; ++other) {
                const std::string b = buffer.substr(offset, other);
                EXPECT_EQ(sign_of(text::compare_bytes(a, b)), plain_order(a, b));
            }
            for (size_t at = 0; at < length; ++at) {
                // A planted byte can equal the one already there: buffer[6] is 0x20 + 222, which
                // is 0xfe. The two texts are then equal and the expected order is 0.
                for (const unsigned char changed : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) {
                    std::string b = a;
                    b[at] = static_cast<char>(changed);
                    // a and b agree on every byte before `at`, so each `from` up to and including
                    // `at` is a true promise. A larger one would skip the difference.
                    for (size_t from = 0; from <= at; ++from) {
                        ASSERT_EQ(sign_of(text::compare_bytes(a, b, from)), plain_order(a, b))
                            << "offset " << offset << " length " << length << " at " << at << " from "
                            << from;
                        ASSERT_EQ(sign_of(text::compare_bytes(b, a, from)), plain_order(b, a));
                    }
                }
            }
        }
    }
}

TEST(OrderedHead, IsTheFirstSixteenBytesAsBigEndianNumbersPaddedWithZeros)
{
    std::string buffer(64, '\0');
    // None of these 64 bytes is zero, so a head that takes in bytes beyond `size` instead of
    // padding with zeros differs from the plain one. Sizes 17 to 24 check that later bytes have no
    // effect.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<char>((i * 151 + 7) % 256);
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t size = 0; size <= 24; ++size) {
            const text::OrderedHead head = text::ordered_head(buffer.data() + offset, size);
            const text::OrderedHead plain = plain_head(std::string_view(buffer).substr(offset, size));
            EXPECT_EQ(head.high, plain.high) << "offset " << offset << " size " << size;
            EXPECT_EQ(head.low, plain.low) << "offset " << offset << " size " << size;
        }
    }
}

TEST(OrderedHead, HeadsOrderAsTheirTextsWhereTheTextsDifferInTheirFirstSixteenBytes)
{
    const std::vector<std::string> names {"", "a", "ab", "abc\x80", "abc\x7f", "openai: gpt-4o",
        "openai: gpt-4o-mi", "openai: gpt-4o-mini", "zz", std::string("\0\0", 2)};
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            // The added NULs give even the empty name sixteen bytes behind data(), while the size
            // passed on stays that of the unpadded name.
            std::string padded_a = a + std::string(16, '\0');
            std::string padded_b = b + std::string(16, '\0');
            const auto x = text::ordered_head(padded_a.data(), a.size());
            const auto y = text::ordered_head(padded_b.data(), b.size());
            // high holds the earlier bytes and so decides first; low counts only when the high
            // halves are equal.
            const int heads = x.high != y.high ? (x.high < y.high ? -1 : 1)
                : x.low != y.low               ? (x.low < y.low ? -1 : 1)
                                               : 0;
            // Texts that differ only after sixteen bytes, or only in trailing NULs, tie here as
            // their heads do: "" and "\0\0" both give zero, and the names ending in "-mi" and
            // "-mini" share their first sixteen bytes.
            const int plain = plain_order(padded_a.substr(0, 16), padded_b.substr(0, 16));
            EXPECT_EQ(heads, plain) << a << " | " << b;
        }
    }
}
