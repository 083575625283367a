#include "cloud/account/request.h"
#include "platform/json/writer.h"
#include "support/raw_server.h"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using test_support::RawServer;

namespace {

// A reply that leaves the connection open for another request, as a keep-alive server would.
std::string keep_alive_reply(std::string_view body)
{
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
}

cloud::JsonCall get(std::string url)
{
    return {"GET", std::move(url), std::nullopt, crypto::SecretString("tok")};
}

} // namespace

// The server offers to keep every connection, and each connection is served once: a request sent
// on a kept connection would never be answered, so every call succeeding shows a new connection
// each time, and every served connection seeing its client hang up shows none was kept open.
TEST(CloudRequestConnections, EveryRequestHasAConnectionOfItsOwnThatTheClientClosesAfterTheReply)
{
    std::mutex mutex;
    std::vector<bool> closed_by_client;
    RawServer server([&](int fd, const std::string&) {
        RawServer::send_all(fd, keep_alive_reply("{}"));
        const bool closed = RawServer::wait_for_close(fd);
        std::lock_guard lock(mutex);
        closed_by_client.push_back(closed);
    });
    for (int i = 0; i < 4; ++i) {
        auto reply = cloud::send_json<json::Value>(get(server.origin() + "/desktop/v1/me"));
        ASSERT_TRUE(reply) << i << ": " << reply.error();
    }
    EXPECT_EQ(server.arrivals().size(), 4u);
    // The server takes the next connection only once the previous one has ended, so the fourth
    // reply means the first three connections have been judged.
    std::lock_guard lock(mutex);
    ASSERT_GE(closed_by_client.size(), 3u);
    EXPECT_EQ(std::vector<bool>(closed_by_client.begin(), closed_by_client.begin() + 3),
        (std::vector<bool> {true, true, true}));
}

// Requests from several threads at once each get their own connection and their own reply.
TEST(CloudRequestConnections, ConcurrentRequestsFromSeveralThreadsAllSucceed)
{
    RawServer server([](int fd, const std::string& head) {
        // Echoes the request's path so each caller can see it got its own reply.
        const size_t start = head.find(' ') + 1;
        const std::string path = head.substr(start, head.find(' ', start) - start);
        RawServer::send_all(fd, keep_alive_reply(json::quote_json(path)));
    });
    std::vector<std::future<Result<json::Value>>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            return cloud::send_json<json::Value>(
                get(server.origin() + "/desktop/v1/call-" + std::to_string(i)));
        }));
    }
    for (int i = 0; i < 6; ++i) {
        auto reply = calls[size_t(i)].get();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->as_string(), "/desktop/v1/call-" + std::to_string(i));
    }
}
