// The queue a turn's items wait in hands them out oldest first, whatever mix of adding and taking
// came before, and keeps only the items not yet taken.

#include "llm/completion.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string text_of(const llm::StreamItem& item)
{
    return std::get<llm::TextDelta>(item).text;
}

std::vector<std::string> remaining(const llm::ItemQueue& queue)
{
    std::vector<std::string> texts;
    for (const auto& item : queue)
        texts.push_back(std::get<llm::TextDelta>(item).text);
    return texts;
}

// A piece long enough to live on the heap, so that a lost or doubled item shows under the
// sanitizers too.
std::string piece(int n)
{
    return "piece number " + std::to_string(n) + " of a reply long enough to need a heap block";
}

TEST(ItemQueue, HandsOutItemsInOrderAcrossAnyMixOfAddingAndTaking)
{
    struct Case {
        int add_first;
        int take;
        int add_then;
    };
    // Items wait in blocks of a few hundred: the larger cases fill, empty and reuse several.
    for (const Case c : {Case {0, 0, 3}, Case {5, 5, 5}, Case {8, 3, 20}, Case {16, 15, 40},
             Case {100, 99, 1}, Case {33, 17, 64}, Case {256, 256, 1}, Case {257, 1, 0}, Case {600, 300, 700},
             Case {1500, 1499, 2000}, Case {2000, 0, 0}}) {
        SCOPED_TRACE(testing::Message()
            << c.add_first << " added, " << c.take << " taken, " << c.add_then << " added");
        llm::ItemQueue queue;
        int next_added = 0;
        int next_taken = 0;
        for (int i = 0; i < c.add_first; ++i)
            queue.emplace_back(std::in_place_type<llm::TextDelta>, piece(next_added++));
        for (int i = 0; i < c.take; ++i) {
            ASSERT_FALSE(queue.empty());
            EXPECT_EQ(text_of(queue.front()), piece(next_taken++));
            queue.pop_front();
        }
        for (int i = 0; i < c.add_then; ++i)
            queue.push_back(llm::TextDelta {piece(next_added++)});
        EXPECT_EQ(queue.size(), static_cast<size_t>(next_added - next_taken));
        std::vector<std::string> expected;
        for (int n = next_taken; n < next_added; ++n)
            expected.push_back(piece(n));
        EXPECT_EQ(remaining(queue), expected);
        for (size_t at = 0; at < expected.size(); at += 97)
            EXPECT_EQ(text_of(queue[at]), expected[at]);
        if (!expected.empty()) EXPECT_EQ(text_of(queue.back()), expected.back());
        while (!queue.empty()) {
            EXPECT_EQ(text_of(queue.front()), piece(next_taken++));
            queue.pop_front();
        }
        EXPECT_EQ(next_taken, next_added);
    }
}

TEST(ItemQueue, ClearingDropsEveryItemAndTheQueueFillsAgainFromTheStart)
{
    llm::ItemQueue queue;
    for (int i = 0; i < 10; ++i)
        queue.push_back(llm::TextDelta {piece(i)});
    queue.pop_front();
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.begin(), queue.end());
    queue.push_back(llm::StreamError {"failed"});
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(std::get<llm::StreamError>(queue.front()).message, "failed");
    // Cleared with several blocks in use, it starts again from its first.
    for (int i = 0; i < 1000; ++i)
        queue.push_back(llm::TextDelta {piece(i)});
    queue.clear();
    queue.push_back(llm::TextDelta {piece(7)});
    EXPECT_EQ(remaining(queue), std::vector<std::string> {piece(7)});
}

} // namespace
