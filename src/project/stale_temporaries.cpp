#include "project/stale_temporaries.h"

#include "platform/directory_stream.h"
#include "platform/file_descriptor.h"
#include "platform/name_changes.h"
#include "project/file_limits.h"
#include "project/open_folders.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

// The folders where this program writes files atomically: the manifests, scene metadata, scene
// code, imported assets and the deletion record.
// Each with the bound of its listing: a clean-up leaves what lies past it for an open of a folder
// that holds less.
constexpr std::pair<std::string_view, uint64_t> folders_with_temporaries[] = {
    {".", max_held_folder_entries},
    {"scenes", max_scene_folder_entries},
    {"code", max_scene_folder_entries},
    {"assets", max_assets_folder_entries},
    {".kestrovan", max_held_folder_entries},
};

void remove_in(int root_fd, std::string_view relative, uint64_t bound)
{
    const std::string name(relative);
    auto listing = files::DirectoryStream::adopt(files::FileDescriptor(
        ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!listing) return;
    const int fd = listing.fd();
    // Collected first: removing entries while the listing is open may skip or repeat others.
    std::vector<std::string> found;
    files::EntryBudget budget(bound);
    while (const dirent* entry = listing.next(budget)) {
        if (is_temporary_file_name(entry->d_name)) found.emplace_back(entry->d_name);
    }
    const uid_t user = ::geteuid();
    for (const std::string& file : found) {
        struct stat status { };
        if (::fstatat(fd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != user) continue;
        (void)files::remove_file_at(fd, file);
    }
}

} // namespace

void remove_stale_temporaries(const fs::path& root)
{
    // Each folder is opened once, without following a link, and its temporaries are judged and
    // removed through that descriptor: one swapped for a link meanwhile reaches nothing outside.
    const auto project = open_project_root(root);
    if (!project) return;
    for (const auto& [folder, bound] : folders_with_temporaries)
        remove_in(project->fd(), folder, bound);
}

} // namespace project
