// The queue of items a model request has made: oldest first, and as good as new each time it
// runs empty, however it was filled and drained.

#include "item_text.h"
#include "llm/completion.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> drained(llm::ItemQueue& queue)
{
    std::vector<std::string> texts;
    while (!queue.empty()) {
        llm::StreamItem item = std::move(queue.front());
        queue.pop_front();
        texts.push_back(item_text(item));
    }
    return texts;
}

TEST(ItemQueue, HandsOutItemsInTheOrderTheyCameAcrossRefills)
{
    llm::ItemQueue queue;
    EXPECT_TRUE(queue.empty());
    for (int round = 0; round < 3; ++round) {
        queue.emplace_back(std::in_place_type<llm::TextDelta>, "a" + std::to_string(round));
        queue.push_back(llm::UsageItem {{1, 2, 3}});
        queue.emplace_back(std::in_place_type<llm::TextDelta>, std::string(100, 'x'));
        EXPECT_EQ(queue.size(), 3u);
        EXPECT_EQ(
            item_text(queue.back()), item_text(llm::StreamItem(llm::TextDelta {std::string(100, 'x')})));
        const auto texts = drained(queue);
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0], item_text(llm::StreamItem(llm::TextDelta {"a" + std::to_string(round)})));
        EXPECT_EQ(texts[1], item_text(llm::StreamItem(llm::UsageItem {{1, 2, 3}})));
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(queue.size(), 0u);
    }
}

TEST(ItemQueue, ItemsAddedWhileSomeAreTakenComeAfterTheRestAndIterationSeesOnlyTheUntaken)
{
    llm::ItemQueue queue;
    for (const char* text : {"1", "2", "3"})
        queue.emplace_back(std::in_place_type<llm::TextDelta>, text);
    queue.pop_front();
    queue.emplace_back(std::in_place_type<llm::TextDelta>, "4");
    std::vector<std::string> seen;
    for (const auto& item : queue)
        seen.push_back(std::get<llm::TextDelta>(item).text);
    EXPECT_EQ(seen, (std::vector<std::string> {"2", "3", "4"}));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.begin(), queue.end());
}

} // namespace
