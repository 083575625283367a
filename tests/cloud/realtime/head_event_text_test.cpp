// An event's text written directly is the compact text of its value, byte for byte.

#include "cloud/realtime/workspace_head_subscription.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

TEST(HeadEventText, TheDirectTextIsTheCompactTextOfTheEventsValue)
{
    using cloud::CloudWorkspaceHeadEvent;
    const std::string awkward = std::string("q\"b\\s/\x01\x1f\x7f\n\t\r\b\f é ✓ ") + '\0' + "end";
    const std::vector<CloudWorkspaceHeadEvent> events = {
        {"subscription-0001", "changed", "ws-linked", "rev-1", "hash-1", std::nullopt},
        {"subscription-0001", "missing", "ws-linked", std::nullopt, std::nullopt,
            "The linked Cloud workspace is no longer available."},
        {"subscription-0001", "error", "ws-linked", std::nullopt, std::nullopt, "reconnect"},
        {awkward, "changed", awkward, awkward, awkward, awkward},
        {"", "", "", std::string(), std::nullopt, std::string()},
        {"s", "changed", "w", std::nullopt, "hash-only", std::nullopt},
    };
    for (const auto& event : events)
        EXPECT_EQ(event.to_text(), json::to_compact(event.to_json())) << json::to_compact(event.to_json());
}
