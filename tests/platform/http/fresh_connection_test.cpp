#include "platform/http/client.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

// The server keeps connections open between requests, so a client port seen twice would mean a
// connection was reused.
TEST(HttpFreshConnection, FreshRequestsEachConnectAnewOnOneClientWhileOrdinaryOnesStillReuse)
{
    TestServer server;
    server.routes().Get("/port", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(std::to_string(request.remote_port), "text/plain");
    });
    server.start();
    auto client = http::Client::create().value();

    std::set<std::string> ports;
    for (int i = 0; i < 4; ++i) {
        auto response = client.send({.url = server.url("/port"), .fresh_connection = true});
        ASSERT_TRUE(response) << response.error();
        ASSERT_EQ(response->status, 200);
        ports.insert(response->body);
    }
    EXPECT_EQ(ports.size(), 4u);

    // A fresh request leaves nothing behind, and the client's ordinary requests keep reusing theirs.
    auto first = client.send({.url = server.url("/port")});
    auto second = client.send({.url = server.url("/port")});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, second->body);
    auto fresh = client.send({.url = server.url("/port"), .fresh_connection = true});
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE(fresh->body, first->body);
}
