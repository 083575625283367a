/*
 * Turns relative names into paths checked to resolve inside the project root, for reading, for
 * creating and for making folders. Nothing is kept between calls, so each result describes the
 * disk only as it was at that moment, and a failed check goes straight back to the caller.
 */
#include "project/scene_paths.h"

#include "platform/os_error.h"
#include "project/files.h"
#include "project/project_paths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace project {

namespace {

// A dangling link counts as existing, and so does a path whose status cannot be read, since only a
// definite not-found gives false.
bool exists_without_following(const fs::path& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

} // namespace

Result<ProjectFile> existing_project_file(const fs::path& root, std::string_view relative)
{
    const fs::path path = root / relative;
    fs::path canonical = TRY(canonical_project_file(root, path));
    fs::path entry = TRY(project_write_target(root, path));
    return ProjectFile {std::move(canonical), std::move(entry)};
}

Result<void> check_new_project_file(const fs::path& root, std::string_view relative)
{
    const fs::path path = root / relative;
    fs::path folder = path.parent_path();
    // A folder still to be made is made inside the nearest existing one, so that one decides.
    while (folder != root && folder.has_relative_path() && !exists_without_following(folder))
        folder = folder.parent_path();
    TRY(canonical_project_file(root, folder));
    return {};
}

Result<fs::path> project_folder(
    const fs::path& root, const fs::path& relative, std::string_view action, const fs::path& reported)
{
    fs::path current = root;
    for (const fs::path& part : relative) {
        const fs::path next = current / part;
        std::error_code error;
        // For a folder already there this returns false with no error, so only false together with
        // an error is a failure.
        if (!fs::create_directory(next, error) && error)
            return fail(io_error(
                action, reported.empty() ? root / relative : reported, os_error_text(error.value())));
        current = TRY(canonical_project_file(root, next));
    }
    return current;
}

} // namespace project
