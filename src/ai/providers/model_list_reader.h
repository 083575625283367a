#pragma once

// A model list reply read in one pass: each model is built as its object is read, from the few
// members the provider's rules use, and everything else is only checked as JSON without being
// kept. A hosted provider's list runs to thousands of models with a dozen members each, and the
// general reader's table of values, read and then searched member by member, cost several times
// the download.

#include "ai/providers/provider_state.h"

#include <optional>
#include <string_view>

namespace ai {

// The models of a successful list reply, in the provider's order, under the same rules as
// `parse_models` reading the text with `json::FlatDocument`. Nothing when this pass declines the
// text: it is not valid JSON, or something in it (a deep nesting, a string whose decoded form
// grows) is left to the general reader, which then has the final word and the error texts.
std::optional<AiModelList> read_model_list(AiProvider provider, std::string_view text);

} // namespace ai
