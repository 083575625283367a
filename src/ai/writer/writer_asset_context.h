#pragma once

// The assets a writer message offers: handle, path and MIME type of each available asset, narrowed
// to the mentioned ones when the request mentions any. Pure; thread-safe.

#include "platform/json/value.h"

namespace ai {

// One {"handle", "path", "mimeType"} per kept element of `available_assets` (an array; anything
// else counts as empty), in order, a missing member written as null. With no mentioned path (see
// `mentioned_asset_path_list`) every element is kept; otherwise only those whose string "path"
// equals a mentioned path exactly, so mentioned paths that match nothing give an empty list.
json::Array compact_writer_asset_context(
    const json::Value& available_assets, const json::Value& mentioned_paths);

} // namespace ai
