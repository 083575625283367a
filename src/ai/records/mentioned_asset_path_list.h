#pragma once

// The asset paths a request mentions, as the scene pipelines and the writer prompts read them from
// the run's "mentionedAssetPaths" value. Pure; thread-safe.

#include "platform/json/value.h"

#include <string>
#include <vector>

namespace ai {

// The string elements of an array, in order, each trimmed of Unicode white space, those then empty
// left out; other elements are skipped and repeats kept. Any value but an array gives none.
std::vector<std::string> mentioned_asset_path_list(const json::Value& value);

} // namespace ai
