#include "platform/write_watch.h"

#if defined(KESTROVAN_TEST_HOOKS)
#include <mutex>
#endif

namespace files {

#if defined(KESTROVAN_TEST_HOOKS)

namespace {

// Files are written from the pools' threads and the journal writer at once.
std::mutex watch_mutex;
WriteWatcher current_watcher;

} // namespace

bool watch_writes(WriteWatcher watcher)
{
    std::lock_guard lock(watch_mutex);
    current_watcher = std::move(watcher);
    return true;
}

void note_write(WriteStep step, const std::filesystem::path& target)
{
    std::lock_guard lock(watch_mutex);
    if (current_watcher) current_watcher(step, target);
}

#else

bool watch_writes(WriteWatcher)
{
    return false;
}

void note_write(WriteStep, const std::filesystem::path&) { }

#endif

} // namespace files
