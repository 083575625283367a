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
std::filesystem::path failing_folder;
int folder_failure = 0;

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

bool fail_folder_flushes(const std::filesystem::path& folder, int error)
{
    std::lock_guard lock(watch_mutex);
    failing_folder = folder.lexically_normal();
    folder_failure = folder.empty() ? 0 : error;
    return true;
}

int folder_flush_failure(const std::filesystem::path& folder)
{
    std::lock_guard lock(watch_mutex);
    if (folder_failure == 0 || folder.lexically_normal() != failing_folder) return 0;
    return folder_failure;
}

#else

bool watch_writes(WriteWatcher)
{
    return false;
}

void note_write(WriteStep, const std::filesystem::path&) { }

bool fail_folder_flushes(const std::filesystem::path&, int)
{
    return false;
}

int folder_flush_failure(const std::filesystem::path&)
{
    return 0;
}

#endif

} // namespace files
