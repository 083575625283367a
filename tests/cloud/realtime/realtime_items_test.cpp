// The queue between the realtime client's thread and the subscription task: a burst taken in
// batches keeps its order, and the end comes after everything queued before it.

#include "cloud/realtime/realtime_client.h"
#include "cloud/realtime/sync_protocol.h"
#include "platform/json/reader.h"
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

namespace {

// Values, spans and key ends alike, member by member.
void expect_same_tree(const json::Value& a, const json::Value& b, const std::string& where)
{
    ASSERT_EQ(json::to_compact(a), json::to_compact(b)) << where;
    ASSERT_EQ(a.span().begin, b.span().begin) << where;
    ASSERT_EQ(a.span().end, b.span().end) << where;
    if (a.is_array())
        for (size_t i = 0; i < a.as_array().size(); ++i)
            expect_same_tree(a.as_array()[i], b.as_array()[i], where + "[" + std::to_string(i) + "]");
    if (a.is_object())
        for (size_t i = 0; i < a.as_object().size(); ++i) {
            const json::Member& x = a.as_object()[i];
            const json::Member& y = b.as_object()[i];
            ASSERT_EQ(x.key, y.key) << where;
            ASSERT_EQ(x.key_end, y.key_end) << where << "." << x.key;
            expect_same_tree(x.value, y.value, where + "." + x.key);
        }
}

} // namespace

// Values of the usual form are built in place, others by the general reader: either way the
// consumer gets what the general reader and the decoder make of the text.
TEST(RealtimeItems, EncodedValuesDecodeAsTheGeneralReaderAndTheDecoderMakeThem)
{
    std::vector<std::string> texts = {
        R"({"workspaceId":"ws-1","headRevisionId":"rev-1","headSnapshotHash":"9f86d081884c7d659a2feaa0c55ad015"})",
        R"(["ws-1","rev-1","hash"])",
        R"({"a":[1,[2,[3,{}]],[]],"b":{"c":{"d":null}},"e":true,"f":false,"g":"","h":0})",
        R"({"n":{"$integer":"6AMAAAAAAAA="},"f":{"$float":"AAAAAAAA+D8="},"b":{"$bytes":"AAE="}})",
        R"({"a":1,"a":2})",
        R"({"a":1, "b":2})",
        R"( {"a":1})",
        R"({"a":-1,"b":1.5,"c":1e3,"d":-0})",
        R"({"a":18446744073709551615,"b":18446744073709551616,"c":1234567890123456789})",
        R"({"a":"tab\tquote\"slash\\unicode\u00e9"})",
        R"({"a":"é"})",
        R"({"$set":[]})",
        R"({"a":{"$x":1}})",
        "\"text\"",
        "7",
        "true",
        "[]",
        "{}",
    };
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += R"({"a":[)";
    deep += "1";
    for (int i = 0; i < 40; ++i)
        deep += "]}";
    texts.push_back(deep);
    for (const std::string& text : texts) {
        auto item = cloud::RealtimeItem::of_encoded(text);
        item.decode();
        auto read = json::parse(text);
        ASSERT_TRUE(read) << text;
        auto wanted = cloud::sync_protocol::decode_value(std::move(*read));
        expect_same_tree(item.value, wanted ? *wanted : json::Value(json::Object {{"$invalid", true}}), text);
    }
}

// What waits for the consumer stays within the queue's limit: a batch is taken up to the first item
// that does not fit, which is refused with everything after it, and each item handed out makes its
// room again.
TEST(RealtimeItems, ABatchPastTheLimitIsTakenUpToTheFirstItemThatDoesNotFitAndTakingMakesRoom)
{
    const auto value
        = [](char fill) { return cloud::RealtimeItem::of_encoded("\"" + std::string(1000, fill) + "\""); };
    const uint64_t weight = cloud::RealtimeItems::cost(value('a'));
    cloud::RealtimeItems items(2 * weight + weight / 2);
    std::vector<cloud::RealtimeItem> batch;
    for (char fill : {'a', 'b', 'c', 'd'})
        batch.push_back(value(fill));
    EXPECT_FALSE(items.push_all(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(items.waiting_bytes(), 2 * weight);

    EXPECT_EQ(items.next(hang_guard).value.as_string(), std::string(1000, 'a'));
    EXPECT_EQ(items.waiting_bytes(), weight);
    EXPECT_TRUE(items.push(value('e')));
    EXPECT_FALSE(items.push(value('f')));
    EXPECT_EQ(items.next(hang_guard).value.as_string(), std::string(1000, 'b'));
    EXPECT_EQ(items.next(hang_guard).value.as_string(), std::string(1000, 'e'));
    EXPECT_EQ(items.next(std::chrono::milliseconds(1)).kind, Kind::TimedOut);
    EXPECT_EQ(items.waiting_bytes(), 0u);
}
