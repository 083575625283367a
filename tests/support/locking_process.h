#pragma once

// Other processes at a project's advisory locks, as other windows' editors stand at them: a forked
// child that takes the lock of a file or folder and holds it until it is let go, and a child that
// only tries to take it at once. The children make system calls only, so forking a test process
// that runs other threads is safe.

#include "support/child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace test_support {

// Whether a process of its own could take the advisory lock of `path` right now; it lets go at
// once. False when `path` cannot be opened.
inline bool another_process_could_lock(const std::filesystem::path& path)
{
    return run_in_child([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::string("missing");
        return std::string(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "free" : "taken");
    }) == "free";
}

// A child process that waits for the advisory lock of `path` and holds it until let go.
class LockingProcess {
public:
    explicit LockingProcess(const std::filesystem::path& path)
    {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            while (fd >= 0 && ::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
            (void)::write(ready[1], fd >= 0 ? "1" : "0", 1);
            // Holds the lock until the parent closes its end (or dies).
            char byte = 0;
            while (::read(go[0], &byte, 1) < 0 && errno == EINTR) { }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        m_ready = ready[0];
        m_go = go[1];
    }
    LockingProcess(const LockingProcess&) = delete;
    LockingProcess& operator=(const LockingProcess&) = delete;
    ~LockingProcess()
    {
        let_go();
        if (m_ready >= 0) ::close(m_ready);
    }

    pid_t pid() const { return m_pid; }

    // True once the child holds the lock; false when it could not open the path or never got the
    // lock within the hang guard's limit.
    bool holds()
    {
        if (m_held) return true;
        if (m_ready < 0) return false;
        pollfd ready {m_ready, POLLIN, 0};
        if (::poll(&ready, 1, 120'000) != 1) return false;
        char byte = 0;
        m_held = ::read(m_ready, &byte, 1) == 1 && byte == '1';
        return m_held;
    }

    // Ends the child, which lets go of the lock with its last descriptor. A child not yet seen
    // holding the lock may still wait for it, deaf to the closed pipe, so it is killed: the wait for
    // it to end must not outlast a lock that nobody lets go.
    void let_go()
    {
        if (m_go >= 0) ::close(std::exchange(m_go, -1));
        if (m_pid > 0) {
            if (!m_held) ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(std::exchange(m_pid, -1), &status, 0);
        }
    }

private:
    pid_t m_pid = -1;
    int m_ready = -1;
    int m_go = -1;
    bool m_held = false;
};

} // namespace test_support
