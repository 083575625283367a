/*
 * Opens or creates a project's folders as handles and writes files through them by name. Openers
 * take a parent handle, so a command starts at the root and works downwards; the writers check the
 * content first and then replace the file atomically.
 */
#include "project/open_folders.h"

#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "project/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace project {

Result<files::Folder> open_project_root(const fs::path& root)
{
    return files::open_folder_beneath(root, fs::path(), "open project folder");
}

// The look at the entry after a failed open just selects the message. It never turns failure into
// success, and a missing name keeps the original error.
Result<files::Folder> open_own_folder(
    const files::Folder& parent, std::string_view name, std::string_view action)
{
    auto opened = files::open_folder_in(parent, name, action);
    if (opened) return opened;
    struct stat status { };
    if (::fstatat(parent.fd(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
        && !S_ISDIR(status.st_mode))
        return fail(own_folder_refusal(parent / name));
    return opened;
}

Result<files::Folder> open_or_make_own_folder(
    const files::Folder& parent, std::string_view name, std::string_view action)
{
    struct stat status { };
    // Not following links means a dangling link counts as present: nothing is made, and
    // open_own_folder refuses it.
    if (::fstatat(parent.fd(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
        && errno == ENOENT) {
        // A folder whose flush failed is there all the same; one that another process made
        // meanwhile is as good.
        const files::NameChange made = files::make_folder_at(parent.fd(), std::string(name));
        if (!made && !made.made && made.error != EEXIST)
            return fail(io_error(action, parent / name, os_error_text(made.error)));
    }
    return open_own_folder(parent, name, action);
}

Result<void> write_project_json_in(
    ProjectFileKind kind, const files::Folder& folder, std::string_view name, const json::Value& document)
{
    // Text is produced before the write, so a refusal leaves any existing file untouched.
    const std::string bytes = TRY(project_json_text(kind, folder / name, document));
    return files::atomic_write_in(folder, name, bytes);
}

Result<void> write_project_file_in(
    ProjectFileKind kind, const files::Folder& folder, std::string_view name, std::string_view bytes)
{
    TRY(check_file_size(kind, folder / name, bytes.size(), "write"));
    return files::atomic_write_in(folder, name, bytes);
}

} // namespace project
