#pragma once

// The one owner of an open directory stream (opendir(3) and fdopendir(3)): closed exactly once, on
// destruction. A stream that could not be opened is empty, with errno telling why, as the calls it
// wraps do.

#include "platform/file_descriptor.h"

#include <dirent.h>
#include <filesystem>
#include <memory>

namespace files {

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
