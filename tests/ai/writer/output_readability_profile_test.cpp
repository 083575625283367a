/*
 * Checks how an output size selects a readability profile, and how a minimum text size in output
 * pixels is converted to logical canvas units. A table of sizes around the thresholds drives the
 * first test, and the last one calls the conversion directly with scales that cannot be divided by
 * sensibly.
 */
#include "ai/writer/output_readability_profile.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

struct ReadabilityCase {
    uint32_t width;
    uint32_t height;
    std::string id;
    uint64_t minimum_px;
    // The pixel minimum divided by the pixel scale, rounded up. At 1920 x 1080 the scale is 1.5,
    // and 16 / 1.5 = 10.67 gives 11.
    uint64_t logical_minimum;
    uint64_t secondary_labels;
    std::string detail;
};

TEST(OutputReadabilityProfile, ChoosesTheProfileAndLogicalMinimumForEachOutputSize)
{
    // Both sides must exceed a threshold: 1281 x 721 is full detail, but 1281 x 720 and 1280 x 721
    // are not. Portrait 1080 x 1920 is reduced because its width is below 1281.
    const std::vector<ReadabilityCase> cases = {
        {3840, 2160, "full-detail-1080p", 16, 6, 3, "full"},
        {2560, 1440, "full-detail-1080p", 16, 8, 3, "full"},
        {1920, 1080, "full-detail-1080p", 16, 11, 3, "full"},
        {1281, 721, "full-detail-1080p", 16, 16, 3, "full"},
        {1281, 720, "reduced-720p", 17, 17, 2, "reduced"},
        {1280, 721, "reduced-720p", 17, 17, 2, "reduced"},
        {1280, 720, "reduced-720p", 17, 17, 2, "reduced"},
        {1080, 1920, "reduced-720p", 17, 12, 2, "reduced"},
        {641, 361, "reduced-720p", 17, 17, 2, "reduced"},
        {641, 360, "compact-360p", 18, 18, 1, "simplified"},
        {640, 361, "compact-360p", 18, 18, 1, "simplified"},
        {640, 360, "compact-360p", 18, 18, 1, "simplified"},
        {0, 0, "compact-360p", 18, 18, 1, "simplified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const auto profile = ai::scene_output_readability_profile(c.width, c.height);
        const json::Value expected = json::Object {
            {"id", c.id},
            {"minimumEssentialTextPx", c.minimum_px},
            {"minimumEssentialLogicalTextSize", c.logical_minimum},
            {"maximumSecondaryLabels", c.secondary_labels},
            {"allowMicrocopy", false},
            {"detail", c.detail},
            {"rule",
                "Measure physical text as logical font size multiplied by pixelScale. Remove copy before "
                "shrinking essential text below this profile."},
        };
        EXPECT_EQ(json::to_compact(profile), json::to_compact(expected));
    }
}

TEST(OutputReadabilityProfile, TheRuleIs132Bytes)
{
    EXPECT_EQ(ai::scene_output_readability_profile(1920, 1080).find("rule")->as_string().size(), 132u);
}

TEST(OutputReadabilityProfile, ATinyOrMissingScaleIsHeldAtItsFloor)
{
    // Zero, negative and NaN scales all act as 0.0001, since 16 / 0.0001 = 160000. NaN compares
    // false with every number, so a clamp must be written to catch it.
    EXPECT_EQ(ai::minimum_logical_text_size(16, 0.0), 160000u);
    EXPECT_EQ(ai::minimum_logical_text_size(16, -2.0), 160000u);
    EXPECT_EQ(ai::minimum_logical_text_size(16, std::numeric_limits<double>::quiet_NaN()), 160000u);
    // The quotient is not nudged before its ceiling: 16 / (16 / 15) is exactly 15.
    EXPECT_EQ(ai::minimum_logical_text_size(16, 1.0666666666666667), 15u);
    EXPECT_EQ(ai::minimum_logical_text_size(16, 1.5), 11u);
}

} // namespace
