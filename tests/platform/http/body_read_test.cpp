// Reading a body that arrives faster than it is read: every way of reading gets all of it, in
// order, whether it came with the head or long after.

#include "client_helpers.h"
#include "platform/http/client.h"
#include "support/test_server.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Reader = std::function<Result<std::string>(http::PendingResponse&)>;

struct ReadingWay {
    const char* name;
    Reader read;
};

const std::vector<ReadingWay>& reading_ways()
{
    static const std::vector<ReadingWay> ways = {
        {"next_chunk",
            [](http::PendingResponse& pending) -> Result<std::string> {
                std::string body;
                for (;;) {
                    auto chunk = TRY(pending.next_chunk());
                    if (chunk.empty()) return body;
                    body += chunk;
                }
            }},
        {"read_all", [](http::PendingResponse& pending) { return pending.read_all(); }},
        {"read_into",
            [](http::PendingResponse& pending) -> Result<std::string> {
                std::string body;
                TRY(pending.read_into([&](std::string_view chunk) -> Result<void> {
                    body += chunk;
                    return {};
                }));
                return body;
            }},
        {"read_some",
            [](http::PendingResponse& pending) -> Result<std::string> {
                std::string body;
                for (;;) {
                    size_t pieces = 0;
                    const bool more = TRY(pending.read_some([&](std::string_view chunk) -> Result<void> {
                        ++pieces;
                        body += chunk;
                        return {};
                    }));
                    if (!more) return body;
                    if (pieces == 0) return fail("read_some went on without handing out a piece");
                }
            }},
    };
    return ways;
}

TEST(HttpBody, AFastLargeBodyArrivesWholeAndInOrderWhicheverWayItIsRead)
{
    const std::string expected = patterned_bytes(12 * 1024 * 1024);
    TestServer server;
    add_fast_route(server, "/fast", expected);
    server.routes().Get("/small", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("all of it", "text/plain");
    });
    server.start();
    auto client = test_http_client();

    for (const auto& way : reading_ways()) {
        SCOPED_TRACE(way.name);
        for (int round = 0; round < 2; ++round) {
            // Twice on one client: the second request reuses the connection the first left.
            auto pending = client.open({.url = server.url("/fast")});
            ASSERT_TRUE(pending) << pending.error();
            auto body = way.read(*pending);
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(body->size(), expected.size());
            EXPECT_TRUE(*body == expected);
        }
        auto small = client.open({.url = server.url("/small")});
        ASSERT_TRUE(small) << small.error();
        auto body = way.read(*small);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, "all of it");
    }
}

// Curl reads on while the connection has bytes; a read of one piece must leave the rest for the
// next read, or a reader that means to hand the body to another thread after its first bytes
// handles megabytes first.
TEST(HttpBody, ReadSomeHandsOutOnePieceEvenWhenMegabytesHaveArrived)
{
    const std::string expected = patterned_bytes(4 * 1024 * 1024);
    std::atomic<size_t> written = 0;
    TestServer server;
    server.routes().Get("/fast", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                constexpr size_t piece = 16 * 1024;
                for (size_t at = 0; at < expected.size(); at += piece) {
                    const size_t size = std::min(piece, expected.size() - at);
                    if (!sink.write(expected.data() + at, size)) return false;
                    written += size;
                }
                sink.done();
                return true;
            });
    });
    server.start();
    auto client = test_http_client();

    auto pending = client.open({.url = server.url("/fast")});
    ASSERT_TRUE(pending) << pending.error();
    // Waits (as a hang guard only) until several pieces wait in the connection: a quarter of a
    // megabyte, which the socket buffers hold without a read with their smallest defaults.
    constexpr size_t waiting = 256 * 1024;
    test_support::eventually([&] { return written >= waiting; }, std::chrono::seconds(30));
    ASSERT_GE(written, waiting);

    std::string body;
    for (;;) {
        size_t pieces = 0;
        auto more = pending->read_some([&](std::string_view chunk) -> Result<void> {
            ++pieces;
            body += chunk;
            return {};
        });
        ASSERT_TRUE(more) << more.error();
        if (!*more) break;
        ASSERT_EQ(pieces, 1u) << "after " << body.size() << " bytes";
    }
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
}

TEST(HttpBody, ASinkErrorInReadSomeEndsTheTransferWithTheSinksText)
{
    TestServer server;
    server.routes().Get("/data", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(300000, 'x'), "application/octet-stream");
    });
    server.start();
    auto client = test_http_client();

    auto pending = client.open({.url = server.url("/data")});
    ASSERT_TRUE(pending) << pending.error();
    auto outcome = pending->read_some(
        [](std::string_view) -> Result<void> { return fail("the event could not be read"); });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the event could not be read");
    auto again = pending->read_some([](std::string_view) -> Result<void> { return {}; });
    EXPECT_FALSE(again);

    auto next = client.open({.url = server.url("/data")});
    ASSERT_TRUE(next) << next.error();
    auto body = next->read_all();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, std::string(300000, 'x'));
}

} // namespace
