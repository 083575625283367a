#pragma once

// Whether a driver process has stopped itself (a test build's stop point raises SIGSTOP before a
// chosen change), read from /proc, so a crash test kills it exactly there instead of at a guess.

#include "support/eventually.h"

#include <fstream>
#include <optional>
#include <string>
#include <sys/types.h>

namespace test_support {

// The process state letter from /proc ('T' when stopped); nothing once it is gone.
inline std::optional<char> process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// True once process `pid` is stopped; false when it did not stop in time.
inline bool stopped(pid_t pid)
{
    return eventually([&] { return process_state(pid) == 'T'; });
}

} // namespace test_support
