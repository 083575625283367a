/*
 * Opens folders by descriptor and replaces files inside them through that descriptor, so a path is
 * resolved once and later steps can't be diverted by a change to it. A Folder comes from
 * open_folder_beneath or, one level at a time, from open_folder_in, and is then passed to
 * atomic_write_in. A write runs in a fixed order: create a temporary file, fill it, flush and
 * close it, rename it over the target, flush the folder. Failures before the rename leave the
 * target as it was, and TemporaryIn removes the temporary name.
 */
#include "platform/folder_handle.h"

#include "platform/files.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace files {

namespace {

constexpr int attempts_in_folder = 65536;

Result<void> write_in_failure(std::string_view action, const fs::path& path, int error)
{
    return fail(io_error(action, path, os_error_text(error)));
}

// The temporary file of one write in a folder: its name there goes unless it took the target's.
class TemporaryIn {
public:
    // `folder` is a borrowed descriptor that the destructor still uses, so the Folder it came from
    // must outlive this object.
    TemporaryIn(int folder, FileDescriptor fd, std::string name)
        : m_folder(folder)
        , m_fd(std::move(fd))
        , m_name(std::move(name))
    {
    }
    // A copy would unlink the same name a second time, perhaps after another file had taken it.
    TemporaryIn(const TemporaryIn&) = delete;
    TemporaryIn& operator=(const TemporaryIn&) = delete;
    ~TemporaryIn()
    {
        m_fd.reset();
        if (!m_named) ::unlinkat(m_folder, m_name.c_str(), 0);
    }

    FileDescriptor& fd() { return m_fd; }
    const std::string& name() const { return m_name; }
    // Call only after the rename has succeeded: from then on the destructor leaves the old
    // temporary name alone.
    void named() { m_named = true; }

private:
    int m_folder;
    FileDescriptor m_fd;
    std::string m_name;
    bool m_named = false;
};

Result<std::unique_ptr<TemporaryIn>> create_temporary_in(const Folder& folder)
{
    // Interrupted opens use up attempts as well as names already taken, so the loop is bounded in
    // both cases.
    for (int attempt = 0; attempt < attempts_in_folder; ++attempt) {
        std::string name = temporary_file_name();
        // O_EXCL makes an existing entry, even a link, fail with EEXIST instead of being opened.
        // The file keeps mode 0600 when it is renamed over the target.
        FileDescriptor fd(
            ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // On the heap because TemporaryIn can be neither copied nor moved, while the pointer can
        // travel out through the Result.
        if (fd) return std::make_unique<TemporaryIn>(folder.fd(), std::move(fd), std::move(name));
        if (errno == EEXIST || errno == EINTR) continue;
        return fail(io_error("create temporary file in", folder.path(), os_error_text(errno)));
    }
    return fail(io_error("create temporary file in", folder.path(), os_error_text(EEXIST)));
}

Result<void> write_pieces_in(int fd, const fs::path& target, std::span<const std::string_view> pieces)
{
    for (const std::string_view piece : pieces) {
        size_t done = 0;
        // A write may take only part of a piece: if 4 of 10 bytes go out, the next call starts at
        // offset 4 with 6 left. An empty piece skips the loop.
        while (done < piece.size()) {
            const ssize_t written = write_to(fd, piece.data() + done, piece.size() - done, target);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return write_in_failure("write temporary file for", target, errno);
            // Zero sets no errno and makes no progress, so retrying could loop forever.
            if (written == 0)
                return fail(io_error("write temporary file for", target, "failed to write whole buffer"));
            done += static_cast<size_t>(written);
        }
    }
    return {};
}

} // namespace

bool is_single_name(std::string_view name)
{
    // A '/' would make openat walk through further folders, and a NUL would cut the name short at
    // c_str(): "a\0b" would act on "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

Result<Folder> open_folder_beneath(const fs::path& root, const fs::path& relative, std::string_view action)
{
    // Joining an empty path would add a trailing slash to the root in error texts.
    const fs::path shown = relative.empty() ? root : root / relative;
    FileDescriptor fd = open_beneath(root, relative, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(io_error(action, shown, os_error_text(errno)));
    return Folder(std::move(fd), shown);
}

Result<Folder> open_folder_in(const Folder& parent, std::string_view name, std::string_view action)
{
    const fs::path shown = parent / name;
    // Checked before opening because O_NOFOLLOW covers only the last component: with "a/b", a link
    // at "a" would be followed.
    if (!is_single_name(name)) return fail(io_error(action, shown, os_error_text(EINVAL)));
    FileDescriptor fd(
        ::openat(parent.fd(), std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // O_NOFOLLOW beside O_DIRECTORY gives ENOTDIR for a link: said as a link.
    if (!fd) {
        // Saved first, since fstatat below may overwrite errno.
        const int error = errno;
        struct stat status { };
        // A plain file gives ENOTDIR too, so the entry itself is examined. If that look fails, the
        // first error is reported.
        const bool link = error == ENOTDIR
            && ::fstatat(parent.fd(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(status.st_mode);
        return fail(io_error(action, shown, os_error_text(link ? ELOOP : error)));
    }
    return Folder(std::move(fd), shown);
}

Result<void> atomic_write_in(const Folder& folder, std::string_view name, std::string_view bytes)
{
    return atomic_write_in(folder, name, std::span<const std::string_view>(&bytes, 1));
}

Result<void> atomic_write_in(
    const Folder& folder, std::string_view name, std::span<const std::string_view> pieces)
{
    const fs::path target = folder / name;
    if (!is_single_name(name)) return write_in_failure("replace", target, EINVAL);
    const auto file = TRY(create_temporary_in(folder));
    // An early return from here on destroys `file`, which closes and unlinks the temporary file.
    TRY(write_pieces_in(file->fd().get(), target, pieces));
    // The data is flushed before the rename, so that a crash can't leave the target's name on
    // contents that never reached the disk.
    if (const int error = flush_file(file->fd().get(), target))
        return write_in_failure("flush temporary file for", target, error);
    // A failed close can be the first report of a failed write on network file systems.
    if (file->fd().close() != 0) return write_in_failure("flush temporary file for", target, errno);
    const std::string entry(name);
    // A nonzero result is reported as if the rename had failed with that error, and the target
    // stays untouched.
    if (const int chosen = change_point("rename", watched_path(folder.fd(), entry)))
        return write_in_failure("replace", target, chosen);
    if (::renameat(folder.fd(), file->name().c_str(), folder.fd(), entry.c_str()) != 0)
        return write_in_failure("replace", target, errno);
    file->named();
    note_write(WriteStep::Named, target);
    // The rename itself becomes durable only with the folder's flush. A failure here is returned
    // although the new contents already stand under the name, so an error does not prove that the
    // old file is still there.
    if (const int error = flush_folder(folder.fd(), target))
        return write_in_failure("flush directory of", target, error);
    return {};
}

} // namespace files
