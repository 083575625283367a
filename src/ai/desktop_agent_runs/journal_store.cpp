#include "ai/desktop_agent_runs/journal_store.h"

#include "ai/desktop_agent_runs/journal_writer.h"
#include "platform/crypto.h"
#include "platform/directory_stream.h"
#include "platform/files.h"
#include "platform/folder_changes.h"
#include "platform/guarded.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <expected>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace desktop_agent_runs {

namespace {

constexpr size_t legacy_key_digits = 24;

bool has_json_extension(std::string_view name)
{
    const size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot + 1) == "json";
}

// The folder's entries with a "json" extension, in listing order; entries that cannot be read are
// left out. Fails only when the folder cannot be listed.
Result<std::vector<fs::path>> json_entries(const fs::path& folder, std::string_view failure)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return fail(fmt::format("{} {}: {}", failure, folder.string(), os_error_text(error)));
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path& path = it->path();
        if (has_json_extension(path.filename().native())) out.push_back(path);
    }
    return out;
}

// A folder entry opened relative to `parent` without following a symbolic link; -1 when it is
// not a real folder.
files::FileDescriptor open_real_folder(int parent, const char* name)
{
    return files::FileDescriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The whole content of a regular file in `folder`, never through a link and never waiting on a
// FIFO, within what a journal may hold; nothing for anything else.
std::optional<std::string> read_regular_file_at(int folder, const char* name)
{
    struct stat status { };
    auto bytes
        = files::read_file(files::open_in_folder(folder, name), name, status, max_listed_journal_file_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// What retention needs of one finished journal, remembered per file: every run prunes when it
// starts and when it ends, and each pass would otherwise read and parse every kept journal (up to
// 100). A finished journal never changes again; any write to its name is a rename of a new file,
// which shows in the identity below, so a remembered entry is used only while the file is still
// the one that was read.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
    off_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the entry `name` of the open folder `folder`, following a link as opening it does.
std::optional<FileIdentity> file_identity_at(int folder, const char* name)
{
    struct stat status { };
    if (::fstatat(folder, name, &status, 0) != 0) return std::nullopt;
    return FileIdentity {status.st_dev, status.st_ino, status.st_nlink, status.st_size,
        status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
        status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec};
}

// A writer's temporary file lives for the moment of one write; one this old was left by a
// process that was killed in that moment.
constexpr int64_t stale_temporary_seconds = 60 * 60;

// A temporary file's name in a folder's listing, with its modification time when it was last
// looked at. A write to the file only makes it younger, so a file that was young then needs no
// new look until an hour after that time: every run's start would otherwise look at the file
// made ready for its own journal.
struct Temporary {
    std::string name;
    std::optional<int64_t> modified_s;
};

// Removes the stale temporary files among `temporaries`: regular files of this user, unchanged for
// an hour. Best effort; nothing is reported.
void remove_stale_temporaries_at(int folder, std::vector<Temporary>& temporaries)
{
    static const uid_t user = ::geteuid();
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    for (Temporary& temporary : temporaries) {
        if (temporary.modified_s && now - *temporary.modified_s < stale_temporary_seconds) continue;
        struct stat status { };
        if (::fstatat(folder, temporary.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        temporary.modified_s = static_cast<int64_t>(status.st_mtim.tv_sec);
        if (!S_ISREG(status.st_mode) || status.st_uid != user) continue;
        if (now - *temporary.modified_s < stale_temporary_seconds) continue;
        (void)files::remove_file_at(folder, temporary.name);
    }
}

// Removes the entry `name` of the open folder `folder`; 0 or the errno.
int remove_at(int folder, const std::string& name)
{
    return files::remove_file_at(folder, name).error;
}

// Renames the entry `name` of the open folder `folder` (at `path`) to a fresh temporary name there
// and adds its new path to `retired`; a file system that cannot rename without replacing removes
// it at once. 0 or the errno.
int retire_at(int folder, const fs::path& path, const std::string& name, std::vector<fs::path>& retired)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string temporary = files::temporary_file_name();
        // A retired journal is removed later, unflushed: what a crash brings back is retired again.
        const files::NameChange moved
            = files::rename_at(folder, name, folder, temporary, files::Replace::No, files::Flush::Skip);
        if (moved) {
            retired.push_back(path / temporary);
            return 0;
        }
        if (moved.error != EEXIST) return moved.error;
    }
    return EEXIST;
}

struct JsonEntry {
    std::string name;
    bool plain_file = false; // a regular file by the listing's word, not a link
};

// The folder's entries with a "json" extension, in listing order, read through the open folder
// `folder`; the names of temporary files go to `temporaries`. Fails with the errno of the listing.
std::expected<std::vector<JsonEntry>, int> json_entries_at(int folder, std::vector<Temporary>& temporaries)
{
    auto listing = files::DirectoryStream::duplicate(folder);
    if (!listing) return std::unexpected(errno);
    std::vector<JsonEntry> names;
    for (;;) {
        const dirent* entry = listing.next();
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && has_json_extension(name))
            names.push_back({std::string(name), entry->d_type == DT_REG});
        else if (files::is_temporary_file_name(name))
            temporaries.push_back({std::string(name), std::nullopt});
    }
    return names;
}

struct FinishedJournal {
    FileIdentity identity;
    int64_t created_at = 0;
    // A change was reported for the name since the journal was read or its identity checked.
    bool reported = false;
};

// A folder's entries as its last pruning pass knew them, kept up to date with the changes
// reported since. Listing a folder of a hundred journals was the larger part of a run's start,
// and between two runs' starts nothing usually happens to it but the previous run's own writes.
struct FolderListing {
    std::vector<JsonEntry> journals;
    std::vector<Temporary> temporaries;
};

// Above this many changed names a folder is listed again rather than each name looked at.
constexpr size_t most_names_looked_at = 16;

// The names changed in a folder since the last look, and those of them that are known to be gone.
struct Changes {
    std::unordered_set<std::string> changed;
    std::unordered_set<std::string> gone;
};

// Brings `listing` up to date with `changes`, through the open folder `folder`: one look at each
// changed name but those known to be gone (a run's progress writes leave a few temporary names
// that were renamed away); false when a name cannot be looked at, and `listing` must be made again.
bool update_listing(int folder, FolderListing& listing, const Changes& changes)
{
    for (const std::string& name : changes.changed) {
        const bool journal = has_json_extension(name);
        if (!journal && !files::is_temporary_file_name(name)) continue;
        struct stat status { };
        const bool gone = changes.gone.contains(name);
        const bool present = !gone && ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (!present && !gone && errno != ENOENT) return false;
        if (journal) {
            auto found = std::find_if(listing.journals.begin(), listing.journals.end(),
                [&](const JsonEntry& entry) { return entry.name == name; });
            if (found != listing.journals.end()) listing.journals.erase(found);
            if (present) listing.journals.push_back({name, S_ISREG(status.st_mode)});
        } else {
            std::erase_if(listing.temporaries, [&](const Temporary& known) { return known.name == name; });
            if (present) listing.temporaries.push_back({name, static_cast<int64_t>(status.st_mtim.tv_sec)});
        }
    }
    return true;
}

// What a folder's pruning passes remember of it.
struct FolderMemory {
    // File name -> what was read of it; only the finished journals the last pass saw.
    std::unordered_map<std::string, FinishedJournal> finished;
    // Complete while the folder's changes since it was made are all known.
    std::optional<FolderListing> listing;

    // Takes in the changes reported since the last call: what was read of a changed journal is
    // checked again before it is used, and the listing follows them or is dropped. Nothing (the
    // changes are not known) drops everything the folder's files cannot confirm.
    void take_in(int folder, const std::optional<Changes>& changes)
    {
        if (!changes) {
            for (auto& [name, journal] : finished)
                journal.reported = true;
            listing.reset();
            return;
        }
        for (const std::string& name : changes->changed) {
            auto found = finished.find(name);
            if (found != finished.end()) found->second.reported = true;
        }
        const size_t looks = changes->changed.size() - changes->gone.size();
        if (listing && (looks > most_names_looked_at || !update_listing(folder, *listing, *changes)))
            listing.reset();
    }
};

// Journal folder -> what its passes remember. While the folder is watched, a remembered journal
// whose name no change was reported for is used without even a stat: checking the identity of a
// hundred journals was the larger part of a run's start.
struct FinishedJournals {
    std::unordered_map<std::string, FolderMemory> folders;
    files::FolderChanges changes;

    std::optional<Changes> take(const fs::path& journal_folder, int folder)
    {
        Changes taken;
        auto changed = changes.take(journal_folder.native(), folder, &taken.gone);
        if (!changed) return std::nullopt;
        taken.changed = std::move(*changed);
        return taken;
    }
};

Guarded<FinishedJournals>& finished_journals()
{
    static Guarded<FinishedJournals> journals("Desktop agent journal retention lock was poisoned.");
    return journals;
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    return crypto::sha256_hex(bytes);
}

fs::path journal_path(const fs::path& journal_folder, std::string_view run_id)
{
    return journal_folder / (std::string(run_id) + ".json");
}

namespace {

bool is_real_folder(const fs::path& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A resolved store and the canonical project folder it belongs to.
struct ResolvedStore {
    JournalStore store;
    fs::path project;
};

Result<ResolvedStore> resolve_journal_store(
    const fs::path& agent_conversations_dir, const fs::path& project_folder)
{
    std::error_code error;
    if (const files::NameChange made = files::make_folders(agent_conversations_dir); !made) {
        return fail(fmt::format("Could not create the desktop app-data directory {}: {}",
            agent_conversations_dir.string(), os_error_text(made.code())));
    }
    const fs::path app_data = fs::canonical(agent_conversations_dir, error);
    if (error) {
        return fail(fmt::format("Could not resolve the desktop app-data directory {}: {}",
            agent_conversations_dir.string(), os_error_text(error)));
    }
    const fs::path project = fs::canonical(project_folder, error);
    if (error) {
        return fail(fmt::format("Could not resolve the active project folder {}: {}", project_folder.string(),
            os_error_text(error)));
    }
    const std::string key = sha256_hex(text::to_valid_utf8(project.native()));
    const fs::path joined = app_data / key;
    if (const files::NameChange made = files::make_folders(joined); !made) {
        return fail(fmt::format("Could not create the desktop agent run directory {}: {}", joined.string(),
            os_error_text(made.code())));
    }
    fs::path folder = fs::canonical(joined, error);
    if (error) {
        return fail(fmt::format("Could not resolve the desktop agent run directory {}: {}", joined.string(),
            os_error_text(error)));
    }
    if (!files::path_within(app_data, folder))
        return fail("The desktop agent run directory resolves outside app data.");
    return ResolvedStore {
        JournalStore {std::move(folder), "legacy-" + key.substr(0, legacy_key_digits)}, project};
}

// The stores this process resolved, by the two folders as given. Resolving takes two dozen system
// calls (every component of three paths is looked at) and every run's start, listing and resume
// needs its store.
struct ResolvedStores {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, ResolvedStore> stores;
};

ResolvedStores& resolved_stores()
{
    static ResolvedStores stores;
    return stores;
}

} // namespace

Result<JournalStore> journal_store(const fs::path& agent_conversations_dir, const fs::path& project_folder)
{
    auto key = std::pair(agent_conversations_dir.native(), project_folder.native());
    ResolvedStores& resolved = resolved_stores();
    std::optional<ResolvedStore> known;
    {
        std::lock_guard lock(resolved.mutex);
        auto found = resolved.stores.find(key);
        // Taken again while both are still real folders; a project folder that is itself a link
        // is resolved every time, as the link may point elsewhere now. (The active project's
        // folder is given canonical, so no link lies above it either.)
        if (found != resolved.stores.end() && is_real_folder(project_folder)
            && is_real_folder(found->second.store.folder))
            known = found->second;
    }
    if (!known) {
        known = TRY(resolve_journal_store(agent_conversations_dir, project_folder));
        std::lock_guard lock(resolved.mutex);
        resolved.stores.insert_or_assign(std::move(key), *known);
    }
    // At every resolution, not only the first: an older version may have added a journal to the
    // project since. Without an old folder this costs a few failed opens.
    best_effort_migrate_project_journals(known->project, known->store.folder);
    return std::move(known->store);
}

void best_effort_migrate_project_journals(const fs::path& canonical_project, const fs::path& journal_folder)
{
    // Project folders are outside data: ".kestrovan" and "agent-runs" are followed only when they
    // are real folders (so the old folder lies inside the project), and every file is opened
    // without following a link, so a link planted there cannot pull in a file from elsewhere.
    files::FileDescriptor project(::open(canonical_project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!project) return;
    files::FileDescriptor hidden = open_real_folder(project.get(), ".kestrovan");
    if (!hidden) return;
    files::FileDescriptor old_folder = open_real_folder(hidden.get(), "agent-runs");
    if (!old_folder) return;
    auto listing = files::DirectoryStream::duplicate(old_folder.get());
    if (!listing) return;
    while (const dirent* entry = listing.next()) {
        const std::string_view name = entry->d_name;
        if (!has_json_extension(name)) continue;
        struct stat status { };
        if (::fstatat(old_folder.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode)) continue;
        const fs::path target = journal_folder / name;
        // An existing journal is never overwritten, whatever it is.
        struct stat existing { };
        if (::lstat(target.c_str(), &existing) == 0 || errno != ENOENT) continue;
        const auto bytes = read_regular_file_at(old_folder.get(), entry->d_name);
        if (!bytes) continue;
        (void)files::atomic_write(target, *bytes);
    }
}

Result<void> prune_terminal_journals(const fs::path& journal_folder,
    std::string_view fallback_conversation_id, const std::optional<fs::path>& protect,
    std::optional<int64_t> protected_created_at, std::vector<fs::path>* retired)
{
    // Every entry is looked at through the open folder, by name: a pass over a hundred journals
    // would otherwise resolve the folder's whole path again for each of them.
    constexpr std::string_view failure = "Could not list desktop agent runs for retention cleanup";
    // One pass at a time in this process, from the listing on: a run's start prunes while the run
    // before it may still be pruning after its reply, and a pass that lists after the other has
    // removed its excess has nothing to do. A broken lock only costs reading every journal and
    // listing the folder again.
    auto remembered = finished_journals().lock();
    files::FileDescriptor folder(::open(journal_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return fail(fmt::format("{} {}: {}", failure, journal_folder.string(), os_error_text(errno)));
    FolderMemory forgotten;
    FolderMemory& memory = remembered ? (*remembered)->folders[journal_folder.native()] : forgotten;
    // Taken before the folder is listed: what changes after the listing is reported next time.
    memory.take_in(
        folder.get(), remembered ? (*remembered)->take(journal_folder, folder.get()) : std::nullopt);
    if (!memory.listing) {
        FolderListing listing;
        auto entries = json_entries_at(folder.get(), listing.temporaries);
        if (!entries)
            return fail(
                fmt::format("{} {}: {}", failure, journal_folder.string(), os_error_text(entries.error())));
        listing.journals = std::move(*entries);
        memory.listing = std::move(listing);
    }
    FolderListing& listing = *memory.listing;
    remove_stale_temporaries_at(folder.get(), listing.temporaries);
    // No more entries than may be kept: however many of them are finished, none is removed, and
    // none needs to be examined. A run starting beside a full store of finished journals meets this.
    if (listing.journals.size() <= kept_terminal_journals) return {};
    const std::string protected_name
        = protect && protect->parent_path() == journal_folder ? protect->filename().native() : std::string();

    std::unordered_map<std::string, FinishedJournal> known = std::move(memory.finished);
    std::unordered_map<std::string, FinishedJournal> seen;
    struct Noted {
        bool is_protected;
        int64_t created_at;
        std::string name;
    };
    std::vector<Noted> noted;
    for (const auto& [name, plain_file] : listing.journals) {
        const bool is_protected = !protected_name.empty() && name == protected_name;
        const auto found = known.find(name);
        // Nothing was done through the folder to a file that has no other name: it is the one read,
        // and needs no stat to show it.
        const bool unreported = found != known.end() && !found->second.reported && plain_file
            && found->second.identity.links == 1;
        const auto before = unreported ? std::nullopt : file_identity_at(folder.get(), name.c_str());
        if (found != known.end() && (unreported || (before && found->second.identity == *before))) {
            found->second.reported = false;
            noted.push_back({is_protected, found->second.created_at, name});
            seen.insert(known.extract(found));
            continue;
        }
        if (is_protected && protected_created_at && before) {
            seen.emplace(name, FinishedJournal {*before, *protected_created_at});
            noted.push_back({is_protected, *protected_created_at, name});
            continue;
        }
        // Only its status and creation time are wanted: a journal of megabytes is not held whole.
        auto journal = read_journal_for_listing(journal_folder / name, fallback_conversation_id);
        if (!journal || !journal->is_terminal()) continue;
        // Remembered only when nothing replaced the file around the read (an upgrade writes it back).
        if (before && file_identity_at(folder.get(), name.c_str()) == before)
            seen.emplace(name, FinishedJournal {*before, journal->created_at});
        noted.push_back({is_protected, journal->created_at, name});
    }
    // What this pass removes is reported like anyone's change: the listing takes it in with the
    // rest, so the next pass finds nothing left to look at when nobody else touched the folder.
    bool removed_any = false;
    auto remember = [&] {
        memory.finished = std::move(seen);
        if (remembered && removed_any)
            memory.take_in(folder.get(), (*remembered)->take(journal_folder, folder.get()));
    };
    if (noted.size() <= kept_terminal_journals) {
        remember();
        return {};
    }
    // Every name is in the one folder, so ordering by name orders by path.
    std::sort(noted.begin(), noted.end(), [](const Noted& a, const Noted& b) {
        return std::tie(a.is_protected, a.created_at, a.name)
            < std::tie(b.is_protected, b.created_at, b.name);
    });
    const size_t excess = noted.size() - kept_terminal_journals;
    for (size_t i = 0; i < excess; ++i) {
        seen.erase(noted[i].name);
        removed_any = true;
        // Gone already is what was wanted: another pruner of the store (a run's end in this
        // process, or another editor) chose the same oldest journals.
        const int error = retired ? retire_at(folder.get(), journal_folder, noted[i].name, *retired)
                                  : remove_at(folder.get(), noted[i].name);
        if (error != 0 && error != ENOENT) {
            remember();
            return fail(fmt::format("Could not remove expired desktop agent run journal {}: {}",
                (journal_folder / noted[i].name).string(), os_error_text(error)));
        }
    }
    remember();
    return {};
}

namespace {

template<class Read>
Result<std::vector<LocalAgentRunJournal>> sorted_journals_read_by(const JournalStore& store, Read&& read)
{
    // The live runs of this process list with every event they have sent.
    flush_journal_writes();
    TRY(prune_terminal_journals(store.folder, store.legacy_conversation_id, std::nullopt));
    const auto entries = TRY(json_entries(store.folder, "Could not list desktop agent history"));
    std::vector<LocalAgentRunJournal> journals;
    journals.reserve(entries.size());
    for (const fs::path& path : entries) {
        auto journal = read(path, store.legacy_conversation_id);
        if (journal) journals.push_back(std::move(*journal));
    }
    std::stable_sort(journals.begin(), journals.end(), [](const auto& a, const auto& b) {
        return std::tie(a.created_at, a.run_id) < std::tie(b.created_at, b.run_id);
    });
    return journals;
}

} // namespace

Result<std::vector<LocalAgentRunJournal>> sorted_journals(const JournalStore& store)
{
    return sorted_journals_read_by(store, read_journal);
}

Result<std::vector<LocalAgentRunJournal>> listed_journals(const JournalStore& store)
{
    return sorted_journals_read_by(store, read_journal_for_listing);
}

namespace {

// The byte of "runs.lock" that stands for `run_id`.
struct flock run_lock_byte(std::string_view run_id)
{
    const auto digest = crypto::sha256(run_id);
    uint64_t offset = 0;
    std::memcpy(&offset, digest.data(), sizeof offset);
    struct flock byte { };
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(offset >> 2); // far below the largest offset
    byte.l_len = 1;
    return byte;
}

} // namespace

Result<bool> RunLock::held(const fs::path& journal_folder, std::string_view run_id)
{
    const fs::path path = journal_folder / "runs.lock";
    // Only its locks are looked at, never its bytes.
    auto opened = files::open_without_following(path);
    const files::FileDescriptor fd = opened ? std::move(*opened) : files::FileDescriptor();
    if (!fd) {
        const int error = errno;
        // No lock file: no run of this store ever started, so none holds it.
        if (error == ENOENT) return false;
        return fail(files::io_error("open run lock", path, os_error_text(error)));
    }
    struct flock byte = run_lock_byte(run_id);
    if (::fcntl(fd.get(), F_OFD_GETLK, &byte) != 0) {
        const int error = errno;
        return fail(files::io_error("lock", path, os_error_text(error)));
    }
    return byte.l_type != F_UNLCK;
}

RunLock::RunLock(files::FileDescriptor fd)
    : m_fd(std::move(fd))
{
}

Result<std::optional<RunLock>> RunLock::try_acquire(const fs::path& journal_folder, std::string_view run_id)
{
    const fs::path path = journal_folder / "runs.lock";
    // A description of its own: locks of one description never exclude each other.
    files::FileDescriptor fd(files::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const int error = errno;
        return fail(files::io_error("open run lock", path, os_error_text(error)));
    }
    struct flock byte = run_lock_byte(run_id);
    if (::fcntl(fd.get(), F_OFD_SETLK, &byte) != 0) {
        const int error = errno;
        if (error == EAGAIN || error == EACCES) return std::optional<RunLock>();
        return fail(files::io_error("lock", path, os_error_text(error)));
    }
    return std::optional<RunLock>(RunLock(std::move(fd)));
}

} // namespace desktop_agent_runs
