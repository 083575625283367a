// A whole body read into memory is sized by the length the peer declares. That length is only the
// peer's word: a huge one must not be taken as an allocation, and a short body under it is still a
// failure with a text, never a crash or a truncated success.

#include "platform/http/client.h"
#include "support/raw_server.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct DeclaredCase {
    const char* name;
    std::string content_length;
    std::string body;
    bool whole;
};

TEST(HttpDeclaredLength, ABodyIsReadWholeOrRefusedWhateverLengthThePeerDeclares)
{
    const DeclaredCase cases[] = {
        {"exact", "5", "hello", true},
        {"empty", "0", "", true},
        {"a terabyte declared, five bytes sent", "1099511627776", "hello", false},
        {"the largest length curl takes, five bytes sent", "9223372036854775807", "hello", false},
        {"more declared than sent", "64", "hello", false},
    };
    for (const DeclaredCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + c.content_length + "\r\nConnection: close\r\n\r\n" + c.body;
        // The reply follows the whole request head, so it does not race the request.
        test_support::RawServer server(
            [&](int fd, const std::string&) { test_support::RawServer::send_all(fd, reply); });
        auto client = http::Client::create();
        ASSERT_TRUE(client) << client.error();
        http::Request request;
        request.url = server.origin() + "/list";
        auto pending = client->open(std::move(request));
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_EQ(pending->status(), 200);
        auto body = pending->read_all();
        if (c.whole) {
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(*body, c.body);
        } else {
            ASSERT_FALSE(body) << "a short body was taken as whole";
            EXPECT_FALSE(body.error().empty());
        }
    }
}

} // namespace
