#pragma once

// A loopback peer that never answers: it accepts every connection and keeps it open, reading
// nothing back, until the test lets go, when it closes them all. Unlike a server with a thread per
// request, it holds any number of requests at once, so a test can keep more of them waiting than a
// pool has threads.

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

class HoldingServer {
public:
    HoldingServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_listener, 128);
        m_thread = std::thread([this] { run(); });
    }
    HoldingServer(const HoldingServer&) = delete;
    HoldingServer& operator=(const HoldingServer&) = delete;
    ~HoldingServer()
    {
        release();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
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
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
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

    int m_listener = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_accepted = 0;
    std::vector<int> m_held;
    bool m_released = false;
    std::thread m_thread;
};

} // namespace test_support
