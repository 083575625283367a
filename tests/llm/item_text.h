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
