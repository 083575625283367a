#include "project/test_stop_point.h"

#if defined(KESTROVAN_TEST_HOOKS)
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
    static long changes = 0;
    if (++changes == stop_at) std::raise(SIGSTOP);
#endif
}

} // namespace project
