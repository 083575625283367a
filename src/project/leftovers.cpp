#include "project/leftovers.h"

#include "platform/crypto.h"
#include "platform/directory_stream.h"
#include "platform/file_descriptor.h"
#include "platform/name_changes.h"
#include "project/assets_store.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/held_import.h"
#include "project/open_folders.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

constexpr std::string_view staging_kinds[] = {"incoming", "managed", "cloud-copy", "create", "discarded"};
constexpr size_t id_digits = 32;

bool is_id(std::string_view text)
{
    return text.size() == id_digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_staging_name(std::string_view entry, std::string_view name)
{
    const std::string prefix = "." + sibling_name_part(name) + ".kestrovan-";
    if (!entry.starts_with(prefix)) return false;
    entry.remove_prefix(prefix.size());
    for (const std::string_view kind : staging_kinds) {
        if (entry.size() == kind.size() + 1 + id_digits && entry.starts_with(kind)
            && entry[kind.size()] == '-' && is_id(entry.substr(kind.size() + 1)))
            return true;
    }
    return false;
}

// A new project's staging folder of any project name: the project it was for never came to be
// unless it was renamed into its place, so a dead one is nobody's whatever its name.
bool is_creation_staging_name(std::string_view entry)
{
    constexpr std::string_view kind = ".kestrovan-create-";
    if (entry.size() < 2 + kind.size() + id_digits || entry[0] != '.') return false;
    const std::string_view ending = entry.substr(entry.size() - kind.size() - id_digits);
    return ending.starts_with(kind) && is_id(ending.substr(kind.size()));
}

// The staging folders of the project folder `name`, and every new project's.
bool is_staging_name_to_clean(std::string_view entry, std::string_view name)
{
    return is_staging_name(entry, name) || is_creation_staging_name(entry);
}

bool is_incoming_name(std::string_view entry)
{
    constexpr std::string_view suffix = ".incoming";
    if (!entry.ends_with(suffix)) return false;
    entry.remove_suffix(suffix.size());
    return entry.size() > id_digits && entry[entry.size() - id_digits - 1] == '.'
        && is_id(entry.substr(entry.size() - id_digits));
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The wanted names among the first `bound` entries of the folder: a clean-up, which leaves what
// lies past the bound for an open of a folder that holds less.
std::vector<std::string> names_in(
    int folder_fd, bool (*wanted)(std::string_view, std::string_view), std::string_view name, uint64_t bound)
{
    std::vector<std::string> found;
    auto listing = files::DirectoryStream::duplicate(folder_fd);
    if (!listing) return found;
    files::EntryBudget budget(bound);
    while (const dirent* entry = listing.next(budget))
        if (wanted(entry->d_name, name)) found.emplace_back(entry->d_name);
    return found;
}

// Opens `entry` without following a link and takes its lock without waiting: the descriptor when
// it is ours, of the expected type, and nobody holds it; -1 otherwise.
int take_if_dead(int folder_fd, const std::string& entry, bool folder)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
    files::FileDescriptor fd(::openat(folder_fd, entry.c_str(), flags));
    if (!fd) return -1;
    struct stat held { };
    if (::fstat(fd.get(), &held) != 0 || held.st_uid != ::geteuid()) return -1;
    if (folder ? !S_ISDIR(held.st_mode) : !S_ISREG(held.st_mode)) return -1;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    struct stat now { };
    if (::fstatat(folder_fd, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, now))
        return -1;
    return fd.release();
}

// A held folder settled, waiting for the listing before it is emptied, still held.
struct SettledFolder {
    files::FileDescriptor hold;
    fs::path path;
    // The folder it is in, as the clean-up opened it.
    int parent;
    std::string name;
};

// The dead ".incoming" files and folders at the top of root/`folder`, open as `top`, each held
// folder settled by its record first; those that wait for the listing go to `to_list`.
// The text of the first record that cannot be read goes to `unreadable`, its folder staying.
void remove_dead_incoming(const fs::path& root, int top, const char* folder,
    std::vector<SettledFolder>& to_list, std::string& unreadable, HashBudget& budget)
{
    const auto incoming = [](std::string_view entry, std::string_view) { return is_incoming_name(entry); };
    std::error_code ignored;
    const uint64_t bound = std::string_view(folder) == assets_folder_name ? max_assets_folder_entries
                                                                          : max_held_folder_entries;
    for (const std::string& entry : names_in(top, incoming, {}, bound)) {
        if (const files::FileDescriptor held(take_if_dead(top, entry, false)); held) {
            (void)files::remove_file_at(top, entry);
            continue;
        }
        // A held folder: settled by its record, then emptied and removed. One without a record is
        // not an import's or a download's (or one killed before it wrote its first record, which
        // holds nothing yet): it goes only while empty.
        files::FileDescriptor held(take_if_dead(top, entry, true));
        if (!held) continue;
        const fs::path path = root / folder / entry;
        std::string unread;
        const ImportSettling settled = settle_dead_import(root, path, unread, budget);
        if (settled == ImportSettling::Unreadable) {
            if (unreadable.empty())
                unreadable = unreadable_record_text(unread, path / held_import_record_name, "install",
                    fmt::format("the files it put in the project stay, and those it replaced stay in {}",
                        path.string()));
            continue;
        }
        if (settled == ImportSettling::ToList) {
            to_list.push_back({std::move(held), path, top, entry});
            continue;
        }
        if (settled == ImportSettling::Emptied || fs::is_empty(path, ignored))
            (void)files::remove_folder_at(top, entry);
    }
}

} // namespace

