/*
 * Reads a path's metadata with one lstat call into a kind, size and time, and builds on that
 * reading to refuse FIFOs, sockets and devices.
 */
#include "ai/agent_fs/file_entry.h"

#include "platform/files.h"
#include "platform/os_error.h"

#include <cerrno>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace agent_fs {

std::string_view FileEntry::kind_text() const
{
    switch (kind) {
    case Kind::Directory:
        return "directory";
    case Kind::Symlink:
        return "symlink";
    case Kind::Fifo:
        return "fifo";
    case Kind::Socket:
        return "socket";
    case Kind::Device:
        return "device";
    case Kind::File:
        break;
    }
    return "file";
}

Result<FileEntry> FileEntry::inspect(const fs::path& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return fail(files::io_error("inspect", path, os_error_text(errno)));
    FileEntry entry;
    if (S_ISDIR(info.st_mode))
        entry.kind = Kind::Directory;
    else if (S_ISLNK(info.st_mode))
        entry.kind = Kind::Symlink;
    else if (S_ISFIFO(info.st_mode))
        entry.kind = Kind::Fifo;
    else if (S_ISSOCK(info.st_mode))
        entry.kind = Kind::Socket;
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        entry.kind = Kind::Device;
    // Kind keeps its File default when no test above matches, so this flag alone tells a regular
    // file from an unknown type.
    entry.m_regular = S_ISREG(info.st_mode);
    entry.size_bytes = static_cast<uint64_t>(info.st_size);
    // A negative time would wrap to a huge unsigned number, so it leaves modified empty.
    if (info.st_mtim.tv_sec >= 0) entry.modified = static_cast<uint64_t>(info.st_mtim.tv_sec);
    return entry;
}

Result<void> FileEntry::refuse_special(const fs::path& path, std::string_view action)
{
    const auto entry = inspect(path);
    // Any inspect failure passes, not only a missing path.
    if (!entry || entry->is_regular_file()) return {};
    switch (entry->kind) {
    case Kind::Fifo:
    case Kind::Socket:
    case Kind::Device:
        return fail(files::io_error(action, path, "not a regular file"));
    // A symlink passes whatever its target is, as inspect reads the link itself.
    default:
        return {};
    }
}

} // namespace agent_fs
