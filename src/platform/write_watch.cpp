#include "platform/write_watch.h"

#if defined(KESTROVAN_TEST_HOOKS)
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>
#endif

namespace files {

#if defined(KESTROVAN_TEST_HOOKS)

namespace {

// Files are written from the pools' threads and the journal writer at once.
std::mutex watch_mutex;
WriteWatcher current_watcher;
std::filesystem::path failing_folder;
int folder_failure = 0;
std::filesystem::path failing_read;
int read_failure = 0;
ChangeChooser change_chooser;

long environment_number(const char* name)
{
    const char* text = std::getenv(name);
    return text ? std::strtol(text, nullptr, 10) : 0L;
}

// One line of the change log. The log is opened on each line, so that every line is in the file
// before the change it announces is made, however the process ends.
void log_line(const std::string& line)
{
    static const char* const log = std::getenv("KESTROVAN_TEST_CHANGE_LOG");
    if (!log || !*log) return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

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

bool fail_reads_of(const std::filesystem::path& file, int error)
{
    std::lock_guard lock(watch_mutex);
    failing_read = file.lexically_normal();
    read_failure = file.empty() ? 0 : error;
    return true;
}

int read_point(const std::filesystem::path& path)
{
    static const std::vector<std::filesystem::path> failing = [] {
        std::vector<std::filesystem::path> named;
        const char* text = std::getenv("KESTROVAN_TEST_FAIL_READS_OF");
        std::string_view rest = text ? text : "";
        while (!rest.empty()) {
            const size_t end = rest.find(':');
            if (end != 0) named.emplace_back(std::filesystem::path(rest.substr(0, end)).lexically_normal());
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return named;
    }();
    const std::filesystem::path normal = path.lexically_normal();
    for (const auto& file : failing)
        if (normal == file) return EIO;
    std::lock_guard lock(watch_mutex);
    return read_failure != 0 && normal == failing_read ? read_failure : 0;
}

std::filesystem::path watched_path(int folder, const std::filesystem::path& name)
{
    if (folder == AT_FDCWD || name.is_absolute()) return name;
    std::error_code error;
    const std::filesystem::path held
        = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", folder), error);
    return error ? name : held / name;
}

// KESTROVAN_TEST_COUNT_WITHIN (folders joined by ':') keeps the count to changes and flushes of
// paths inside them, so that a process's own background writes elsewhere (its settings, its
// telemetry record), whose moment depends on timing, never shift the numbers a test chose.
bool counted(const std::filesystem::path& path)
{
    static const std::vector<std::string> within = [] {
        std::vector<std::string> folders;
        const char* text = std::getenv("KESTROVAN_TEST_COUNT_WITHIN");
        std::string_view rest = text ? text : "";
        while (!rest.empty()) {
            const size_t end = rest.find(':');
            if (end != 0) folders.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return folders;
    }();
    if (within.empty()) return true;
    const std::string& text = path.native();
    for (const std::string& folder : within)
        if (text.starts_with(folder) && (text.size() == folder.size() || text[folder.size()] == '/'))
            return true;
    return false;
}

bool fail_changes(ChangeChooser chooser)
{
    std::lock_guard lock(watch_mutex);
    change_chooser = std::move(chooser);
    return true;
}

namespace {

// The errno the test's chooser gives the change, asked without the lock, so that what it does on
// the disk meanwhile may take its time.
int chosen_failure(std::string_view what, const std::filesystem::path& path)
{
    ChangeChooser chooser;
    {
        std::lock_guard lock(watch_mutex);
        chooser = change_chooser;
    }
    return chooser ? chooser(what, path) : 0;
}

} // namespace

int change_point(std::string_view what, const std::filesystem::path& path)
{
    if (!counted(path)) return 0;
    static const long stop_at = environment_number("KESTROVAN_TEST_STOP_BEFORE_CHANGE");
    // Counted and logged under one lock, so that the log's order is the count's.
    static std::mutex count_mutex;
    static long changes = 0;
    long number = 0;
    {
        std::lock_guard lock(count_mutex);
        number = ++changes;
        log_line(fmt::format("change {} {} {}\n", number, what, path.string()));
    }
    if (number == stop_at) std::raise(SIGSTOP);
    return chosen_failure(what, path);
}

int flush_point(const std::filesystem::path& path)
{
    if (!counted(path)) return 0;
    static const long fail_at = environment_number("KESTROVAN_TEST_FAIL_FLUSH");
    static std::mutex count_mutex;
    static long flushes = 0;
    std::lock_guard lock(count_mutex);
    const long number = ++flushes;
    log_line(fmt::format("flush {} {}\n", number, path.string()));
    return number == fail_at ? EIO : 0;
}

namespace {

// Set once the write that fills the disk has been made: from then on nothing needs new space.
std::atomic<bool> disk_full = false;

} // namespace

int write_point(const std::filesystem::path& target, size_t& size)
{
    if (!counted(target)) return 0;
    static const long full_at = environment_number("KESTROVAN_TEST_DISK_FULL_AT");
    static std::mutex count_mutex;
    static long writes = 0;
    std::lock_guard lock(count_mutex);
    const long number = ++writes;
    log_line(fmt::format("write {} {}\n", number, target.string()));
    if (disk_full) return ENOSPC;
    if (number != full_at) return 0;
    disk_full = true;
    // The write that fills the disk stores only part of what it was given, as a real one does.
    if (size < 2) return ENOSPC;
    size /= 2;
    return 0;
}

int space_point(const std::filesystem::path& path)
{
    return disk_full && counted(path) ? ENOSPC : 0;
}

bool exchange_and_links_refused()
{
    static const bool refused = environment_number("KESTROVAN_TEST_NO_EXCHANGE_OR_LINK") != 0;
    return refused;
}

namespace {

std::atomic<int> lock_failure = 0;

} // namespace

bool fail_locks(int error)
{
    lock_failure = error;
    return true;
}

int lock_point()
{
    static const bool refused = environment_number("KESTROVAN_TEST_NO_LOCKS") != 0;
    if (const int error = lock_failure.load()) return error;
    return refused ? ENOLCK : 0;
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

bool fail_reads_of(const std::filesystem::path&, int)
{
    return false;
}

int read_point(const std::filesystem::path&)
{
    return 0;
}

std::filesystem::path watched_path(int, const std::filesystem::path& name)
{
    return name;
}

bool fail_changes(ChangeChooser)
{
    return false;
}

int change_point(std::string_view, const std::filesystem::path&)
{
    return 0;
}

int flush_point(const std::filesystem::path&)
{
    return 0;
}

int write_point(const std::filesystem::path&, size_t&)
{
    return 0;
}

int space_point(const std::filesystem::path&)
{
    return 0;
}

bool exchange_and_links_refused()
{
    return false;
}

bool fail_locks(int)
{
    return false;
}

int lock_point()
{
    return 0;
}

#endif

} // namespace files
