#pragma once

// A model list reply read in one pass with the forward-only scanner: each model is built as its
// object is read, from the few members the provider's rules use, and everything else is only
// checked as JSON without being kept. A hosted provider's list runs to thousands of models with a
// dozen members each, and the general reader's table of values, read and then searched member by
// member, cost several times the download.

#include "ai/providers/provider_state.h"
#include "platform/result.h"

#include <string_view>

namespace ai {

// The models of a successful list reply, in the provider's order, under the same rules as
// `parse_models` reading the text with `json::FlatDocument`; what the scanner is not sure of (a deep
// nesting, a fraction where a length is read, an escaped key) is read with that reader instead,
// under its limit (`read_general_model_list`). Fails with that reader's text when the text is not
// valid JSON or holds more values than `max_model_list_values`. Reading stops one model past
// `max_model_list_models`, which is then all a list of more models returns.
Result<AiModelList> read_model_list(AiProvider provider, std::string_view text);

} // namespace ai
