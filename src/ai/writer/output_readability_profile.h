#pragma once

// How large essential text must be, how many secondary labels a shot may carry and how much detail
// it shows, for the output size a project renders at. Pure; thread-safe.

#include "platform/json/value.h"

#include <cstdint>

namespace ai {

// {"id", "minimumEssentialTextPx", "minimumEssentialLogicalTextSize", "maximumSecondaryLabels",
// "allowMicrocopy", "detail", "rule"} for an output of width x height pixels.
json::Value scene_output_readability_profile(uint32_t width, uint32_t height);

// The logical font size that renders at least `minimum_px` output pixels at `pixel_scale`; a scale
// below 0.0001 counts as 0.0001 (the viewport reports at least that in practice).
uint32_t minimum_logical_text_size(uint32_t minimum_px, double pixel_scale);

} // namespace ai
