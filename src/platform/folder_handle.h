#pragma once

// Changes made beneath a folder opened once. A folder checked by its path and then used by its path
// again may be another one by then: another user of a shared folder, or a sync client applying a
// collaborator's change, can put a link to a folder elsewhere at its name between the check and
// the change, and every change through the path would land there. A folder opened here, without
// following a link on the way, stays the folder that was checked: each change through it
// (name_changes.h's fd-relative forms, atomic_write_in below) lands in it, whatever its path
// holds since. Each change is a crash point in test builds and each new name is flushed, as for
// the path-based forms.

#include "platform/file_descriptor.h"
#include "platform/result.h"

#include <filesystem>
#include <span>
#include <string_view>

namespace files {

// An open folder (O_RDONLY | O_DIRECTORY, so that it can be flushed) and the path that texts name
// it by, the one it was reached through.
class Folder {
public:
    Folder() = default;
    Folder(FileDescriptor fd, std::filesystem::path path)
        : m_fd(std::move(fd))
        , m_path(std::move(path))
    {
    }

    int fd() const { return m_fd.get(); }
    const std::filesystem::path& path() const { return m_path; }
    explicit operator bool() const { return static_cast<bool>(m_fd); }

    // The path that texts name `name` in this folder by.
    std::filesystem::path operator/(const std::filesystem::path& name) const { return m_path / name; }

private:
    FileDescriptor m_fd;
    std::filesystem::path m_path;
};

// True for one name of a folder's entry: not empty, no '/', no NUL byte, neither "." nor "..".
bool is_single_name(std::string_view name);

// The folder at `relative` below `root` (empty for `root` itself), reached as open_beneath reaches
// it: no link anywhere on the way nor at the folder itself, never outside `root`. Failures:
// io_error(action, root/relative, ...), with ELOOP's text for a link and EXDEV's for a way out.
Result<Folder> open_folder_beneath(
    const std::filesystem::path& root, const std::filesystem::path& relative, std::string_view action);

// The folder `name` (a single name) in `parent`, without following a link there. Failures as above.
Result<Folder> open_folder_in(const Folder& parent, std::string_view name, std::string_view action);

// atomic_write (files.h) of `name`, a single name, in `folder`: the temporary file is made in that
// folder, renamed over `name` there and the folder flushed through its descriptor, so that the write
// lands in the folder that was opened whatever its path holds meanwhile. A link at `name` is
// replaced, never followed. Texts and steps as atomic_write's, naming folder/name; a name that is
// not a single one fails with EINVAL's text, nothing written.
Result<void> atomic_write_in(const Folder& folder, std::string_view name, std::string_view bytes);
Result<void> atomic_write_in(
    const Folder& folder, std::string_view name, std::span<const std::string_view> pieces);

} // namespace files
