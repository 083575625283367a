// The queue between the realtime client's thread and the subscription task: a burst taken in
// batches keeps its order, and the end comes after everything queued before it.

#include "cloud/realtime/realtime_client.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using Kind = cloud::RealtimeItem::Kind;
constexpr auto hang_guard = std::chrono::seconds(30);

cloud::RealtimeItem numbered(size_t n)
{
    return cloud::RealtimeItem::of_value(json::Value(static_cast<unsigned long long>(n)));
}

} // namespace

TEST(RealtimeItems, ABurstFromAnotherThreadArrivesWholeAndInOrderThenTheEnd)
{
    constexpr size_t burst = 20'000;
    cloud::RealtimeItems items;
    std::thread producer([&] {
        for (size_t n = 0; n < burst; ++n)
            items.push(numbered(n));
        items.end();
    });
    std::vector<unsigned long long> taken;
    for (;;) {
        const auto item = items.next(hang_guard);
        ASSERT_NE(item.kind, Kind::TimedOut);
        if (item.kind == Kind::End) break;
        ASSERT_EQ(item.kind, Kind::Value);
        taken.push_back(item.value.as_unsigned());
    }
    producer.join();
    ASSERT_EQ(taken.size(), burst);
    for (size_t n = 0; n < burst; ++n)
        ASSERT_EQ(taken[n], n) << "item " << n;
    EXPECT_EQ(items.next(hang_guard).kind, Kind::End);
}

TEST(RealtimeItems, ItemsPushedAfterABatchWasTakenComeAfterItAndNothingAfterTheEnd)
{
    cloud::RealtimeItems items;
    items.push(numbered(0));
    items.push(numbered(1));
    EXPECT_EQ(items.next(hang_guard).value.as_unsigned(), 0u);
    // The rest of the first batch is still the consumer's when more arrive.
    items.push(numbered(2));
    items.end();
    items.push(numbered(3));
    EXPECT_EQ(items.next(hang_guard).value.as_unsigned(), 1u);
    EXPECT_EQ(items.next(hang_guard).value.as_unsigned(), 2u);
    EXPECT_EQ(items.next(hang_guard).kind, Kind::End);
    EXPECT_EQ(items.next(hang_guard).kind, Kind::End);
}

TEST(RealtimeItems, AWaitWithNothingQueuedTimesOutAndAPushWakesAWaitingConsumer)
{
    cloud::RealtimeItems items;
    EXPECT_EQ(items.next(std::chrono::milliseconds(1)).kind, Kind::TimedOut);
    cloud::RealtimeItem got;
    std::thread consumer([&] { got = items.next(hang_guard); });
    items.push(numbered(7));
    consumer.join();
    EXPECT_EQ(got.kind, Kind::Value);
    EXPECT_EQ(got.value.as_unsigned(), 7u);
}

TEST(RealtimeItems, ValuesQueuedAsTheirEncodingAreTakenDecodedAndInOrder)
{
    cloud::RealtimeItems items;
    std::vector<cloud::RealtimeItem> batch;
    batch.push_back(cloud::RealtimeItem::of_encoded(R"({"n":{"$integer":"6AMAAAAAAAA="},"s":"x"})"));
    batch.push_back(numbered(5));
    batch.push_back(cloud::RealtimeItem::of_encoded(R"([{"$float":"AAAAAAAA+D8="},null])"));
    // A reserved key the decoder does not know: a value no reader of values accepts.
    batch.push_back(cloud::RealtimeItem::of_encoded(R"({"$set":[]})"));
    batch.push_back(cloud::RealtimeItem::of_error("Server error"));
    items.push_all(batch);
    EXPECT_TRUE(batch.empty());
    const std::vector<std::string> wanted
        = {R"({"n":1000,"s":"x"})", "5", "[1.5,null]", R"({"$invalid":true})", "null"};
    for (const std::string& value : wanted) {
        const auto item = items.next(hang_guard);
        EXPECT_TRUE(item.encoded.empty()) << value;
        EXPECT_EQ(json::to_compact(item.value), value);
    }
}
