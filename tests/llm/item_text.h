#pragma once

// One line per stream item, so item sequences compare (and print) as plain text.

#include "llm/agent.h"
#include "platform/json/writer.h"

#include <fmt/format.h>
#include <string>
#include <vector>

inline std::string item_text(const llm::StreamItem& item)
{
    using namespace llm;
    return std::visit(
        [](const auto& it) -> std::string {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, TextDelta>)
                return "text:" + it.text;
            else if constexpr (std::is_same_v<T, ReasoningDelta>)
                return std::string(it.block ? "reasoning-block:" : "reasoning:") + it.text;
            else if constexpr (std::is_same_v<T, ToolCallDelta>)
                return fmt::format("call-{}:{}:{}", it.field == ToolCallDelta::Field::Name ? "name" : "args",
                    it.call_id, it.text);
            else if constexpr (std::is_same_v<T, ToolCallItem>)
                return fmt::format(
                    "call:{}:{}:{}", it.call.id, it.call.name, json::to_compact(it.call.arguments));
            else if constexpr (std::is_same_v<T, ToolResultItem>)
                return fmt::format("result{}:{}:{}:{}", it.result.is_error ? "-error" : "", it.result.call_id,
                    it.result.name, it.result.output);
            else if constexpr (std::is_same_v<T, UsageItem>)
                return fmt::format("usage:{}/{}/{}", it.usage.input, it.usage.output, it.usage.total);
            else if constexpr (std::is_same_v<T, FinalResponse>)
                return fmt::format(
                    "final:{}:{}/{}/{}", it.text, it.usage.input, it.usage.output, it.usage.total);
            else
                return "error:" + it.message;
        },
        item);
}

inline std::vector<std::string> drain(llm::CompletionStream& stream)
{
    std::vector<std::string> items;
    while (auto item = stream.next())
        items.push_back(item_text(*item));
    return items;
}

// The items with each run of pieces of one kind (text, reasoning, one call's name or its
// arguments) as one piece: a stream hands out what one read of its body brought as one piece, so
// where the pieces are cut depends on the reads.
inline std::vector<std::string> joined_pieces(const std::vector<std::string>& items)
{
    const auto kind = [](const std::string& item) -> std::string {
        for (const std::string_view prefix : {"text:", "reasoning:"})
            if (item.starts_with(prefix)) return std::string(prefix);
        if (item.starts_with("call-name:") || item.starts_with("call-args:"))
            return item.substr(0, item.find(':', 10) + 1);
        return {};
    };
    std::vector<std::string> joined;
    std::string last_kind;
    for (const auto& item : items) {
        std::string item_kind = kind(item);
        if (!item_kind.empty() && item_kind == last_kind)
            joined.back() += std::string_view(item).substr(item_kind.size());
        else
            joined.push_back(item);
        last_kind = std::move(item_kind);
    }
    return joined;
}
