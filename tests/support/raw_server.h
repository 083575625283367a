#pragma once

// A loopback listener that speaks HTTP by hand, for what a ready-made server hides: the request's
// header lines in the order they arrived, a reply cut off mid-body, a connection dropped without a
// reply, and the moment a client closes its connection.

#include "platform/loopback_listener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

class RawServer {
public:
    // `serve` gets the connection and the request head (up to the blank line); it answers by
    // writing to the socket. The connection is closed after it returns.
    using Serve = std::function<void(int fd, const std::string& head)>;

    explicit RawServer(Serve serve)
        : m_serve(std::move(serve))
        , m_listener(net::LoopbackListener::open().value())
        , m_port(m_listener.port().value())
    {
        m_thread = std::thread([this] { run(); });
    }
    ~RawServer()
    {
        m_stopping = true;
        ::shutdown(m_listener.fd(), SHUT_RDWR);
        m_thread.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    struct Arrival {
        std::chrono::steady_clock::time_point at;
        std::string head;
    };
    std::vector<Arrival> arrivals()
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }
    // Waits until `count` requests have arrived; false after the hang guard.
    bool wait_for_requests(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_arrivals.size() >= count; });
    }

    // Helpers for `serve`.
    // A whole JSON reply that closes the connection after its body.
    static std::string json_reply(int status, std::string_view reason, std::string_view body)
    {
        return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason)
            + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + std::string(body);
    }
    static void send_all(int fd, const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += size_t(n);
        }
    }
    // Blocks until the client closes the connection (true) or the hang guard passes (false).
    static bool wait_for_close(int fd)
    {
        pollfd p {fd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&p, 1, 1000) > 0) {
                char byte;
                if (::recv(fd, &byte, 1, 0) <= 0) return true;
            }
        }
        return false;
    }

private:
    void run()
    {
        while (!m_stopping) {
            const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, size_t(n));
            }
            {
                std::lock_guard lock(m_mutex);
                m_arrivals.push_back({std::chrono::steady_clock::now(), head});
            }
            m_changed.notify_all();
            m_serve(fd, head);
            ::close(fd);
        }
    }

    Serve m_serve;
    net::LoopbackListener m_listener;
    int m_port = 0;
    std::atomic<bool> m_stopping {false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Arrival> m_arrivals;
    std::thread m_thread;
};

} // namespace test_support
