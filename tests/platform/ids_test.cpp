/*
 * Checks the UUID functions in two directions: fresh ids are judged by their text and by the bytes
 * parsed back from it, and fixed texts are either parsed to known bytes or refused. The generator
 * tests look at the shape, the version and variant bits and the absence of repeats, as the values
 * themselves are random. The parser tests share one sample value, which is also formatted back to
 * text.
 */
#include "platform/ids.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace {

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Bytes stand in the order of the text's digits: the first byte, 0x67, is the leading "67".
const ids::Uuid sample_uuid
    = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

} // namespace

TEST(Uuid, VersionFourTextIsLowerCaseHyphenatedWithVersionAndVariantBits)
{
    for (int i = 0; i < 100; ++i) {
        const std::string text = ids::uuid_v4();
        ASSERT_EQ(text.size(), 36u) << text;
        for (std::size_t j = 0; j < text.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23)
                EXPECT_EQ(text[j], '-') << text;
            else
                EXPECT_TRUE(is_lower_hex(text[j])) << text;
        }
        // Index 14 starts the third group and is the high half of byte 6, the version. Index 19
        // starts the fourth group and is the high half of byte 8, whose top two bits must be 10,
        // which leaves only 8, 9, a and b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;

        const ids::Uuid bytes = ids::parse_uuid(text).value();
        EXPECT_EQ(bytes[6] >> 4, 4);
        EXPECT_EQ(bytes[8] & 0xc0, 0x80);
    }
}

TEST(Uuid, SimpleTextIsThirtyTwoLowerCaseDigitsOfAVersionFourUuid)
{
    const std::string text = ids::uuid_v4_simple();
    ASSERT_EQ(text.size(), 32u);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), is_lower_hex)) << text;
    // The same two digits as in the hyphenated text, moved left by the hyphens before them: 14 - 2
    // = 12 and 19 - 3 = 16.
    EXPECT_EQ(text[12], '4');
    EXPECT_NE(std::string_view("89ab").find(text[16]), std::string_view::npos) << text;
}

TEST(Uuid, AThousandFreshIdsAreAllDifferent)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
        seen.insert(ids::uuid_v4());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, EveryAcceptedTextFormParsesToTheSameBytes)
{
    const char* const accepted[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e55044-10B1-426f-9247-BB680e5fe0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (const char* text : accepted) {
        const auto parsed = ids::parse_uuid(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, sample_uuid) << text;
    }
    EXPECT_EQ(ids::format_uuid(sample_uuid), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(ids::format_uuid_simple(sample_uuid), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(Uuid, AnyVersionIsAccepted)
{
    // The third group of the last two texts starts with 1 and 7, so the parser must not insist on
    // the 4 that the generator writes.
    for (const char* text : {"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
             "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "017f22e2-79b0-7cc3-98c4-dc0c0c07398f"})
        EXPECT_TRUE(ids::parse_uuid(text)) << text;
}

TEST(Uuid, OtherTextsAreRefusedWithTheTextInTheMessage)
{
    // Braces and the "urn:uuid:" prefix go only with the hyphenated form, not with each other, and
    // the prefix must be lower case although the digits need not be.
    const char* const refused[] = {
        "",
        "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
        " 67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0c",
        "67e55044-10b1-426f-9247-bb680e5fe0c8a",
        "67e5504-410b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247+bb680e5fe0c8",
        "67e55044_10b1_426f_9247_bb680e5fe0c8",
        "g7e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e5504410b1426f9247bb680e5fe0c",
        "67e5504410b1426f9247bb680e5fe0cz",
        "{67e5504410b1426f9247bb680e5fe0c8}",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8",
        "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c",
    };
    for (const char* text : refused) {
        const auto parsed = ids::parse_uuid(text);
        ASSERT_FALSE(parsed) << '"' << text << '"';
        EXPECT_EQ(parsed.error(), std::string("\"") + text + "\" is not a UUID.");
    }
}
