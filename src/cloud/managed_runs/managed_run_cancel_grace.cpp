#include "cloud/managed_runs/managed_agent_run.h"

#if defined(KESTROVAN_TEST_HOOKS)
#include <atomic>
#endif

namespace cloud {

#if defined(KESTROVAN_TEST_HOOKS)

namespace {

// Zero: the constant.
std::atomic<std::chrono::milliseconds::rep> shortened {0};

} // namespace

std::chrono::milliseconds managed_run_cancel_grace_now()
{
    const auto grace = shortened.load();
    return grace > 0 ? std::chrono::milliseconds(grace) : managed_run_cancel_grace;
}

bool shorten_managed_run_cancel_grace(std::chrono::milliseconds grace)
{
    shortened = grace.count();
    return true;
}

#else

std::chrono::milliseconds managed_run_cancel_grace_now()
{
    return managed_run_cancel_grace;
}

bool shorten_managed_run_cancel_grace(std::chrono::milliseconds)
{
    return false;
}

#endif

} // namespace cloud
