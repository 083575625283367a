#pragma once

// The browser's side of the sign-in callback: one connection to the loopback listener that sends
// what a test gives it and reads everything written back until the listener's side closes.

#include "platform/web_url.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

class BrowserConnection {
public:
    explicit BrowserConnection(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The port of a callback URL such as "http://127.0.0.1:40123/callback".
    static uint16_t port_of(std::string_view callback_url)
    {
        auto url = web_url::parse(callback_url);
        return url && url->port ? *url->port : 0;
    }
    ~BrowserConnection() { ::close(m_fd); }
    BrowserConnection(const BrowserConnection&) = delete;
    BrowserConnection& operator=(const BrowserConnection&) = delete;

    bool connected() const { return m_connected; }
    void send(std::string_view bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Sends nothing more: the listener's read then sees the end of the request.
    void finish_sending() { ::shutdown(m_fd, SHUT_WR); }
    // Everything written back until the other side closes (or resets); nothing after the hang guard.
    std::optional<std::string> reply()
    {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pollfd p {m_fd, POLLIN, 0};
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return bytes;
            bytes.append(buffer, size_t(n));
        }
        return std::nullopt;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

} // namespace test_support
