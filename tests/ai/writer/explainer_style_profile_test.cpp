/*
 * Pins the object that the explainer style profile function returns. One test fixes its compact
 * JSON to the byte through length and SHA-256, while the other checks key order and chosen values,
 * so its failure tells which part moved.
 */
#include "ai/writer/explainer_style_profile.h"
#include "platform/crypto.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

TEST(ExplainerStyleProfile, IsTheSame866ByteObjectEveryCall)
{
    const auto text = json::to_compact(ai::professional_explainer_style_profile());
    EXPECT_EQ(text.size(), 866u);
    // A reordered key or a swapped letter keeps the length at 866 but changes this hash.
    EXPECT_EQ(crypto::sha256_hex(text), "eab5144f31900de2282abbf8877615555d882aafefde228542921016b2e4da6e");
    EXPECT_EQ(ai::professional_explainer_style_profile(), ai::professional_explainer_style_profile());
}

TEST(ExplainerStyleProfile, ListsItsKeysInOrderWithFivePositivesAndThreeAvoids)
{
    const auto profile = ai::professional_explainer_style_profile();
    std::vector<std::string> keys;
    for (const auto& member : profile.as_object())
        keys.push_back(member.key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "id", "precedence", "audience", "density", "energy", "positive", "avoid"}));
    EXPECT_EQ(profile.find("density")->as_string(), "balanced");
    EXPECT_EQ(profile.find("energy")->as_string(), "medium");
    EXPECT_EQ(profile.find("positive")->as_array().size(), 5u);
    // An ASSERT, because the next check indexes element 2.
    ASSERT_EQ(profile.find("avoid")->as_array().size(), 3u);
    EXPECT_EQ(profile.find("avoid")->as_array()[2].as_string(),
        "motion without an orient, reveal_relationship, show_change, emphasize, or pace purpose");
}

} // namespace
