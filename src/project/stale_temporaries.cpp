#include "project/stale_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

// The folders where this program writes files atomically: the manifests, scene metadata, scene
// code, imported assets and the deletion record.
constexpr std::string_view folders_with_temporaries[] = {".", "scenes", "code", "assets", ".kestrovan"};

void remove_in(int root_fd, std::string_view relative)
{
    const std::string name(relative);
    const int fd = ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    // Collected first: removing entries while the listing is open may skip or repeat others.
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_temporary_file_name(entry->d_name)) found.emplace_back(entry->d_name);
    }
    const uid_t user = ::geteuid();
    for (const std::string& file : found) {
        struct stat status { };
        if (::fstatat(fd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != user) continue;
        ::unlinkat(fd, file.c_str(), 0);
    }
    ::closedir(listing);
}

} // namespace

void remove_stale_temporaries(const fs::path& root)
{
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return;
    for (const std::string_view folder : folders_with_temporaries)
        remove_in(root_fd, folder);
    ::close(root_fd);
}

} // namespace project
