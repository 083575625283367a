/*
 * Carries out changes to names in folders and reports each as an errno plus whether the change
 * took place. The path forms pass AT_FDCWD to their fd-relative forms, apart from the symlink, the
 * tree walk and the choice between file and folder removal, which work on paths. A change first
 * asks change_point, whose nonzero answer ends it as an errno before the disk is touched, then
 * makes its system call. New names then go through flush_holder_at, unless the caller skips that;
 * removals end without a flush.
 */
#include "platform/name_changes.h"

#include "platform/directory_stream.h"
#include "platform/files.h"
#include "platform/write_watch.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace files {

namespace {

// The folder that holds `name` in the folder open at `folder`, forced to disk: 0 or the errno.
int flush_holder_at(int folder, const fs::path& name)
{
    // Opened anew even for `folder` itself, which may be a handle (O_PATH) that cannot be flushed.
    const fs::path holder = name.parent_path();
    // A bare name has an empty parent path, which openat would refuse with ENOENT, so "." stands
    // for `folder` itself. With "a/b" the folder flushed is "a" below `folder`; an absolute name
    // ignores `folder`.
    const FileDescriptor fd(
        ::openat(folder, holder.empty() ? "." : holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return flush_folder(fd.get(), watched_path(folder, name));
}

// A change that made a new name at `to`: done once the name is on disk.
NameChange made_at(int folder, const fs::path& to)
{
    // `made` is true whatever the flush gives: a flush that fails with EIO yields error EIO and
    // made true, since the name is already visible.
    return NameChange {.error = flush_holder_at(folder, to), .made = true};
}

NameChange failed(int error)
{
    return NameChange {.error = error, .made = false};
}

bool same_folder(int from_folder, const fs::path& from, int to_folder, const fs::path& to)
{
    // Compares descriptor numbers and path text, not inodes. "a/x" and "a/y" match; "a/x" and
    // "./a/y" do not, which costs only a second flush of the same folder.
    return from_folder == to_folder && from.parent_path() == to.parent_path();
}

int rename_refusing_to_replace(int from_folder, const fs::path& from, int to_folder, const fs::path& to)
{
    return rename_without_replacing(from_folder, from.c_str(), to_folder, to.c_str());
}

} // namespace

NameChange rename_at(
    int from_folder, const fs::path& from, int to_folder, const fs::path& to, Replace replace, Flush flush)
{
    if (const int chosen = change_point("rename", watched_path(to_folder, to))) return failed(chosen);
    if (replace == Replace::No) {
        if (const int error = rename_refusing_to_replace(from_folder, from, to_folder, to))
            return failed(error);
    } else if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0) {
        return failed(errno);
    }
    // Here error 0 means only that the rename is in place, not that it is on disk.
    if (flush == Flush::Skip) return NameChange {.error = 0, .made = true};
    NameChange change = made_at(to_folder, to);
    // The old folder is flushed only after the new one succeeded, so the first error is the one
    // reported. Assigning only `error` keeps `made` true.
    if (change && !same_folder(from_folder, from, to_folder, to))
        change.error = flush_holder_at(from_folder, from);
    return change;
}

NameChange rename(const fs::path& from, const fs::path& to, Replace replace, Flush flush)
{
    return rename_at(AT_FDCWD, from, AT_FDCWD, to, replace, flush);
}

NameChange exchange_at(int first_folder, const fs::path& first, int second_folder, const fs::path& second)
{
    if (const int chosen = change_point("exchange", watched_path(second_folder, second)))
        return failed(chosen);
    // EINVAL is one of the codes cannot_exchange accepts, so callers take the same path as on a
    // file system without exchange.
    if (exchange_and_links_refused()) return failed(EINVAL);
    if (::renameat2(first_folder, first.c_str(), second_folder, second.c_str(), RENAME_EXCHANGE) != 0)
        return failed(errno);
    NameChange change = made_at(second_folder, second);
    if (change && !same_folder(first_folder, first, second_folder, second))
        change.error = flush_holder_at(first_folder, first);
    return change;
}

NameChange exchange(const fs::path& first, const fs::path& second)
{
    return exchange_at(AT_FDCWD, first, AT_FDCWD, second);
}

bool cannot_exchange(const NameChange& change)
{
    // The test of `made` matters because a flush can fail with EINVAL too: that exchange has
    // happened, and a fallback that took it as undone would work on swapped names.
    return !change.made && (change.error == EINVAL || change.error == ENOSYS || change.error == EOPNOTSUPP);
}

NameChange remove_file_at(int folder, const fs::path& name)
{
    if (const int chosen = change_point("remove", watched_path(folder, name))) return failed(chosen);
    if (::unlinkat(folder, name.c_str(), 0) != 0) return failed(errno);
    return NameChange {.error = 0, .made = true};
}

NameChange remove_file(const fs::path& path)
{
    return remove_file_at(AT_FDCWD, path);
}

NameChange remove_entry(const fs::path& path)
{
    struct stat status { };
    // lstat looks at the link itself, so a link to a folder is unlinked as a file. When lstat
    // fails, remove_file runs anyway and its unlink supplies the errno, such as ENOENT.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return remove_folder(path);
    return remove_file(path);
}

NameChange remove_folder_at(int folder, const fs::path& name)
{
    if (const int chosen = change_point("remove folder", watched_path(folder, name))) return failed(chosen);
    // AT_REMOVEDIR makes unlinkat act as rmdir, so a folder that still has entries is refused.
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return failed(errno);
    return NameChange {.error = 0, .made = true};
}

NameChange remove_folder(const fs::path& path)
{
    return remove_folder_at(AT_FDCWD, path);
}

NameChange remove_tree(const fs::path& path)
{
    struct stat status { };
    // A default NameChange has error 0 and made false: success with nothing changed. The recursion
    // relies on this when an entry vanishes between the listing and its removal.
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? NameChange {} : failed(errno);
    if (!S_ISDIR(status.st_mode)) return remove_file(path);
    // Listed first: removing entries while the listing is open may skip some.
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, error); !error && it != fs::directory_iterator();
         it.increment(error))
        entries.push_back(it->path());
    // A listing that broke off ends the call before any entry of this folder is removed.
    if (error) return failed(error.value());
    for (const fs::path& entry : entries) {
        const NameChange removed = remove_tree(entry);
        // Entries removed earlier stay removed. If the second of three fails with EACCES, the
        // first is gone, the third is untouched, and the result describes the second alone, not
        // the tree.
        if (!removed) return removed;
    }
    return remove_folder(path);
}

