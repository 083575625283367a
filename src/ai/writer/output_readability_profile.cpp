/*
 * Maps an output size to limits on text size, secondary labels and detail. The size picks one of
 * three fixed tiers, and the tier's pixel minimum is then divided by the viewport's pixelScale to
 * give a font size in logical units.
 */
#include "ai/writer/output_readability_profile.h"

#include "ai/discovery/agent_prompt_context.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace ai {

namespace {

// As the output gets smaller, the pixel minimum rises from 16 to 18 while the permitted secondary
// labels fall from 3 to 1.
struct ReadabilityTier {
    std::string_view id;
    uint32_t minimum_px;
    uint32_t secondary_labels;
    std::string_view detail;
};

constexpr ReadabilityTier full_detail {"full-detail-1080p", 16, 3, "full"};
constexpr ReadabilityTier reduced {"reduced-720p", 17, 2, "reduced"};
constexpr ReadabilityTier compact {"compact-360p", 18, 1, "simplified"};

constexpr std::string_view readability_rule = "Measure physical text as logical font size multiplied by "
                                              "pixelScale. Remove copy before shrinking essential text "
                                              "below this profile.";

// Both sides must reach a bound that lies one above 1280 x 720 and 640 x 360.
const ReadabilityTier& tier_for(uint32_t width, uint32_t height)
{
    // The smaller side can decide alone: 1920 x 720 is reduced because of its height, and 1280 x
    // 720 itself is still reduced. The compact test must come first, since those sizes would also
    // pass the next one.
    if (width < 641 || height < 361) return compact;
    if (width < 1281 || height < 721) return reduced;
    return full_detail;
}

double viewport_pixel_scale(uint32_t width, uint32_t height)
{
    const auto viewport = scene_viewport_context(width, height);
    const auto* scale = viewport.find("pixelScale");
    // With a missing or non-numeric scale, logical and output pixels count as equal.
    if (!scale || !scale->is_number()) return 1.0;
    return scale->to_double();
}

} // namespace

uint32_t minimum_logical_text_size(uint32_t minimum_px, double pixel_scale)
{
    // NaN fails every comparison, so it falls to the floor too.
    const double scale = pixel_scale >= 0.0001 ? pixel_scale : 0.0001;
    // Rounding up keeps the minimum: 17 px at scale 0.75 is 22.67, so 23, which renders at 17.25
    // px; 22 would give only 16.5.
    return static_cast<uint32_t>(std::ceil(static_cast<double>(minimum_px) / scale));
}

json::Value scene_output_readability_profile(uint32_t width, uint32_t height)
{
    const auto& tier = tier_for(width, height);
    return json::Object {
        {"id", tier.id},
        {"minimumEssentialTextPx", tier.minimum_px},
        {"minimumEssentialLogicalTextSize",
            minimum_logical_text_size(tier.minimum_px, viewport_pixel_scale(width, height))},
        {"maximumSecondaryLabels", tier.secondary_labels},
        {"allowMicrocopy", false},
        {"detail", tier.detail},
        {"rule", readability_rule},
    };
}

} // namespace ai
