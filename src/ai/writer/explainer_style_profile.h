#pragma once

// The shared fallback style of structured runs: fills only the presentation concerns that the
// user, the active skills, brand sources and references leave open. The same object every call.

#include "platform/json/value.h"

namespace ai {

// {"id", "precedence", "audience", "density", "energy", "positive", "avoid"}, built afresh.
json::Value professional_explainer_style_profile();

} // namespace ai
