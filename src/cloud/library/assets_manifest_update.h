#pragma once

// Changing "assets.manifest.json" after a transfer without losing what others wrote meanwhile: the
// project lock is taken, the manifest is read again just before the change, the change is applied
// to that fresh copy and written, and the bytes of the re-read are kept so the change can be
// undone. Never hold one across a request or a download: others wait for the lock meanwhile.
//
// Also here: the folder a downloaded file is written into, which must stay inside the project's
// own "assets" folder whatever symbolic links lie on the way.

#include "model/assets_manifest.h"
#include "platform/folder_handle.h"
#include "platform/result.h"
#include "project/project_lock.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace cloud {

class AssetsManifestUpdate {
public:
    // Takes the project lock of `root` (canonical) and reads root/"assets.manifest.json" whole,
    // within its limit ("Could not read {path}: {error}"), and as a manifest ("Could not parse
    // {path}: {error}"). The lock is held until the update goes; it is re-entrant, so a listing
    // made meanwhile takes it again without waiting.
    static Result<AssetsManifestUpdate> begin(const std::filesystem::path& root);

    AssetsManifestUpdate(AssetsManifestUpdate&&) noexcept = default;
    AssetsManifestUpdate& operator=(AssetsManifestUpdate&&) noexcept = default;

    // The manifest as re-read, to be changed by the caller before `write`.
    model::AssetsManifest& manifest() { return m_manifest; }
    // Tests see the bytes that a failed install restores.
    const std::string& previous_bytes() const { return m_previous; }
    const std::filesystem::path& path() const { return m_path; }

    // The manifest as pretty JSON plus one line feed: what `write` writes. Every manifest record
    // has a JSON form, so serializing it cannot fail.
    std::string bytes() const;
    // Those bytes, refused when they pass the limit of the assets manifest (project/file_limits.h),
    // which the open would refuse: "Could not write {path}: the file is larger than ...".
    Result<std::string> checked_bytes() const;
    // The checked bytes, replaced atomically (the limit's or atomic_write's text on failure).
    Result<void> write();
    // Writes the re-read bytes back (atomic_write's text on failure).
    Result<void> restore() const;
    // The same two beneath the project folder as the command opened it (platform/folder_handle.h).
    Result<void> write_in(const files::Folder& root);
    Result<void> restore_in(const files::Folder& root) const;

private:
    AssetsManifestUpdate(project::ProjectLock lock, std::filesystem::path path, std::string previous,
        model::AssetsManifest manifest);

    project::ProjectLock m_lock;
    std::filesystem::path m_path;
    std::string m_previous;
    model::AssetsManifest m_manifest;
};

// Orders the entries by handle, by bytes; entries with equal handles keep their order.
void sort_entries_by_handle(model::AssetsManifest& manifest);

// The canonical folder that the file at `relative_file` ("assets/…", already checked by the cloud
// path rule; anything else is refused with the text below) goes into, made one component at a time when
// missing. Every existing component must resolve inside root/"assets" (`root` canonical) before anything is
// made in it, so a link in "assets" never sends a write elsewhere: "Asset path {quoted relative_file}
// resolves outside the project's assets folder.". A folder that cannot be made gives "Could not create
// {path}: {error}".
Result<std::filesystem::path> contained_assets_folder(
    const std::filesystem::path& root, std::string_view relative_file);

// The same walk beneath the project's "assets" as a command opened it (`assets`): each folder on
// the way is made through its parent's descriptor when missing and opened without following a
// link, so that a link there, or one swapped in since the command's checks, is refused with the
// text above and nothing is made beyond it. Gives the folder opened.
Result<files::Folder> contained_assets_folder_in(const files::Folder& assets, std::string_view relative_file);

} // namespace cloud
