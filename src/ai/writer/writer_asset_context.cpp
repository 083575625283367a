/*
 * Reduces the asset list to the three members a writer needs, filtering by mentioned path through
 * a hash set so that each asset costs one lookup.
 */
#include "ai/writer/writer_asset_context.h"

#include "ai/records/mentioned_asset_path_list.h"

#include <string>
#include <unordered_set>

namespace ai {

namespace {

// Returns a copy, with null for a missing key, so every entry has the same three keys.
json::Value member_or_null(const json::Value& asset, std::string_view key)
{
    const auto* member = asset.find(key);
    return member ? *member : json::Value();
}

} // namespace

json::Array compact_writer_asset_context(
    const json::Value& available_assets, const json::Value& mentioned_paths)
{
    json::Array entries;
    if (!available_assets.is_array()) return entries;
    const auto paths = mentioned_asset_path_list(mentioned_paths);
    const std::unordered_set<std::string> mentioned(paths.begin(), paths.end());
    for (const auto& asset : available_assets.as_array()) {
        // Once a filter applies, an asset whose path is missing or not a string is dropped;
        // without one it stays, with its path as found or null.
        if (!mentioned.empty()) {
            const auto* path = asset.find("path");
            if (!path || !path->is_string() || !mentioned.contains(path->as_string())) continue;
        }
        entries.push_back(json::Object {
            {"handle", member_or_null(asset, "handle")},
            {"path", member_or_null(asset, "path")},
            {"mimeType", member_or_null(asset, "mimeType")},
        });
    }
    return entries;
}

} // namespace ai
