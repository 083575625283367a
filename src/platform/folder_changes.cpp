#include "platform/folder_changes.h"

#include <cerrno>
#include <climits>
#include <linux/magic.h>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace files {

namespace {

constexpr uint32_t watched_changes = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE
    | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A folder changed under more names than this between two looks is simply not trusted: its
// remembered names would cost more than looking at each entry again.
constexpr size_t most_remembered_names = 4096;

// File systems whose every change is made through this machine's kernel, and so reported.
bool is_local_file_system(int folder)
{
    struct statfs facts { };
    if (::fstatfs(folder, &facts) != 0) return false;
    switch (static_cast<unsigned long>(facts.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

FolderChanges::FolderChanges()
    : m_notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
}

void FolderChanges::collect()
{
    if (!m_notify) return;
    alignas(inotify_event) char buffer[16 * 1024];
    constexpr ssize_t largest_report = sizeof(inotify_event) + NAME_MAX + 1;
    for (;;) {
        const ssize_t got = ::read(m_notify.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return; // EAGAIN: every report is taken
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                for (auto& [key, watched] : m_folders)
                    watched.lost = true;
                continue;
            }
            const auto key = m_keys.find(event->wd);
            if (key == m_keys.end()) continue;
            Watched& watched = m_folders[key->second];
            if (event->mask & IN_IGNORED) {
                // The kernel dropped the watch (the folder is gone or unmounted).
                m_keys.erase(key);
                watched.watch = -1;
                watched.lost = true;
            } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                watched.lost = true;
            } else if (event->len > 0 && !watched.lost) {
                watched.changed.emplace(event->name);
                if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                    watched.gone.emplace(event->name);
                else
                    watched.gone.erase(event->name);
                if (watched.changed.size() > most_remembered_names) watched.lost = true;
            }
        }
        // A read takes every report that fits: one that left room for the largest took them all.
        if (got <= static_cast<ssize_t>(sizeof buffer) - largest_report) return;
    }
}

void FolderChanges::unwatch(Watched& watched)
{
    if (watched.watch >= 0) {
        ::inotify_rm_watch(m_notify.get(), watched.watch);
        m_keys.erase(watched.watch);
    }
    watched = Watched {};
}

std::optional<std::unordered_set<std::string>> FolderChanges::take(
    const std::string& key, int folder, std::unordered_set<std::string>* gone)
{
    if (gone) gone->clear();
    if (!m_notify) return std::nullopt;
    collect();
    struct stat status { };
    if (::fstat(folder, &status) != 0) return std::nullopt;
    Watched& watched = m_folders[key];
    if (watched.watch >= 0 && !watched.lost && watched.device == status.st_dev
        && watched.inode == status.st_ino) {
        std::unordered_set<std::string> changed;
        changed.swap(watched.changed);
        if (gone) gone->swap(watched.gone);
        watched.gone.clear();
        return changed;
    }
    unwatch(watched);
    if (!is_local_file_system(folder)) return std::nullopt;
    // Through the open descriptor, so that the watch is on this very folder even if another one
    // has been put at its path meanwhile.
    const std::string path = "/proc/self/fd/" + std::to_string(folder);
    const int watch = ::inotify_add_watch(m_notify.get(), path.c_str(), watched_changes);
    // The same folder known under a second key is trusted under the first only.
    if (watch >= 0 && !m_keys.contains(watch)) {
        watched.watch = watch;
        watched.device = status.st_dev;
        watched.inode = status.st_ino;
        m_keys.emplace(watch, key);
    }
    return std::nullopt;
}

std::optional<std::unordered_set<std::string>> FolderChanges::take(
    const std::string& key, std::unordered_set<std::string>* gone)
{
    if (gone) gone->clear();
    if (!m_notify) return std::nullopt;
    const auto found = m_folders.find(key);
    if (found == m_folders.end() || found->second.watch < 0 || found->second.lost) return std::nullopt;
    std::unordered_set<std::string> changed;
    changed.swap(found->second.changed);
    if (gone) gone->swap(found->second.gone);
    found->second.gone.clear();
    return changed;
}

void FolderChanges::forget(const std::string& key)
{
    const auto found = m_folders.find(key);
    if (found == m_folders.end()) return;
    unwatch(found->second);
    m_folders.erase(found);
}

} // namespace files