NameChange remove_tree_at(int folder, const fs::path& name)
{
    struct stat status { };
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? NameChange {} : failed(errno);
    if (!S_ISDIR(status.st_mode)) return remove_file_at(folder, name);
    std::vector<std::string> entries;
    {
        // Listed first: removing entries while the listing is open may skip some.
        DirectoryStream listing = DirectoryStream::adopt(
            FileDescriptor(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        // O_NOFOLLOW covers the gap after fstatat: if the folder has been replaced by a link
        // meanwhile, the open fails instead of listing the link's target.
        if (!listing) return failed(errno);
        while (const dirent* entry = listing.next()) {
            const std::string_view entry_name = entry->d_name;
            if (entry_name != "." && entry_name != "..") entries.emplace_back(entry_name);
        }
        // A null entry ends the loop both at the end of the folder and on a read error; errno
        // tells them apart, so a partial list is never acted on.
        if (errno != 0) return failed(errno);
        for (const std::string& entry : entries) {
            // Entries are resolved against the open listing, not a path, so moving a parent folder
            // cannot redirect the walk. The listing stays open during the recursion, which holds
            // one descriptor per nesting level.
            const NameChange removed = remove_tree_at(listing.fd(), entry);
            if (!removed) return removed;
        }
    }
    return remove_folder_at(folder, name);
}

NameChange make_folder_at(int parent, const fs::path& name, mode_t mode)
{
    if (const int chosen = change_point("make folder", watched_path(parent, name))) return failed(chosen);
    // A second hook, asked after the change point: a nonzero answer is returned as the errno and
    // no folder is made.
    if (const int full = space_point(watched_path(parent, name))) return failed(full);
    if (::mkdirat(parent, name.c_str(), mode) != 0) return failed(errno);
    return made_at(parent, name);
}

NameChange make_folder(const fs::path& path, mode_t mode)
{
    return make_folder_at(AT_FDCWD, path, mode);
}

NameChange make_symlink(const fs::path& target, const fs::path& link)
{
    if (const int chosen = change_point("link", link)) return failed(chosen);
    if (exchange_and_links_refused()) return failed(EPERM);
    // The target is stored as text and not looked up, so it may be missing; a relative one is
    // later resolved from the link's folder.
    if (::symlink(target.c_str(), link.c_str()) != 0) return failed(errno);
    return made_at(AT_FDCWD, link);
}

NameChange make_link_at(int from_folder, const fs::path& from, int to_folder, const fs::path& to, int flags)
{
    if (const int chosen = change_point("link", watched_path(to_folder, to))) return failed(chosen);
    if (exchange_and_links_refused()) return failed(EPERM);
    if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), flags) != 0) return failed(errno);
    return made_at(to_folder, to);
}

FileDescriptor open_file_at(int folder, const fs::path& name, int flags, mode_t mode, Flush flush)
{
    // Only a name that the open makes is a change: an existing file is opened without one.
    if (!(flags & O_EXCL)) {
        // Tried without O_CREAT to learn whether the name exists, and without O_TRUNC, so emptying
        // an existing file is left to ftruncate below. With O_EXCL this step is skipped, as an
        // existing name must then fail.
        FileDescriptor existing(::openat(folder, name.c_str(), flags & ~(O_CREAT | O_TRUNC), mode));
        if (existing) {
            if ((flags & O_TRUNC) && ::ftruncate(existing.get(), 0) != 0) return FileDescriptor();
            return existing;
        }
        // Only ENOENT leads on to creation. With another error, such as EACCES, the empty
        // descriptor goes back with errno from the open.
        if (errno != ENOENT) return existing;
    }
    if (const int chosen = change_point("create", watched_path(folder, name))) {
        errno = chosen;
        return FileDescriptor();
    }
    // Uses the caller's full flags, so if another process made the name since the first try, the
    // open still succeeds without O_EXCL and gives EEXIST with it.
    FileDescriptor fd(::openat(folder, name.c_str(), flags, mode));
    if (!fd || flush == Flush::Skip) return fd;
    if (const int error = flush_holder_at(folder, name)) {
        errno = error;
        return FileDescriptor();
    }
    return fd;
}

FileDescriptor open_file(const fs::path& path, int flags, mode_t mode, Flush flush)
{
    return open_file_at(AT_FDCWD, path, flags, mode, flush);
}

} // namespace files
