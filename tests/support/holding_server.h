#pragma once

// A loopback peer that never answers: it accepts every connection and keeps it open, reading
// nothing back, until the test lets go, when it closes them all. Unlike a server with a thread per
// request, it holds any number of requests at once, so a test can keep more of them waiting than a
// pool has threads.

#include "platform/loopback_listener.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

class HoldingServer {
public:
    HoldingServer()
        : m_listener(net::LoopbackListener::open().value())
        , m_port(m_listener.port().value())
    {
        m_thread = std::thread([this] { run(); });
    }
    HoldingServer(const HoldingServer&) = delete;
    HoldingServer& operator=(const HoldingServer&) = delete;
    ~HoldingServer()
    {
        release();
        ::shutdown(m_listener.fd(), SHUT_RDWR);
        m_thread.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Waits until `count` connections are held; false after the hang guard.
    bool wait_for_connections(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_accepted >= count; });
    }
    // How many connections are held now (none after `release`).
    size_t held()
    {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    }
    // Closes every held connection, and every later one as it comes.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        for (int fd : m_held)
            ::close(fd);
        m_held.clear();
    }

private:
    void run()
    {
        while (true) {
            const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard lock(m_mutex);
                ++m_accepted;
                if (m_released)
                    ::close(fd);
                else
                    m_held.push_back(fd);
            }
            m_changed.notify_all();
        }
    }

    net::LoopbackListener m_listener;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_accepted = 0;
    std::vector<int> m_held;
    bool m_released = false;
    std::thread m_thread;
};

} // namespace test_support
