#pragma once

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, run on its own thread for one test.
// Handlers that must hang (slow servers, streams that stall) wait on `held()`, which the test or
// the server's end releases, so no handler outlives its test.

#include "support/eventually.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// A port on 127.0.0.1 where nothing listens: bound once, then released.
inline int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class TestServer {
public:
    TestServer()
    {
        // As provider front ends do: on a kept connection the reply's head and body, written one
        // after the other, would otherwise wait for the client's delayed acknowledgement.
        m_server.set_tcp_nodelay(true);
        m_port = m_server.bind_to_any_port("127.0.0.1");
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer()
    {
        release();
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    // Routes are added before `start`.
    httplib::Server& routes() { return m_server; }
    // Returns once the server accepts connections, so that stopping it can never race its start.
    void start()
    {
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        test_support::eventually([this] { return m_server.is_running(); });
    }

    int port() const { return m_port; }
    std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    // Waits until released or `limit` has passed; true when released.
    bool held(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_mutex);
        return m_released_cv.wait_for(lock, limit, [&] { return m_released; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_released_cv.notify_all();
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released_cv;
    bool m_released = false;
};
