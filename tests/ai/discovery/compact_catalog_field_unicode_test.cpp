#include "ai/discovery/desktop_scene_index.h"
#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// The general rule: C0 and C1 controls become spaces, then the bounded text of the result.
std::string general(std::string text, size_t limit)
{
    std::string spaced;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            spaced += ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            spaced += ' ';
            ++i;
        } else {
            spaced += text[i];
        }
    }
    return text::bounded(spaced, limit);
}

TEST(CompactCatalogField, TextsWithOtherCharactersAreCompactedAsTheGeneralRuleCompactsThem)
{
    // Pieces: letters of one to four bytes, Unicode spaces, C1 controls, and ill-formed bytes (a lone
    // continuation, a cut sequence, an overlong form, a surrogate, a byte that never starts one).
    const std::vector<std::string> pieces = {"a", "Z", " ", "\t", "\x01", "\u00e9", "\u2014", "\U0001F600",
        "\u00a0", "\u2003", "\u3000", "\u0085", "\u009f", "\u2028", "\x80", "\xe2\x80", "\xc0\x80",
        "\xed\xa0\x80", "\xf5", "\xf4\x90\x80\x80", "\xe0\x9f\xbf"};
    std::mt19937 random(20261215);
    for (size_t length = 0; length < 16; ++length) {
        for (int round = 0; round < 40; ++round) {
            std::string text;
            for (size_t i = 0; i < length; ++i)
                text += pieces[random() % pieces.size()];
            for (size_t limit = 0; limit < 9; ++limit)
                ASSERT_EQ(ai::compact_catalog_field(text, limit), general(text, limit))
                    << "limit " << limit << " text " << ::testing::PrintToString(text);
        }
    }
}

TEST(CompactCatalogField, AnIllFormedByteAfterTheCutIsNeverLookedAt)
{
    struct Case {
        std::string input;
        size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"caf\u00e9 bar\xff", 4, "caf\u2026"},
        {"caf\u00e9 bar\xff", 9, "caf\u00e9 bar\uFFFD"},
        {"\xff\u00e9t\u00e9", 80, "\uFFFD\u00e9t\u00e9"},
        {"\u2014\u00a0\u00a0\u2014", 80, "\u2014 \u2014"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::compact_catalog_field(c.input, c.limit), c.expected) << c.input;
}

} // namespace
