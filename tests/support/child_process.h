#pragma once

// Work that must not touch the test process (resource limits, a dropped user) runs in a forked
// child; the child's text comes back through a pipe once it has exited.

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// Runs `work` in a forked child and returns the text the child produced.
inline std::string run_in_child(const std::function<std::string()>& work)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const std::string text = work();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = ::write(pipe_ends[1], text.data() + done, text.size() - done);
            if (written <= 0) break;
            done += static_cast<size_t>(written);
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(count));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return text;
}

// Root ignores permission bits; inside a child, this drops to the unprivileged "nobody" user so
// that a read-only folder is read-only. False when that is not possible.
inline bool drop_to_unprivileged_user()
{
    if (::geteuid() != 0) return true;
    return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

} // namespace test_support
