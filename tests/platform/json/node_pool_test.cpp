// The blocks behind strings, arrays and objects: values cross threads (built by a worker, dropped
// on the main thread), threads come and go, and none of that may corrupt a value or make the pool
// grow without bound.

#include "platform/json/node_pool.h"
#include "platform/json/value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using json::Array;
using json::NodePool;
using json::Object;
using json::Value;

namespace {

constexpr size_t slab_bytes = 64 * 1024;

// About 3000 blocks: strings short and long, nested arrays and objects.
Value document(int seed)
{
    Array items;
    for (int i = 0; i < 500; ++i)
        items.push_back(Object {
            {"id", fmt::format("item-{}-{}", seed, i)},
            {"note", std::string(40 + i % 7, static_cast<char>('a' + i % 26))},
            {"tags", Array {"x", fmt::format("tag-{}", i % 9)}},
        });
    return Object {{"seed", seed}, {"items", std::move(items)}};
}

TEST(NodePool, ValuesBuiltOnAWorkerAndDroppedOnAnotherThreadAreReusedRatherThanGrowingThePool)
{
    size_t after_first_round = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<Value> built;
        std::thread worker([&] {
            for (int i = 0; i < 4; ++i)
                built.push_back(document(round * 4 + i));
        });
        worker.join();
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(built[static_cast<size_t>(i)], document(round * 4 + i)) << "round " << round;
        built.clear();
        if (round == 0) after_first_round = NodePool::reserved_bytes();
    }
    EXPECT_GT(after_first_round, 0u);
    EXPECT_LE(NodePool::reserved_bytes(), after_first_round + 4 * slab_bytes);
}

TEST(NodePool, AProducerThatNeverFreesKeepsTakingTheBlocksItsConsumerFrees)
{
    // One long-lived thread builds, the main thread drops: the blocks must flow back through the
    // shared depot, or the producer would take fresh slabs for every document.
    std::vector<Value> handed;
    size_t after_warm_up = 0;
    for (int round = 0; round < 60; ++round) {
        std::thread producer([&] { handed.push_back(document(round)); });
        producer.join();
        handed.clear();
        if (round == 2) after_warm_up = NodePool::reserved_bytes();
    }
    EXPECT_LE(NodePool::reserved_bytes(), after_warm_up + 4 * slab_bytes);
}

TEST(NodePool, BlocksHeldByAThreadThatEndsGoBackToThePool)
{
    size_t after_first_thread = 0;
    for (int i = 0; i < 64; ++i) {
        std::thread([i] {
            Value kept = document(i);
            Value copy = kept;
            EXPECT_EQ(copy, kept);
        }).join();
        if (i == 0) after_first_thread = NodePool::reserved_bytes();
    }
    // Each thread leaves up to two batches and the rest of its slab behind when it ends; without
    // the hand-over that would be a slab a thread.
    EXPECT_LE(NodePool::reserved_bytes(), after_first_thread + 4 * slab_bytes);
}

TEST(NodePool, AValueOutlivesTheThreadThatBuiltItWhileOtherThreadsReuseFreedBlocks)
{
    Value survivor;
    std::thread([&] { survivor = document(7); }).join();
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t)
        churn.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                Value scratch = document(100 + t);
                scratch.as_object().set("seed", i);
            }
        });
    for (auto& thread : churn)
        thread.join();
    EXPECT_EQ(survivor, document(7));
    Value copy = survivor;
    survivor = Value();
    EXPECT_EQ(copy, document(7));
}

TEST(NodePool, ValuesDroppedDuringStaticDestructionStillFindThePool)
{
    // Destroyed after this thread's cache has been handed back at exit.
    static Value kept_until_exit = document(3);
    EXPECT_EQ(kept_until_exit, document(3));
}

struct EmptyCase {
    const char* name;
    Value value;
};

TEST(NodePool, EmptyStringsArraysAndObjectsReadEmptyAndGrowOnTheirFirstChange)
{
    const EmptyCase cases[] = {
        {"string", Value("")},
        {"string from std::string", Value(std::string())},
        {"array", Value(Array {})},
        {"object", Value(Object {})},
    };
    for (const auto& [name, empty] : cases) {
        SCOPED_TRACE(name);
        Value changed = empty;
        const Value before = changed;
        if (changed.is_string()) {
            EXPECT_TRUE(changed.as_string().empty());
            changed.as_string() += "grown";
            EXPECT_EQ(changed, Value("grown"));
        } else if (changed.is_array()) {
            EXPECT_TRUE(std::as_const(changed).as_array().empty());
            changed.as_array().push_back(1);
            EXPECT_EQ(changed, Value(Array {1}));
        } else {
            EXPECT_TRUE(std::as_const(changed).as_object().empty());
            changed.as_object().set("a", 1);
            EXPECT_EQ(changed, Value(Object {{"a", 1}}));
        }
        EXPECT_EQ(before, empty) << "a copy taken before the change stays empty";
        EXPECT_NE(before, changed);
    }
}

} // namespace
