#include "cloud/account/retry_wait_watch.h"

#if defined(KESTROVAN_TEST_HOOKS)
#include <mutex>
#endif

namespace cloud {

#if defined(KESTROVAN_TEST_HOOKS)

namespace {

// Waits are worked out on the transfer threads of several files at once.
std::mutex watch_mutex;
RetryWaitWatcher current_watcher;

} // namespace

bool watch_retry_waits(RetryWaitWatcher watcher)
{
    std::lock_guard lock(watch_mutex);
    current_watcher = std::move(watcher);
    return true;
}

void note_retry_wait(std::string_view retry_key, uint64_t attempt)
{
    std::lock_guard lock(watch_mutex);
    if (current_watcher) current_watcher(retry_key, attempt);
}

#else

bool watch_retry_waits(RetryWaitWatcher)
{
    return false;
}

void note_retry_wait(std::string_view, uint64_t) { }

#endif

} // namespace cloud
