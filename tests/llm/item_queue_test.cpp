// The queue a turn's items wait in hands them out oldest first, whatever mix of adding and taking
// came before, and keeps only the items not yet taken; a piece joins the piece of the same kind that
// waits last, and never one already taken.

#include "item_text.h"
#include "llm/completion.h"

#include <functional>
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
        if (!expected.empty()) {
            EXPECT_EQ(text_of(queue.back()), expected.back());
        }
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

TEST(ItemQueue, APieceJoinsTheWaitingPieceOfItsKindAndNothingElse)
{
    using Field = llm::ToolCallDelta::Field;
    // Each step adds a piece, or takes the oldest item ("take") as the reader does.
    using Step = std::function<void(llm::ItemQueue&, std::vector<std::string>&)>;
    const auto text = [](std::string piece) -> Step {
        return [piece](llm::ItemQueue& queue, auto&) { queue.add_text(piece); };
    };
    const auto reasoning = [](std::string piece) -> Step {
        return [piece](llm::ItemQueue& queue, auto&) { queue.add_reasoning(piece); };
    };
    const auto call = [](std::string id, Field field, std::string piece) -> Step {
        return [=](llm::ItemQueue& queue, auto&) { queue.add_call_piece(id, field, piece); };
    };
    const auto push = [](llm::StreamItem item) -> Step {
        return [item](llm::ItemQueue& queue, auto&) { queue.push_back(item); };
    };
    const Step take = [](llm::ItemQueue& queue, std::vector<std::string>& taken) {
        ASSERT_FALSE(queue.empty());
        taken.push_back(item_text(queue.front()));
        queue.pop_front();
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> items; // taken, then what is left, oldest first
    };
    const std::string long_piece = piece(1); // on the heap, so a lost or doubled join shows
    const Case cases[] = {
        {"texts", {text("Do"), text("ne"), text("!")}, {"text:Done!"}},
        {"a long text", {text(long_piece), text(long_piece)}, {"text:" + long_piece + long_piece}},
        {"after the last was taken", {text("Do"), take, text("ne")}, {"text:Do", "text:ne"}},
        {"taken in between, the rest joins", {text("a"), text("b"), take, text("c"), text("d")},
            {"text:ab", "text:cd"}},
        {"empty pieces make nothing", {text(""), reasoning(""), call("c1", Field::Arguments, "")}, {}},
        {"kinds in turn", {text("a"), reasoning("r"), text("b")}, {"text:a", "reasoning:r", "text:b"}},
        {"reasoning pieces", {reasoning("th"), reasoning("ink")}, {"reasoning:think"}},
        {"a reasoning block stays whole",
            {push(llm::ReasoningDelta {.text = "blk", .block = true}), reasoning("x")},
            {"reasoning-block:blk", "reasoning:x"}},
        {"one call's arguments",
            {call("c1", Field::Arguments, "{\"q\""), call("c1", Field::Arguments, ":1}")},
            {"call-args:c1:{\"q\":1}"}},
        {"one call's name and then its arguments",
            {call("c1", Field::Name, "ec"), call("c1", Field::Name, "ho"),
                call("c1", Field::Arguments, "{}")},
            {"call-name:c1:echo", "call-args:c1:{}"}},
        {"two calls' arguments in turn",
            {call("c1", Field::Arguments, "a"), call("c2", Field::Arguments, "b"),
                call("c1", Field::Arguments, "c")},
            {"call-args:c1:a", "call-args:c2:b", "call-args:c1:c"}},
        {"after another item", {text("a"), push(llm::UsageItem {}), text("b")},
            {"text:a", "usage:0/0/0", "text:b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        llm::ItemQueue queue;
        std::vector<std::string> items;
        for (const auto& step : c.steps)
            step(queue, items);
        for (const auto& item : queue)
            items.push_back(item_text(item));
        EXPECT_EQ(items, c.items);
    }
}

} // namespace
