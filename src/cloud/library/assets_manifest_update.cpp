/*
 * Changes the project's asset manifest under the project lock, and finds or makes the folder a
 * downloaded file goes into. A manifest change begins by locking, reading and parsing; the caller
 * edits the parsed copy, which is serialized again on writing, while the bytes as read stay
 * untouched for an undo. Two folder walks go down from "assets" one component at a time, making
 * what is missing: one works on canonical paths, the other on open descriptors.
 */
#include "cloud/library/assets_manifest_update.h"

#include "platform/files.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/file_limits.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <iterator>
#include <sys/stat.h>

namespace cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view manifest_file_name = "assets.manifest.json";
constexpr std::string_view assets_folder_name = "assets";

std::string outside_assets_text(std::string_view relative_file)
{
    return fmt::format(
        "Asset path {} resolves outside the project's assets folder.", text::quote_debug(relative_file));
}

} // namespace

AssetsManifestUpdate::AssetsManifestUpdate(
    project::ProjectLock lock, fs::path path, std::string previous, model::AssetsManifest manifest)
    : m_lock(std::move(lock))
    , m_path(std::move(path))
    , m_previous(std::move(previous))
    , m_manifest(std::move(manifest))
{
}

Result<AssetsManifestUpdate> AssetsManifestUpdate::begin(const fs::path& root)
{
    // Taken before the read, so that no other holder of the lock can change the manifest between
    // this read and the write that follows it.
    auto lock = project::lock_project(root);
    fs::path path = root / manifest_file_name;
    std::string bytes = TRY(files::read_file(path, project::max_assets_manifest_file_bytes));
    auto manifest = json::from_text<model::AssetsManifest>(bytes);
    if (!manifest) return fail(files::io_error("parse", path, manifest.error()));
    return AssetsManifestUpdate(std::move(lock), std::move(path), std::move(bytes), std::move(*manifest));
}

std::string AssetsManifestUpdate::bytes() const
{
    std::string bytes = json::to_pretty(m_manifest.to_json());
    bytes += '\n';
    return bytes;
}

Result<std::string> AssetsManifestUpdate::checked_bytes() const
{
    std::string text = bytes();
    // Measured on the finished text, final line feed included, since that is what lands on disk.
    TRY(project::check_file_size(project::ProjectFileKind::AssetsManifest, m_path, text.size(), "write"));
    return text;
}

Result<void> AssetsManifestUpdate::write()
{
    // A text past the limit returns before atomic_write is called, so the manifest on disk stays
    // as it was.
    return files::atomic_write(m_path, TRY(checked_bytes()));
}

Result<void> AssetsManifestUpdate::restore() const
{
    // The exact bytes that were read, not the parsed copy serialized again, so formatting comes
    // back too. They passed the size limit in begin and are not measured again.
    return files::atomic_write(m_path, m_previous);
}

Result<void> AssetsManifestUpdate::write_in(const files::Folder& root)
{
    return files::atomic_write_in(root, manifest_file_name, TRY(checked_bytes()));
}

Result<void> AssetsManifestUpdate::restore_in(const files::Folder& root) const
{
    return files::atomic_write_in(root, manifest_file_name, m_previous);
}

void sort_entries_by_handle(model::AssetsManifest& manifest)
{
    std::stable_sort(manifest.assets.begin(), manifest.assets.end(),
        [](const model::AssetManifestEntry& a, const model::AssetManifestEntry& b) {
            return a.handle < b.handle;
        });
}

Result<fs::path> contained_assets_folder(const fs::path& root, std::string_view relative_file)
{
    const fs::path assets = root / assets_folder_name;
    // "assets/a/b.png" gives "assets/a" and "assets/b.png" gives "assets"; a bare "b.png" gives an
    // empty path, refused below.
    const fs::path relative = fs::path(relative_file).parent_path();
    if (relative.empty() || *relative.begin() != assets_folder_name)
        return fail(outside_assets_text(relative_file));
    fs::path folder = root;
    for (const auto& component : relative) {
        folder /= component;
        struct stat status { };
        // lstat sees the link itself, so a dangling link counts as existing: nothing is made
        // through it, and canonical then fails on it.
        if (::lstat(folder.c_str(), &status) != 0) {
            if (errno != ENOENT) return fail(files::io_error("create", folder, os_error_text(errno)));
            // Flushed into its parent, so that a file named in it later is not lost with it.
            if (const files::NameChange made = files::make_folder(folder); !made && made.error != EEXIST)
                return fail(files::io_error("create", folder, os_error_text(made.error)));
        }
        std::error_code error;
        const fs::path canonical = fs::canonical(folder, error);
        if (error) return fail(files::io_error("create", folder, error.message()));
        // Every folder on the way must stay in the project's own "assets" folder: a link there to a
        // sibling of the project, or to the project's own scenes, is refused alike.
        if (!files::path_within(assets, canonical)) return fail(outside_assets_text(relative_file));
        if (!fs::is_directory(canonical, error))
            return fail(files::io_error("create", folder, os_error_text(ENOTDIR)));
        // The next component is joined to the resolved folder. With "assets/a" linked to
        // "assets/b", "assets/a/c" continues as "assets/b/c".
        folder = canonical;
    }
    return folder;
}

Result<files::Folder> contained_assets_folder_in(const files::Folder& assets, std::string_view relative_file)
{
    const fs::path relative = fs::path(relative_file).parent_path();
    if (relative.empty() || *relative.begin() != assets_folder_name)
        return fail(outside_assets_text(relative_file));
    // A descriptor of its own, because the walk replaces and finally returns this folder while the
    // caller keeps `assets`. For "assets/b.png" the loop runs zero times and this is the result.
    files::Folder folder(
        files::FileDescriptor(::openat(assets.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), assets.path());
    if (!folder) return fail(files::io_error("create", assets.path(), os_error_text(errno)));
    // Starts after "assets", which is already open.
    for (auto component = std::next(relative.begin()); component != relative.end(); ++component) {
        // O_NOFOLLOW guards only the last component of a path, so each open below must be given a
        // single name.
        if (!files::is_single_name(component->native())) return fail(outside_assets_text(relative_file));
        const fs::path shown = folder / *component;
        struct stat status { };
        if (::fstatat(folder.fd(), component->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return fail(files::io_error("create", shown, os_error_text(errno)));
            // Flushed into its parent, so that a file named in it later is not lost with it.
            if (const files::NameChange made = files::make_folder_at(folder.fd(), *component);
                !made && made.error != EEXIST)
                return fail(files::io_error("create", shown, os_error_text(made.error)));
        }
        // This open decides, not the status read above, so a link swapped in between is still
        // refused. Unlike the walk by path, even a link to another folder inside "assets" is
        // refused.
        files::FileDescriptor next(
            ::openat(folder.fd(), component->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Saved first, because the fstatat below may overwrite errno.
            const int error = errno;
            // A link there (O_NOFOLLOW beside O_DIRECTORY gives ENOTDIR for one) leads elsewhere.
            if (::fstatat(folder.fd(), component->c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISLNK(status.st_mode))
                return fail(outside_assets_text(relative_file));
            return fail(files::io_error("create", shown, os_error_text(error)));
        }
        // Later steps go through the new descriptor; the path `shown` serves the messages.
        folder = files::Folder(std::move(next), shown);
    }
    return folder;
}

} // namespace cloud
