// Reading a body that arrives faster than it is read: every way of reading gets all of it, in
// order, whether it came with the head or long after.

#include "client_helpers.h"
#include "platform/http/client.h"
#include "test_server.h"

#include <gtest/gtest.h>

namespace {

using Reader = std::function<Result<std::string>(http::PendingResponse&)>;

// One way to drain a response. The name labels failures through SCOPED_TRACE, and read must return
// the whole body or the first error.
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
                    // An empty chunk marks the end of the body, not a pause in it.
                    if (chunk.empty()) return body;
                    body += chunk;
                }
            }},
        {"read_all", [](http::PendingResponse& pending) { return pending.read_all(); }},
        {"read_into",
            [](http::PendingResponse& pending) -> Result<std::string> {
                std::string body;
                // The sink appends and reports success to keep the transfer going; TRY passes a
                // failed transfer on instead of returning a partial body.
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
                    // Counted anew for each call, since the check below asks whether this call
                    // made progress.
                    size_t pieces = 0;
                    // The result says whether to call again. Pieces handed out by the last call
                    // are already in body when it turns false, so none are lost.
                    const bool more = TRY(pending.read_some([&](std::string_view chunk) -> Result<void> {
                        ++pieces;
                        body += chunk;
                        return {};
                    }));
                    if (!more) return body;
                    // Without this, a reader that kept promising more and delivered nothing would
                    // hang the test in an endless loop.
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
    // One client serves all the ways, so bytes or state left behind by one transfer would disturb
    // the next.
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
            // Compared as a bool, so that a mismatch does not print two texts of 12 MiB.
            EXPECT_TRUE(*body == expected);
        }
        // The other extreme after two large bodies: nine bytes, which must also come out complete
        // and end the loop of each way.
        auto small = client.open({.url = server.url("/small")});
        ASSERT_TRUE(small) << small.error();
        auto body = way.read(*small);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, "all of it");
    }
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
    // The sink refuses the first piece it gets, and its own text must come back unchanged, not
    // wrapped in a transport error.
    auto outcome = pending->read_some(
        [](std::string_view) -> Result<void> { return fail("the event could not be read"); });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the event could not be read");
    // The failure is final for this response: a sink that would accept everything cannot pick up
    // the remaining bytes.
    auto again = pending->read_some([](std::string_view) -> Result<void> { return {}; });
    EXPECT_FALSE(again);

    // The client must outlive the broken transfer. A full, exact body here shows that nothing of
    // the abandoned one leaks into the next request.
    auto next = client.open({.url = server.url("/data")});
    ASSERT_TRUE(next) << next.error();
    auto body = next->read_all();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, std::string(300000, 'x'));
}

} // namespace
