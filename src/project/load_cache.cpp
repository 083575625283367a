#include "project/load_cache.h"

#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/folder_changes.h"
#include "platform/tasks.h"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <time.h>
#include <unordered_set>
#include <utility>

namespace fs = std::filesystem;

namespace project {

namespace {

// Projects a process works on at once: the open one, and a few the cloud or a test touches.
constexpr size_t kept_projects = 4;

// A copy of a kept load, made ahead on a background thread for the next find to hand out: copying
// a project's many small values took a tenth of an agent run's start. Each kept load has a slot of
// its own, so a copy made of a load that has since gone lands nowhere.
struct Spare {
    std::mutex mutex;
    std::optional<model::LoadedProject> copy;
    bool coming = false;
};

// The spare of `slot` if there is one, else a copy of `load`; another spare is then made ahead
// unless one is coming. It is made after the background work already under way, so that no
// thread is woken for it. Until then the task holds the load only weakly: a load given up
// meanwhile (a change, or a write of this process) is let go at once rather than held by a task
// that may wait long for a thread, and nothing is copied of it.
model::LoadedProject spare_or_copy(
    const std::shared_ptr<Spare>& slot, const std::shared_ptr<const model::LoadedProject>& load)
{
    std::optional<model::LoadedProject> taken;
    {
        std::lock_guard lock(slot->mutex);
        taken.swap(slot->copy);
        if (std::exchange(slot->coming, true)) return taken ? std::move(*taken) : *load;
    }
    tasks::background().detach_unhurried([slot, weak = std::weak_ptr(load)] {
        std::optional<model::LoadedProject> copy;
        if (const auto kept = weak.lock()) copy.emplace(*kept);
        std::lock_guard lock(slot->mutex);
        slot->copy = std::move(copy);
        slot->coming = false;
    });
    return taken ? std::move(*taken) : *load;
}

// The spare of `slot` if there is one, else a copy of `load`, with no other spare made ahead: for
// a load about to be given up.
model::LoadedProject spare_taken_or_copy(Spare& slot, const model::LoadedProject& load)
{
    std::optional<model::LoadedProject> taken;
    {
        std::lock_guard lock(slot.mutex);
        taken.swap(slot.copy);
    }
    return taken ? std::move(*taken) : load;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const LoadCache::File& file, const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_dev == file.device
        && status.st_ino == file.inode;
}

// Whether `file` still is what its load read; one kept with its bytes is read and compared, and its
// record then brought up to date.
bool still_as_read(LoadCache::File& file)
{
    if (!file.bytes) {
        struct stat status { };
        return ::lstat(file.path.c_str(), &status) == 0 && same_file(file, status)
            && same_time(status.st_ctim, file.changed);
    }
    const timespec since = LoadCache::now_for_reads();
    auto opened = files::open_without_following(file.path);
    if (!opened) return false;
    struct stat status { };
    // A file larger than the bytes it was read with has changed, and is not read.
    const auto bytes = files::read_file(std::move(*opened), file.path, status, file.bytes->size());
    if (!bytes || !same_file(file, status) || *bytes != *file.bytes) return false;
    file.changed = status.st_ctim;
    if (before(file.changed, since)) file.bytes.reset();
    return true;
}

} // namespace

std::optional<LoadCache::File> LoadCache::File::of(
    std::string path, const struct stat& status, std::string_view bytes, const timespec& since)
{
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return std::nullopt;
    File file {std::move(path), status.st_dev, status.st_ino, status.st_ctim, std::nullopt};
    // A later change within the tick of `since` may leave the same time behind; only a time before
    // the load began proves that none came after it.
    if (!before(file.changed, since)) file.bytes.emplace(bytes);
    return file;
}

timespec LoadCache::now_for_reads()
{
    // The kernel stamps changes with its coarse clock; a change stamped later than a fine reading
    // of now could still carry a time before it.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

struct LoadCache::Entry {
    dev_t device = 0;
    ino_t inode = 0;
    files::FolderChanges changes;
    std::vector<Folder> folders;
    std::vector<File> files; // of `load`
    std::shared_ptr<const model::LoadedProject> load;
    std::shared_ptr<Spare> spare; // of `load`
    uint64_t generation = 0; // changes whenever a change may have been seen
    uint64_t last_use = 0;
    // The root itself cannot be watched (a file system that is not local): nothing is ever kept,
    // and nothing is tried again until another folder is at the root's path.
    bool unwatchable = false;

    // Starts watching `path` anew; true when its reports are complete from now on.
    bool start_watching(const std::string& path)
    {
        files::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) return false;
        (void)changes.take(path, folder.get());
        return changes.take(path).has_value();
    }
};

LoadCache::LoadCache() = default;
LoadCache::~LoadCache() = default;

LoadCache& LoadCache::process()
{
    // Never destroyed: loads may still run on detached threads while the process exits.
    static LoadCache* cache = new LoadCache();
    return *cache;
}

std::variant<model::LoadedProject, LoadCache::Ticket> LoadCache::find(const fs::path& root)
{
    Ticket ticket;
    struct stat status { };
    if (::stat(root.c_str(), &status) != 0) return ticket;
    std::lock_guard lock(m_mutex);
    Entry* entry = entry_at(root, status);
    if (!entry) return ticket;
    const bool unchanged = take_reports(*entry, ticket) && (!entry->load || files_unchanged(*entry));
    if (unchanged && entry->load) return spare_or_copy(entry->spare, entry->load);
    if (!unchanged) give_up_load(*entry);
    issue(*entry, ticket);
    return ticket;
}

LoadCache::AfterOwnWrite LoadCache::find_after_own_write(const fs::path& root, const std::string& folder,
    const std::function<bool(const std::string& name, bool gone)>& own)
{
    AfterOwnWrite found;
    struct stat status { };
    if (::stat(root.c_str(), &status) != 0) return found;
    std::lock_guard lock(m_mutex);
    Entry* entry = entry_at(root, status);
    if (!entry) return found;
    const auto written = [&](const File& file) {
        const fs::path path(file.path);
        return path.parent_path().native() == folder && own(path.filename().native(), false);
    };
    if (take_reports(*entry, found.ticket, &folder, &own) && entry->load
        && files_unchanged(*entry, written)) {
        found.kept = spare_taken_or_copy(*entry->spare, *entry->load);
        found.folders = entry->folders;
        for (File& file : entry->files)
            if (!written(file)) found.files.push_back(std::move(file));
    }
    give_up_load(*entry);
    issue(*entry, found.ticket);
    return found;
}

LoadCache::Entry* LoadCache::entry_at(const fs::path& root, const struct stat& status)
{
    auto found = m_entries.find(root.native());
    if (found == m_entries.end() || found->second->device != status.st_dev
        || found->second->inode != status.st_ino) {
        if (found == m_entries.end() && m_entries.size() >= kept_projects)
            m_entries.erase(std::min_element(m_entries.begin(), m_entries.end(),
                [](const auto& a, const auto& b) { return a.second->last_use < b.second->last_use; }));
        auto fresh = std::make_unique<Entry>();
        fresh->device = status.st_dev;
        fresh->inode = status.st_ino;
        fresh->generation = ++m_uses;
        found = m_entries.insert_or_assign(root.native(), std::move(fresh)).first;
    }
    Entry& entry = *found->second;
    entry.last_use = ++m_uses;
    return entry.unwatchable ? nullptr : &entry;
}

bool LoadCache::take_reports(Entry& entry, Ticket& ticket, const std::string* own_folder,
    const std::function<bool(const std::string&, bool)>* own)
{
    bool unchanged = true;
    entry.changes.collect();
    std::unordered_set<std::string> gone;
    for (const Folder& folder : entry.folders) {
        const bool owned = own_folder && *own_folder == folder.path;
        auto names = entry.changes.take(folder.path, owned ? &gone : nullptr);
        if (!names) {
            unchanged = false;
            // Watched again before this load reads anything, so that it can be kept.
            if (entry.start_watching(folder.path)) ticket.m_watched.push_back(folder.path);
            continue;
        }
        ticket.m_watched.push_back(folder.path);
        if (std::any_of(names->begin(), names->end(), [&](const std::string& name) {
                if (name == folder.ignored) return false;
                return !owned || !(*own)(name, gone.contains(name));
            }))
            unchanged = false;
    }
    return unchanged;
}

bool LoadCache::files_unchanged(Entry& entry, const std::function<bool(const File&)>& skip)
{
    return std::all_of(entry.files.begin(), entry.files.end(),
        [&](File& file) { return (skip && skip(file)) || still_as_read(file); });
}

void LoadCache::give_up_load(Entry& entry)
{
    entry.files.clear();
    entry.load.reset();
    entry.spare.reset();
    entry.generation = ++m_uses;
}

void LoadCache::issue(const Entry& entry, Ticket& ticket)
{
    ticket.m_valid = true;
    ticket.m_generation = entry.generation;
}

void LoadCache::keep(const fs::path& root, Ticket ticket, const model::LoadedProject& load,
    std::vector<Folder> folders, std::vector<File> files, const std::function<bool()>& trusted)
{
    keep_made(root, std::move(ticket), std::move(folders), std::move(files), trusted,
        [&] { return std::make_shared<const model::LoadedProject>(load); });
}

void LoadCache::keep(const fs::path& root, Ticket ticket, model::LoadedProject&& load,
    std::vector<Folder> folders, std::vector<File> files, const std::function<bool()>& trusted)
{
    keep_made(root, std::move(ticket), std::move(folders), std::move(files), trusted,
        [&] { return std::make_shared<const model::LoadedProject>(std::move(load)); });
}

void LoadCache::keep_made(const fs::path& root, Ticket ticket, std::vector<Folder> folders,
    std::vector<File> files, const std::function<bool()>& trusted,
    const std::function<std::shared_ptr<const model::LoadedProject>()>& make)
{
    std::lock_guard lock(m_mutex);
    Entry* entry = entry_for(root, ticket);
    if (!entry) return;
    const bool watched = watch(*entry, root, ticket, std::move(folders));
    if (watched && trusted()) {
        entry->files = std::move(files);
        entry->load = make();
        entry->spare = std::make_shared<Spare>();
    }
}

LoadCache::Entry* LoadCache::entry_for(const fs::path& root, const Ticket& ticket)
{
    if (!ticket.m_valid) return nullptr;
    const auto found = m_entries.find(root.native());
    if (found == m_entries.end() || found->second->generation != ticket.m_generation) return nullptr;
    return found->second.get();
}

bool LoadCache::watch(Entry& entry, const fs::path& root, const Ticket& ticket, std::vector<Folder> folders)
{
    const auto named = [](const std::vector<Folder>& list, const std::string& path) {
        return std::any_of(
            list.begin(), list.end(), [&](const Folder& folder) { return folder.path == path; });
    };
    for (const Folder& old : entry.folders)
        if (!named(folders, old.path)) entry.changes.forget(old.path);
    bool watched = true;
    for (const Folder& folder : folders) {
        if (std::find(ticket.m_watched.begin(), ticket.m_watched.end(), folder.path)
            != ticket.m_watched.end())
            continue;
        watched = false;
        // A folder another keep began to watch since this one's find has reports that are not this
        // keep's to take.
        if (!named(entry.folders, folder.path) && !entry.start_watching(folder.path)
            && folder.path == root.native())
            entry.unwatchable = true;
    }
    entry.folders = std::move(folders);
    return watched;
}

LoadCache::SpareState LoadCache::spare_state(const fs::path& root)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(root.native());
    if (found == m_entries.end() || !found->second->spare) return SpareState::None;
    std::lock_guard spare(found->second->spare->mutex);
    if (found->second->spare->copy) return SpareState::Ready;
    return found->second->spare->coming ? SpareState::Coming : SpareState::None;
}

void LoadCache::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

} // namespace project
