#pragma once

// The names changed in watched folders since they were last taken, as Linux's inotify reports
// them: every entry created, removed, renamed, written or changed in its attributes through the
// folder, by any process. It lets a cache of what was read from a folder's files trust the
// entries nobody touched without a stat of each. What the folder's watch cannot see (a link's
// target, a file changed through another of its names, a write through a shared mapping) must not
// be trusted on its word: the caller checks those entries itself. A folder on a file system that
// other machines may change (network, FUSE, overlays) is never trusted: their changes reach no
// report here.

#include "platform/file_descriptor.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>

namespace files {

class FolderChanges {
public:
    // Without an inotify instance (the user's limit reached) no folder is ever trusted.
    FolderChanges();
    FolderChanges(FolderChanges&&) noexcept = default;
    FolderChanges& operator=(FolderChanges&&) noexcept = default;

    // The names reported in the folder open as `folder`, known by `key`, since the last call for
    // that key; nothing when its reports cannot be trusted: it was not watched before this call,
    // its watch was lost or overflowed, or another folder is now at the key. It is watched from
    // this call on. Not thread-safe: the caller serialises the calls. With `gone`, the names whose
    // last report was their removal (removed, or renamed away) are put there too: no entry has
    // such a name now, as putting one there again would have been reported after it.
    std::optional<std::unordered_set<std::string>> take(
        const std::string& key, int folder, std::unordered_set<std::string>* gone = nullptr);

    // Takes in the reports that came since the last call of either.
    void collect();
    // As take above, from the reports collected so far, for a folder watched through an earlier
    // call, without looking at what is at the key now: for the caller that knows by other means
    // (the reports of the folder that holds it) that nothing else was put there. Nothing when it
    // is not watched or its reports were lost. `gone` as above.
    std::optional<std::unordered_set<std::string>> take(
        const std::string& key, std::unordered_set<std::string>* gone = nullptr);

    // Stops watching the folder known by `key`.
    void forget(const std::string& key);

private:
    struct Watched {
        int watch = -1;
        dev_t device = 0;
        ino_t inode = 0;
        bool lost = false; // reports were missed: nothing is known until it is watched anew
        std::unordered_set<std::string> changed;
        std::unordered_set<std::string> gone; // among `changed`
    };

    void unwatch(Watched& watched);

    FileDescriptor m_notify;
    std::unordered_map<std::string, Watched> m_folders;
    std::unordered_map<int, std::string> m_keys; // watch -> key
};

} // namespace files
