/*
 * Keeps the bytes of the files an edit may save and puts them back on demand. Taking the backup
 * reads each file once and opens each containing folder once, and every kept entry refers to its
 * folder by index into the list of open folders. Both ways back write through those open folders
 * instead of resolving the path again. One restores everything without looking at what is there
 * now; the other restores only files whose present content is the run's own last write.
 */
#include "ai/editing/edit_save_backup.h"

#include "platform/files.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "project/assets_manifest_validation.h"
#include "project/file_limits.h"
#include "project/read_stands.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

namespace ai {

namespace fs = std::filesystem;

Result<EditSaveBackup> EditSaveBackup::take(
    const fs::path& root, const std::vector<model::LoadedScene>& scenes)
{
    // Restoring follows this order too: each scene's code and metadata first, then the project's
    // own two files.
    std::vector<fs::path> files;
    for (const model::LoadedScene& scene : scenes) {
        files.push_back(root / scene.scene.code_path);
        files.push_back(root / scene.scene.scene_path);
    }
    files.push_back(root / "project.json");
    files.push_back(root / project::assets_manifest_file_name);

    EditSaveBackup backup;
    std::vector<fs::path> opened;
    for (fs::path& file : files) {
        // Scenes may share a file, and one entry per path is enough, since a second would only
        // write the same bytes again.
        if (std::ranges::any_of(backup.m_files, [&](const Kept& kept) { return kept.file == file; }))
            continue;
        // A file directly in the project folder gives "." here, which becomes the empty path; one
        // in root/scenes gives "scenes".
        const fs::path folder = file.parent_path().lexically_relative(root);
        const fs::path below = folder == "." ? fs::path() : folder;
        auto known = std::ranges::find(opened, below);
        if (known == opened.end()) {
            backup.m_folders.push_back(TRY(files::open_folder_beneath(root, below, "open")));
            known = opened.insert(opened.end(), below);
        }
        // `opened` and `m_folders` grow together, so a position in one is valid in the other. With
        // the root opened second, its files get index 1.
        const size_t at = static_cast<size_t>(known - opened.begin());
        std::error_code error;
        // The link itself is examined, so a dangling link does not count as missing and goes on to
        // the read.
        if (fs::symlink_status(file, error).type() == fs::file_type::not_found) {
            backup.m_files.push_back(Kept {std::move(file), std::nullopt, at});
            continue;
        }
        // A failed or oversized read ends the backup here, before anything in the project has been
        // written.
        std::string bytes = TRY(files::read_file(file, project::max_project_text_file_bytes));
        backup.m_files.push_back(Kept {std::move(file), std::move(bytes), at});
    }
    return backup;
}

namespace {

Result<void> put_back(
    const files::Folder& folder, const fs::path& file, const std::optional<std::string>& bytes)
{
    const std::string name = file.filename().native();
    if (bytes) return files::atomic_write_in(folder, name, *bytes);
    struct stat status { };
    if (::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // Whatever took the missing file's name goes as remove_entry would take it.
    const files::NameChange removed = S_ISDIR(status.st_mode) ? files::remove_folder_at(folder.fd(), name)
                                                              : files::remove_file_at(folder.fd(), name);
    // ENOENT means the entry went away between the look and the removal, which is the state
    // wanted.
    if (!removed && removed.error != ENOENT)
        return fail(fmt::format("Could not remove {}: {}", file.string(), removed.code().message()));
    return {};
}

} // namespace

Result<void> EditSaveBackup::restore() const
{
    Result<void> first;
    for (const Kept& kept : m_files) {
        Result<void> put = put_back(m_folders[kept.folder], kept.file, kept.bytes);
        // `first` starts as success, so only the earliest failure is stored and later ones are
        // dropped.
        if (!put && first) first = std::move(put);
    }
    return first;
}

EditSaveBackup::Restoration EditSaveBackup::restore_own_writes(
    const fs::path& root, const OwnCodeHash& own_code_hash) const
{
    Restoration done;
    for (const Kept& kept : m_files) {
        const fs::path& file = kept.file;
        const std::optional<std::string>& bytes = kept.bytes;
        // The run writes existing files only, so a file that was missing is none of its own.
        if (!bytes) continue;
        const std::optional<std::string> own = own_code_hash(file.lexically_relative(root).generic_string());
        // An equal hash means the run's last write matches the kept bytes, so there is nothing to
        // undo. If A was kept and the run left B, a file still holding B goes back to A, while one
        // now holding C is left alone.
        if (!own || project::ReadMark::hashed(*own) == project::ReadMark::of(*bytes)) continue;
        auto put = project::replace_if_read_stands_in(
            root, m_folders[kept.folder], file, project::ReadMark::hashed(*own), *bytes);
        if (!put) {
            if (done.outcome) done.outcome = fail(std::move(put).error());
        } else if (*put == project::ReadStanding::Stands) {
            // Only a file really replaced is listed; one that no longer stands as the run left it
            // is neither listed nor counted as a failure.
            done.changed.push_back(file);
        }
    }
    return done;
}

} // namespace ai
