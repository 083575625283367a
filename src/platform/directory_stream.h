#pragma once

// The one owner of an open directory stream (opendir(3) and fdopendir(3)): closed exactly once, on
// destruction. A stream that could not be opened is empty, with errno telling why, as the calls it
// wraps do.

#include "platform/file_descriptor.h"

#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <memory>

namespace files {

// How many entries a listing may read, counted as it reads them ("." and ".." are not entries):
// over one folder, or over a walk of several folders that share one count. A folder may come from
// anyone, and a listing that held every name before it counted would cost what the folder holds;
// one that stops at its bound costs about the bound, whatever the folder holds.
class EntryBudget {
public:
    explicit constexpr EntryBudget(uint64_t bound)
        : m_bound(bound)
    {
    }

    uint64_t bound() const { return m_bound; }
    // Counts one entry: false once the count passes the bound (and from then on).
    bool count()
    {
        if (m_counted > m_bound) return false;
        ++m_counted;
        return m_counted <= m_bound;
    }
    // Whether the count passed the bound: the listing stopped before its end.
    bool passed() const { return m_counted > m_bound; }

private:
    uint64_t m_bound;
    uint64_t m_counted = 0;
};

class DirectoryStream {
public:
    DirectoryStream() = default;

    // Lists the folder at `folder`, following a link there as opendir(3) does.
    static DirectoryStream open(const std::filesystem::path& folder);
    // Lists the folder open as `folder`, which the stream then owns (also when it cannot be
    // listed: the descriptor is closed then). An empty `folder` gives an empty stream, errno as
    // the failed open left it.
    static DirectoryStream adopt(FileDescriptor folder);
    // Lists the folder open as `folder` through a duplicate of the descriptor (close-on-exec), so
    // `folder` stays the caller's.
    static DirectoryStream duplicate(int folder);

    explicit operator bool() const { return m_dir != nullptr; }
    DIR* get() const { return m_dir.get(); }
    // The descriptor the stream reads, for calls relative to the folder (fstatat, unlinkat).
    int fd() const { return ::dirfd(m_dir.get()); }
    // The next entry, "." and ".." included, or null at the end; errno is cleared first, so after
    // a null a non-zero errno means the listing failed.
    const dirent* next();
    // The next entry other than "." and "..", counted against `budget`; null at the end, or once
    // the count passes the bound (`budget.passed()`, errno E2BIG, so that a caller that takes a
    // non-zero errno for a failed listing never takes a stopped one for a whole one).
    const dirent* next(EntryBudget& budget);

private:
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    explicit DirectoryStream(DIR* dir)
        : m_dir(dir)
    {
    }
    std::unique_ptr<DIR, Closer> m_dir;
};

} // namespace files
