#pragma once

// What operations cut short by a kill leave behind: staging folders beside the project, named
// ".{project folder}.kestrovan-{kind}-{32 hexadecimal digits}" (kind "incoming" for a Cloud pull,
// "managed" for a managed Agent install, "cloud-copy" for a Cloud copy, "create" for a new
// project, "discarded" for a new project that a cut-short swap never put in place, folder_swaps.h),
// and files "{stem}.{32 hexadecimal digits}.incoming" at the top of "assets" (a My Library
// download's bytes on their way), or folders of that name there (a website import's held folder:
// its received images, which need no hold of their own while their folder is held, and the record
// of its install, held_import.h) or at the top of ".kestrovan" (a My Library download's held
// folder: the record of its install). Nothing points to them; a finished or failed operation
// removes its own, a killed one cannot. A killed install's folder may hold a user's files that it
// moved aside, and its record names the files it put in the project: it is settled by its record
// (the files go back, or the install stands) before it is emptied, and one without a record is
// removed only while empty.
//
// Whether one is still in use cannot be told from its name, its age or the project lock (a pull
// downloads into its folder without holding the project). So the operation that makes one holds an
// exclusive advisory lock (flock) on the folder or file itself for as long as it uses it; the lock
// goes with the process. A clean-up takes that lock without waiting and removes the folder or
// file only when it gets it, and only while the name still names what it locked. The maker, after
// taking its lock, checks the same, so that one that a clean-up removed just before is made again.
// Other folders, files, other kinds of names (a swap's "-backup-", a restore's "-restore-", which
// folder_swaps.h settles) and entries of other users are never touched.

#include "platform/file_descriptor.h"
#include "platform/file_guard.h"
#include "platform/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace project {

// The project folder's name `name` as the names of the staging and swap folders beside it carry it
// (".{part}.kestrovan-{kind}-{id}"): the name itself up to max_sibling_name_bytes; a longer one cut
// to its first bytes (whole characters) and followed by "~" and 16 hexadecimal digits of its
// SHA-256, so that those names fit a file system's 255 bytes whatever the project's name is, and
// two long names that begin alike still carry different parts. Every maker and every reader of
// such a name takes the part from here.
inline constexpr std::size_t max_sibling_name_bytes = 128;
std::string sibling_name_part(std::string_view name);

// Where a My Library download keeps the held folder of its install: the project's data folder.
inline constexpr const char* library_download_held_parent = ".kestrovan";

// Takes the exclusive advisory lock of `fd`, which the caller opened as `name` in the folder open
// as `folder_fd`, waiting for a clean-up that holds it. False when `name` no longer names that file
// or folder (a clean-up removed it meanwhile); the caller then closes `fd` and makes it again.
bool hold_in_place(int folder_fd, const char* name, int fd);

// Makes the folder `path` (not its parents) and holds it as above, making it again when a clean-up
// removed it meanwhile. The descriptor that holds it (closing it lets it go), or -1 with errno set
// and no folder left.
int make_held_folder(const std::filesystem::path& path);
// The same for the folder `name` in the folder open as `parent_fd`, made through that descriptor.
int make_held_folder_at(int parent_fd, const std::string& name);

// A staging folder that its maker holds while it exists, removed with everything in it unless kept
// (renamed into its place), and let go only once it is gone or in its place, so that a clean-up
// never meets it half removed. One that was never made leaves nothing of its own behind.
class HeldFolder {
public:
    explicit HeldFolder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Makes the folder (not its parents) and holds it: 0, or the errno of the failure.
    int create();
    const std::filesystem::path& path() const { return m_path; }
    void keep()
    {
        if (m_folder) m_folder->keep();
    }

private:
    std::filesystem::path m_path;
    files::FileDescriptor m_hold;
    // Declared after the hold, so that the folder goes before it is let go.
    std::optional<files::FileGuard> m_folder;
};

// Removes the dead staging folders of the project folder named `name` in `parent` and the dead
// staging folders of new projects of any name there (whose project was never made), and, when
// `root` is given, the dead ".incoming" files and folders of its "assets" and ".kestrovan",
// settling a held folder by its record first. The caller holds the project's lock. Best effort:
// whatever cannot be removed or settled stays, and nothing is reported, but for a held folder whose
// record is there and cannot be read: it stays, and remove_dead_leftovers fails with the read's text
// (once the rest is done), since an open that went on would take its changes for the project's
// own. What the settling of all held folders reads (their records, the manifest each compares,
// the files each hashes) shares one budget of max_settling_hash_bytes; the listings of "assets"
// and ".kestrovan" stop at their bounds (file_limits.h), leaving what lies past them. When a settling undid
// an import or a download, or finished one whose recorded manifest is no longer on disk, the assets are
// listed again (list_assets_from_root) before those held folders go, so that the manifest never lists a file
// the settling took out.
void remove_dead_staging_folders(const std::filesystem::path& parent, std::string_view name);
Result<void> remove_dead_leftovers(const std::filesystem::path& root);

} // namespace project
