/*
 * Extracts usable paths from a loosely typed JSON value, dropping what does not fit rather than
 * failing: ["a.png", 3, " "] yields only "a.png".
 */
#include "ai/records/mentioned_asset_path_list.h"

#include "platform/text/text.h"

namespace ai {

std::vector<std::string> mentioned_asset_path_list(const json::Value& value)
{
    std::vector<std::string> paths;
    if (!value.is_array()) return paths;
    for (const auto& item : value.as_array()) {
        if (!item.is_string()) continue;
        const auto trimmed = text::trim(item.as_string());
        if (!trimmed.empty()) paths.emplace_back(trimmed);
    }
    return paths;
}

} // namespace ai
