#include "project/test_stop_point.h"

#if defined(KESTROVAN_TEST_HOOKS)
#include <atomic>
#include <csignal>
#include <cstdlib>
#endif

namespace project {

void test_stop_point()
{
#if defined(KESTROVAN_TEST_HOOKS)
    static const long stop_at = [] {
        const char* text = std::getenv("KESTROVAN_TEST_STOP_BEFORE_CHANGE");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    // Some changes happen on worker threads (a pull writes files on several).
    static std::atomic<long> changes {0};
    if (changes.fetch_add(1) + 1 == stop_at) std::raise(SIGSTOP);
#endif
}

} // namespace project