std::string sibling_name_part(std::string_view name)
{
    if (name.size() <= max_sibling_name_bytes) return std::string(name);
    constexpr size_t kept = max_sibling_name_bytes - 1 - 16;
    size_t end = kept;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return std::string(name.substr(0, end)) + "~" + crypto::sha256_hex(name).substr(0, 16);
}

bool hold_in_place(int folder_fd, const char* name, int fd)
{
    // Where the file system cannot lock (or not this kind of descriptor), a clean-up cannot take
    // the lock either, and so never removes what is made here.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
    struct stat held { };
    struct stat now { };
    return ::fstat(fd, &held) == 0 && ::fstatat(folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0
        && same_file(held, now);
}

int HeldFolder::create()
{
    const int fd = make_held_folder(m_path);
    if (fd < 0) return errno;
    m_hold = files::FileDescriptor(fd);
    m_folder.emplace(m_path, files::FileGuard::Removes::tree);
    return 0;
}

int make_held_folder(const fs::path& path)
{
    // Only a handle: making a folder needs no right to list the one it goes in.
    const files::FileDescriptor parent(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return -1;
    return make_held_folder_at(parent.get(), path.filename().native());
}

int make_held_folder_at(int parent_fd, const std::string& name)
{
    const files::FileDescriptor parent(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
    if (!parent) return -1;
    // A clean-up removes a folder only while it holds it, so a folder lost this way is gone for
    // good by the time the lock is ours; a few rounds are only a guard.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (const files::NameChange made = files::make_folder_at(parent.get(), name); !made) {
            if (made.made) (void)files::remove_folder_at(parent.get(), name);
            errno = made.error;
            return -1;
        }
        const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Another process's clean-up took the folder before it was opened here: made again.
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) {
            const int code = errno;
            (void)files::remove_folder_at(parent.get(), name);
            errno = code;
            return -1;
        }
        if (hold_in_place(parent.get(), name.c_str(), fd)) return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

void remove_dead_staging_folders(const fs::path& parent, std::string_view name)
{
    const files::FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    // The folder the project is in is the user's, not the project's, and may rightly hold any
    // number of entries; only the names of staging folders are kept from it.
    for (const std::string& entry : names_in(folder.get(), is_staging_name_to_clean, name, UINT64_MAX)) {
        const files::FileDescriptor held(take_if_dead(folder.get(), entry, true));
        if (!held) continue;
        // Links inside are removed, never followed.
        (void)files::remove_tree(parent / entry);
    }
}

Result<void> remove_dead_leftovers(const fs::path& root)
{
    if (root.has_parent_path() && root.has_filename() && root.parent_path() != root)
        remove_dead_staging_folders(root.parent_path(), root.filename().native());
    // The project folder and the two folders that hold leftovers are opened once, without following
    // a link, and every removal below is made through them: one swapped for a link meanwhile (by
    // another user of a shared folder, a sync client) reaches nothing outside the project.
    const auto project = open_project_root(root);
    if (!project) return {};
    const auto open_top = [&](const char* folder) {
        return files::FileDescriptor(
            ::openat(project->fd(), folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    const files::FileDescriptor assets = open_top("assets");
    const files::FileDescriptor data = open_top(library_download_held_parent);
    std::vector<SettledFolder> to_list;
    std::string unreadable;
    // One budget for every held folder: what the settling reads grows with no record or folder.
    HashBudget budget(max_settling_hash_bytes);
    if (assets) remove_dead_incoming(root, assets.get(), "assets", to_list, unreadable, budget);
    if (data)
        remove_dead_incoming(root, data.get(), library_download_held_parent, to_list, unreadable, budget);
    const auto result = [&]() -> Result<void> {
        if (unreadable.empty()) return {};
        return fail(unreadable);
    };
    if (to_list.empty()) return result();
    // The settled imports changed files that the manifest may still list as they were: listed once
    // for all of them, before their records go.
    if (!list_assets_from_root(root)) return result();
    for (const SettledFolder& settled : to_list) {
        if (!empty_held_import(settled.path)) continue;
        (void)files::remove_folder_at(settled.parent, settled.name);
    }
    return result();
}

} // namespace project
