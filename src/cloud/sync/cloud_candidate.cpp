#include "cloud/sync/cloud_candidate.h"

#include "platform/files.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "platform/text/text.h"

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
// text of the failure. The new project is in place; a problem with the backup is only reported.
std::string move_to_backups(const fs::path& project, const fs::path& aside, const std::string& id)
{
    std::error_code error;
    const auto backups = project / fs::path(std::string(backups_folder));
    fs::create_directories(backups, error);
    if (error) return fmt::format("{} (backup folder move failed: {})", aside.string(), os_error_text(error));
    const auto backup = backups / fmt::format("before-cloud-{}", id);
    fs::rename(aside, backup, error);
    if (error) return fmt::format("{} (backup folder move failed: {})", aside.string(), os_error_text(error));
    return backup.string();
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

bool exchange_folders(const fs::path& first, const fs::path& second, std::error_code& error)
{
    error.clear();
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    error.assign(errno, std::generic_category());
    return false;
}

Result<std::string> install_cloud_candidate(const fs::path& project, const fs::path& candidate)
{
    if (!has_parent_folder(project)) return fail(std::string(no_parent_for_update_text));
    const auto name = TRY(project_folder_name(project));
    const auto id = ids::uuid_v4_simple();
    const auto aside = project.parent_path() / fmt::format(".{}.kestrovan-backup-{}", name, id);

    struct stat status { };
    if (::lstat(project.c_str(), &status) != 0)
        return fail(
            fmt::format("Could not stage the current local project for backup: {}", os_error_text(errno)));
    std::error_code error;
    // The candidate takes the backup's name first, so that whichever step a crash interrupts, the
    // project's path holds a whole project and a hidden sibling so named holds the other one.
    fs::rename(candidate, aside, error);
    if (error)
        return fail(fmt::format("Could not atomically install the Cloud project: {}", os_error_text(error)));
    std::error_code exchange_error;
    if (!exchange_folders(aside, project, exchange_error)) {
        std::error_code ignored;
        fs::rename(aside, candidate, ignored);
        if (exchange_error)
            return fail(fmt::format(
                "Could not atomically install the Cloud project: {}", os_error_text(exchange_error)));
        // A file system that cannot exchange two names: the project is moved aside, then replaced.
        fs::rename(project, aside, error);
        if (error)
            return fail(fmt::format(
                "Could not stage the current local project for backup: {}", os_error_text(error)));
        fs::rename(candidate, project, error);
        if (error) {
            fs::rename(aside, project, ignored);
            return fail(
                fmt::format("Could not atomically install the Cloud project: {}", os_error_text(error)));
        }
    }

    std::string backup = move_to_backups(project, aside, id);
    // The swap is done once the folder holding the project's name is on disk: a crash before that
    // may bring the old project back after the caller was told of the new one.
    TRY(files::flush_folder_of(project));
    return backup;
}

} // namespace cloud
