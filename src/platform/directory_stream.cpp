/*
 * Opens a directory by path, from an owned descriptor or from a copy of a borrowed one, then hands
 * out its entries one at a time, leaving the reason for a null entry in errno.
 */
#include "platform/directory_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>

namespace files {

DirectoryStream DirectoryStream::open(const std::filesystem::path& folder)
{
    return DirectoryStream(::opendir(folder.c_str()));
}

DirectoryStream DirectoryStream::adopt(FileDescriptor folder)
{
    if (!folder) return {};
    DIR* dir = ::fdopendir(folder.get());
    if (!dir) {
        // The caller reads why from errno, which closing the descriptor must not change.
        const int error = errno;
        folder.reset();
        errno = error;
        return {};
    }
    (void)folder.release();
    return DirectoryStream(dir);
}

DirectoryStream DirectoryStream::duplicate(int folder)
{
    // The copy shares its read position with the caller's descriptor.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return {};
    return adopt(FileDescriptor(copy));
}

const dirent* DirectoryStream::next()
{
    // readdir returns null both at the end and on error; errno stays 0 only at the end.
    errno = 0;
    return ::readdir(m_dir.get());
}

const dirent* DirectoryStream::next(EntryBudget& budget)
{
    for (;;) {
        const dirent* entry = next();
        if (!entry) return nullptr;
        const std::string_view name = entry->d_name;
        // These two names use none of the budget.
        if (name == "." || name == "..") continue;
        if (budget.count()) return entry;
        errno = E2BIG;
        return nullptr;
    }
}

} // namespace files
