#pragma once

// Test builds can freeze the process just before its Nth change of a project folder (counted from
// the start of the process), so that crash tests kill it between two writes rather than at a guess.
// Only the sources that the build marks with KESTROVAN_TEST_HOOKS include it.

#if defined(KESTROVAN_TEST_HOOKS)
#include <csignal>
#include <cstdlib>
#endif

namespace project {

inline void test_stop_point()
{
#if defined(KESTROVAN_TEST_HOOKS)
    static const long stop_at = [] {
        const char* text = std::getenv("KESTROVAN_TEST_STOP_BEFORE_CHANGE");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    static long changes = 0;
    if (++changes == stop_at) std::raise(SIGSTOP);
#endif
}

} // namespace project
