#include "cloud/sync/cloud_candidate.h"

#include "platform/files.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/folder_swaps.h"
#include "project/project_paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

namespace cloud {
namespace fs = std::filesystem;

namespace {

bool is_safe_relative(std::string_view relative, std::string_view required_prefix)
{
    if (relative.empty() || relative.front() == '/') return false;
    if (relative.find('\\') != std::string_view::npos) return false;
    if (!relative.starts_with(required_prefix)) return false;
    // Every piece between slashes must name something: an empty piece (a doubled or trailing
    // slash), "." and ".." are refused, so the joined path stays where the root puts it.
    std::size_t start = 0;
    while (true) {
        const auto end = relative.find('/', start);
        const auto piece
            = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Moves the replaced project from `aside` into the new one's backups: the backup's path, or the
// text of the failure. The new project is in place; a problem with the backup is only reported,
// and the install's mark stays for the next open, which moves the backup then (folder_swaps.h).
std::string move_to_backups(const fs::path& project, const fs::path& aside, const std::string& id)
{
    const auto backup = project / fs::path(std::string(backups_folder)) / fmt::format("before-cloud-{}", id);
    // A backups folder whose flush failed is there all the same; the move into it goes on, so
    // that the result names where the old project is rather than a step that did not fail. One
    // reached through a link is not the project's: the old project stays aside.
    const auto backups = project::own_project_folder(project, std::string(backups_folder), "create");
    if (!backups) return fmt::format("{} (backup folder move failed: {})", aside.string(), backups.error());
    const auto moved = files::rename(aside, backup);
    // A move whose flush failed is made all the same: the backup is where the result says.
    if (!moved && !moved.made)
        return fmt::format("{} (backup folder move failed: {})", aside.string(), os_error_text(moved.error));
    (void)files::remove_file(project::install_marker(project, id));
    return backup.string();
}

// Marks the candidate as the new project of install `id`, so that an open after a kill can tell it
// from the old one whichever name it is under. Best effort: a candidate that cannot be marked (its
// ".kestrovan" is no folder, say) is installed all the same; an open after a kill then takes the
// unmarked hidden sibling for the replaced project and moves it into the backups of the project in
// place, which loses nothing but may file the new project there if the kill came before the swap.
void mark_candidate(const fs::path& candidate, const std::string& id)
{
    const fs::path marker = project::install_marker(candidate, id);
    std::error_code ignored;
    if (!fs::is_directory(candidate, ignored)) return;
    // Its own ".kestrovan" only: nothing above it is made.
    if (const auto made = files::make_folder(marker.parent_path());
        !made && !made.made && !fs::is_directory(marker.parent_path(), ignored))
        return;
    // A mark whose flush failed stays: it is there for every process, so a kill, which it is
    // for, leaves it to tell the two projects apart. Taking it away would make this install the
    // unmarked kind, whose new project an open after a kill before the swap takes for the old one.
    (void)files::FileDescriptor(files::open_file(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// The install failed with the candidate back under its own name: it goes back unmarked.
void unmark(const fs::path& candidate, const std::string& id)
{
    (void)files::remove_file(project::install_marker(candidate, id));
}

std::string install_failure(int error)
{
    return fmt::format("Could not atomically install the Cloud project: {}", os_error_text(error));
}

std::string backup_failure(int error)
{
    return fmt::format("Could not stage the current local project for backup: {}", os_error_text(error));
}

// Where the file system cannot exchange two names: the old project is renamed to a hidden sibling
// whose name says it is the old one, then the marked candidate (under `staged`) to the project's
// path. A kill between the two leaves no project at the path and both beside it; the next open
// puts the old one back (folder_swaps.h). The old project's sibling, or the failure with both
// folders back where they were.
Result<fs::path> replace_by_renames(const fs::path& project, const fs::path& staged,
    const fs::path& candidate, const std::string& name, const std::string& id)
{
    const fs::path replaced
        = project.parent_path() / project::swap_sibling_name(name, project::SwapSibling::Replaced, id);
    if (const auto moved = files::rename(project, replaced, files::Replace::No); !moved) {
        if (moved.made) (void)files::rename(replaced, project);
        (void)files::rename(staged, candidate);
        unmark(candidate, id);
        return fail(backup_failure(moved.error));
    }
    if (const auto placed = files::rename(staged, project, files::Replace::No); !placed) {
        if (placed.made) (void)files::rename(project, staged);
        (void)files::rename(replaced, project);
        (void)files::rename(staged, candidate);
        unmark(candidate, id);
        return fail(install_failure(placed.error));
    }
    return replaced;
}

} // namespace

Result<fs::path> validated_candidate_path(
    const fs::path& root, std::string_view relative, std::string_view required_prefix)
{
    if (!is_safe_relative(relative, required_prefix))
        return fail(fmt::format("Cloud revision contains unsafe path {}.", text::quote_debug(relative)));
    return root / fs::path(std::string(relative));
}

bool has_parent_folder(const fs::path& project)
{
    return project.has_parent_path() && project.parent_path() != project && project.has_filename();
}

Result<std::string> project_folder_name(const fs::path& project)
{
    const auto name = project.filename().native();
    if (name.empty() || text::to_valid_utf8(name) != name)
        return fail(std::string(folder_name_not_utf8_text));
    return name;
}

Result<std::string> install_cloud_candidate(const fs::path& project, const fs::path& candidate)
{
    if (!has_parent_folder(project)) return fail(std::string(no_parent_for_update_text));
    const auto name = TRY(project_folder_name(project));
    const auto id = ids::uuid_v4_simple();
    const auto aside
        = project.parent_path() / project::swap_sibling_name(name, project::SwapSibling::Backup, id);

    struct stat status { };
    if (::lstat(project.c_str(), &status) != 0) return fail(backup_failure(errno));
    mark_candidate(candidate, id);
    // The candidate takes the backup's name first, so that whichever step a crash interrupts, the
    // project's path holds a whole project and a hidden sibling so named holds the other one; the
    // mark tells which is which. A step that was made but whose flush failed is undone like one that
    // failed: the install either is in place with its name on disk, or is not in place at all.
    if (const auto staged = files::rename(candidate, aside); !staged) {
        if (staged.made) (void)files::rename(aside, candidate);
        unmark(candidate, id);
        return fail(install_failure(staged.error));
    }
    const auto swapped = files::exchange(aside, project);
    if (!swapped && !files::cannot_exchange(swapped)) {
        if (swapped.made) (void)files::exchange(aside, project); // an exchange is its own undo
        (void)files::rename(aside, candidate);
        unmark(candidate, id);
        return fail(install_failure(swapped.error));
    }
    if (swapped) return move_to_backups(project, aside, id);
    const fs::path replaced = TRY(replace_by_renames(project, aside, candidate, name, id));
    return move_to_backups(project, replaced, id);
}

} // namespace cloud
