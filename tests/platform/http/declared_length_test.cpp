// A whole body read into memory is sized by the length the peer declares. That length is only the
// peer's word: a huge one must not be taken as an allocation, and a short body under it is still a
// failure with a text, never a crash or a truncated success.

#include "platform/http/client.h"

#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A listening socket that answers one connection with a fixed head and body, then closes it.
class OneReplyServer {
public:
    explicit OneReplyServer(std::string reply)
        : m_reply(std::move(reply))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0
            || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "the test server could not listen";
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~OneReplyServer()
    {
        m_thread.join();
        ::close(m_listener);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/list"; }

private:
    void serve()
    {
        const int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0) return;
        // The whole request head first, so the reply does not race the request.
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<size_t>(got));
        }
        for (size_t sent = 0; sent < m_reply.size();) {
            const ssize_t put
                = ::send(connection, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) break;
            sent += static_cast<size_t>(put);
        }
        ::close(connection);
    }

    std::string m_reply;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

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
        OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + c.content_length + "\r\nConnection: close\r\n\r\n" + c.body);
        auto client = http::Client::create();
        ASSERT_TRUE(client) << client.error();
        http::Request request;
        request.url = server.url();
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
