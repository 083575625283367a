#pragma once

// The last load of a few project folders, kept in memory and given again while nothing it was
// read from has changed: the agent loads its project at every step, and reading eighteen files
// through the file system cost more than the rest of a run's start together.
//
// Changes are known from the kernel's reports for every folder the load read from
// (files::FolderChanges), which cover whatever any process does through those folders. The loader
// keeps a load only when those reports see everything it depends on (no link on the way, no file
// with a second name, no folder below the assets); anything else is loaded anew each time.
//
// The folders' reports miss one kind of change: a second name made for a file outside them and
// a write through it (a folder hears of a change only through the name it was made by).
// So every file a load read is also held to its status of just before it was read: the same
// file, still of one name, with the same change time, or the load is read again. A change time
// taken in the same clock tick as a later change could equal it on a file system whose times
// advance in ticks, so a file changed that recently keeps its bytes and is read and compared
// instead, until its time lies before a find's start.
//
// A load is kept only if every folder it read from was already watched before its files were
// read, so that a change made while they were read is reported to the next find. A process that
// rewrites a scene's code itself brings the kept load up to date by the same rule
// (find_after_own_write): the reports are taken before the file is read again. Any thread.

#include "model/loaded_project.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <variant>
#include <vector>

namespace project {

class LoadCache {
public:
    // A folder a load read from, by its absolute path; reports of `ignored` in it change nothing
    // the load read (the project's lock file, opened for writing by every taker of the lock).
    struct Folder {
        std::string path;
        std::string ignored {};
    };

    // A file a load read, as it stood just before its bytes were read.
    struct File {
        std::string path; // absolute, reached without a link
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed {};
        // The bytes read, for a file changed within the tick the load began in (see above).
        std::optional<std::string> bytes;

        // The record of `bytes` read from `path` with `status`, by a load that began at `since`
        // (now_for_reads); nothing for a file that is no plain file of one name.
        static std::optional<File> of(
            std::string path, const struct stat& status, std::string_view bytes, const timespec& since);
    };

    // The clock the file system stamps change times with, read before a load reads anything.
    static timespec now_for_reads();

    // What a find that missed knows for the keep that follows its load.
    class Ticket {
    private:
        friend class LoadCache;
        bool m_valid = false;
        uint64_t m_generation = 0;
        std::vector<std::string> m_watched; // folders whose reports were complete at the find
    };

    LoadCache();
    ~LoadCache();
    LoadCache(const LoadCache&) = delete;
    LoadCache& operator=(const LoadCache&) = delete;

    static LoadCache& process();

    // The load kept for the canonical `root`, when no report came for its folders since it was
    // kept; otherwise the ticket for keep.
    std::variant<model::LoadedProject, Ticket> find(const std::filesystem::path& root);

    // Keeps `load`, read from `folders` and from `files`, for the next find of `root`, unless another
    // find saw a change meanwhile or one of `files` is not as it was read. Folders that were not watched yet
    // are watched from now on, and the load is kept only once they were; `trusted` runs only when it would be
    // kept, for the loader's last checks (false: keep nothing).
    void keep(const std::filesystem::path& root, Ticket ticket, const model::LoadedProject& load,
        std::vector<Folder> folders, std::vector<File> files, const std::function<bool()>& trusted);
    // The same, taking `load` rather than a copy of it.
    void keep(const std::filesystem::path& root, Ticket ticket, model::LoadedProject&& load,
        std::vector<Folder> folders, std::vector<File> files, const std::function<bool()>& trusted);

    // What find_after_own_write gives: the ticket for keep and, when nothing but the caller's write
    // was reported since the load kept for `root`, a copy of that load, which misses only that
    // write, with the folders and the files it was read from (those the write replaced left out).
    struct AfterOwnWrite {
        Ticket ticket;
        std::optional<model::LoadedProject> kept;
        std::vector<Folder> folders;
        std::vector<File> files;
    };

    // As find, for a caller that has just replaced files in the folder `folder` (absolute) and reads
    // them again after this call: the names reported in `folder` that `own` accepts (given the name
    // and whether its last report was its removal) are taken for that caller's, and with no other
    // report since the kept load was kept, that load comes with the ticket, for the caller to bring
    // up to date and keep. The kept load is given up either way, as it misses the write.
    AfterOwnWrite find_after_own_write(const std::filesystem::path& root, const std::string& folder,
        const std::function<bool(const std::string& name, bool gone)>& own);

    // Whether a copy of the load kept for `root` is ready for the next find, or on its way on the
    // background pool (for tests).
    enum class SpareState { None, Coming, Ready };
    SpareState spare_state(const std::filesystem::path& root);

    // Forgets every kept load and stops every watch (for tests).
    void clear();

private:
    struct Entry;

    // The entry of `root`, whose folder is `status`, made anew when another folder is there now;
    // nothing while the root cannot be watched.
    Entry* entry_at(const std::filesystem::path& root, const struct stat& status);
    // Takes the reports of the entry's folders for a find, noting the folders whose reports were
    // complete in `ticket`; true when none shows a change, the names `own` accepts in `own_folder`
    // aside.
    bool take_reports(Entry& entry, Ticket& ticket, const std::string* own_folder = nullptr,
        const std::function<bool(const std::string&, bool)>* own = nullptr);
    // Forgets the entry's kept load: a change was seen, so no ticket of before may keep one.
    void give_up_load(Entry& entry);
    // Makes `ticket` the one for a load that reads now.
    static void issue(const Entry& entry, Ticket& ticket);
    void keep_made(const std::filesystem::path& root, Ticket ticket, std::vector<Folder> folders,
        std::vector<File> files, const std::function<bool()>& trusted,
        const std::function<std::shared_ptr<const model::LoadedProject>()>& make);
    Entry* entry_for(const std::filesystem::path& root, const Ticket& ticket);
    // Whether each of the entry's files but those `skip` accepts is as the kept load read it; the
    // records of those read and compared again are brought up to date.
    static bool files_unchanged(Entry& entry, const std::function<bool(const File&)>& skip = {});
    // Replaces the entry's folders by `folders`; true when each was watched at the ticket's find.
    bool watch(
        Entry& entry, const std::filesystem::path& root, const Ticket& ticket, std::vector<Folder> folders);

    std::mutex m_mutex;
    std::unordered_map<std::string, std::unique_ptr<Entry>> m_entries;
    uint64_t m_uses = 0;
};

} // namespace project
