#include "cloud/sync/local_backup_restore.h"

#include "cloud/sync/cloud_candidate.h"
#include "cloud/sync/sync_metadata.h"
#include "platform/directory_stream.h"
#include "platform/files.h"
#include "platform/ids.h"
#include "platform/json/reader.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "platform/time.h"
#include "project/change_guards.h"
#include "project/file_limits.h"
#include "project/folder_swaps.h"
#include "project/leftovers.h"
#include "project/load.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/project_paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <vector>

namespace cloud {

namespace fs = std::filesystem;

namespace {

// A rename that undoes an earlier one after a failure: the failure being reported matters more
// than this one's outcome.
void rename_back(const fs::path& from, const fs::path& to)
{
    (void)files::rename(from, to);
}

// The running subscription ends on its flag; taking it out of the slot first means nothing can
// hand it out again once unlinking began.
Result<void> stop_head_subscription(const CloudContext& state)
{
    auto cloud = TRY(state.cloud.lock());
    auto& slot = cloud->head_subscription;
    if (!slot) return {};
    const auto stop = slot->stop;
    slot.reset();
    stop->store(true);
    return {};
}

// The archived receipt of an unlink that was cut short between archiving the receipt and writing
// the new identity: one whose workspace id the manifest still carries.
// Whether the project's backups folder is there and reached without a link: one that leads
// elsewhere holds nothing of the project's to take back or to tidy.
bool own_backups_folder(const fs::path& root)
{
    return static_cast<bool>(
        files::open_beneath(root, std::string(backups_folder), O_PATH | O_DIRECTORY | O_NOFOLLOW));
}

std::optional<fs::path> cut_short_unlink(const fs::path& backups, const model::ProjectManifest& manifest)
{
    if (!manifest.workspace_id) return std::nullopt;
    std::error_code error;
    for (fs::directory_iterator entry(backups, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with("unlinked-sync-") || !name.ends_with(".json")) continue;
        const auto bytes = files::read_file(entry->path(), project::max_record_file_bytes);
        if (!bytes) continue;
        const auto receipt = json::parse(*bytes);
        const json::Value* id = receipt && receipt->is_object() ? receipt->find("workspaceId") : nullptr;
        if (id && id->is_string() && id->as_string() == *manifest.workspace_id) return entry->path();
    }
    return std::nullopt;
}

Result<CloudUnlinkResult> unlink_locked(const CloudContext& state, const fs::path& root)
{
    const auto sidecar = TRY(read_sync_metadata(root));
    const auto backups = root / fs::path(std::string(backups_folder));
    const auto sidecar_path = root / fs::path(std::string(sync_metadata_file));
    auto project = TRY(project::load_project_from_root(root));
    auto manifest = project.manifest;
    const auto manifest_path = root / "project.json";
    // What the project's identity goes back to when the new one cannot be written.
    const auto old_manifest = TRY(files::read_file(manifest_path, project::max_project_manifest_file_bytes));
    fs::path archive;
    if (sidecar) {
        if (!manifest.workspace_id || *manifest.workspace_id != sidecar->workspace_id)
            return fail(std::string(identity_mismatch_text));
        const auto id = ids::uuid_v4_simple();
        if (const auto made = project::own_project_folder(root, std::string(backups_folder), "create"); !made)
            return fail("Could not create the local recovery folder: " + made.error());
        archive = backups / fmt::format("unlinked-sync-{}.json", id);
        // On disk, from both folders, before the new identity: a crash must not leave the receipt
        // beside a manifest that no longer matches it.
        if (const auto moved = files::rename(sidecar_path, archive); !moved) {
            if (moved.made) rename_back(archive, sidecar_path);
            return fail("Could not archive the local Cloud link receipt: " + os_error_text(moved.error));
        }
    } else {
        // A process that ended after archiving the receipt left the old identity in the manifest, and
        // a push would still write into the old workspace: the unlink is finished now.
        auto archived = own_backups_folder(root) ? cut_short_unlink(backups, manifest) : std::nullopt;
        if (!archived) return fail(std::string(not_linked_text));
        archive = std::move(*archived);
    }

    manifest.workspace_id = ids::uuid_v4();
    manifest.updated_at = timeutil::format_rfc3339_offset(state.clock->now());
    const auto bytes = project::project_manifest_text(manifest_path, manifest);
    Result<void> written;
    if (!bytes) {
        written = fail(bytes.error());
    } else {
        // A new identity whose folder could not be flushed is in place all the same: it goes
        // before the receipt comes back, or the receipt would sit beside a manifest it no longer
        // matches.
        project::ReplacedFiles replaced;
        replaced.replaced(manifest_path, old_manifest);
        written = project::write_project_manifest_text(manifest_path, *bytes);
        if (written) replaced.keep();
    }
    if (!written) {
        // The project keeps its link when its new identity could not be written.
        if (const auto now = files::read_file(manifest_path, old_manifest.size());
            now && *now == old_manifest)
            rename_back(archive, sidecar_path);
        return fail(std::move(written).error());
    }
    return CloudUnlinkResult {archive.string(), TRY(project::load_project_from_root(root))};
}

bool is_backup_name(std::string_view name)
{
    return text::to_valid_utf8(name) == name
        && (name.starts_with("before-cloud-") || name.starts_with("before-local-restore-"));
}

// The checked canonical folder of the backup to restore.
Result<fs::path> recoverable_backup(const fs::path& root, std::string_view backup_path)
{
    std::error_code error;
    const auto backups = fs::canonical(root / fs::path(std::string(backups_folder)), error);
    if (error) return fail("Could not access local Cloud backups: " + os_error_text(error));
    // Its canonical form is below the root only when no link leads it elsewhere.
    if (backups != root / fs::path(std::string(backups_folder)))
        return fail(project::own_folder_refusal(root / fs::path(std::string(backups_folder))));
    // The system reads a path only up to a NUL byte, which would name another folder than the one
    // asked for.
    if (backup_path.find('\0') != std::string_view::npos)
        return fail("Could not access the selected local backup: path contains a NUL byte");
    const auto selected = fs::canonical(fs::path(std::string(backup_path)), error);
    if (error) return fail("Could not access the selected local backup: " + os_error_text(error));
    if (selected.parent_path() != backups || !is_backup_name(selected.filename().native())
        || !fs::is_directory(selected, error))
        return fail(std::string(not_recoverable_text));
    return selected;
}

// While a restore swaps folders, a file in the open project's backups folder named
// ".restoring-{id}" holds the selected backup's name (a link to it, from earlier versions): a staged
// folder next to a project that still holds it is that backup, one next to a project without it is
// the project it replaced. A file rather than a link, since exFAT and FAT have no links.
fs::path restore_marker(const fs::path& project, std::string_view id)
{
    return project / fs::path(std::string(backups_folder)) / fmt::format(".restoring-{}", id);
}

// The backup name a marker holds, or nothing.
std::optional<fs::path> marked_backup(const fs::path& marker)
{
    std::error_code error;
    fs::path original = fs::read_symlink(marker, error);
    if (error) {
        auto bytes = files::read_file(marker, project::max_record_file_bytes);
        if (!bytes) return std::nullopt;
        original = fs::path(std::move(*bytes));
    }
    if (!is_backup_name(original.native()) || original.filename() != original) return std::nullopt;
    return original;
}

// Writes the marker naming `backup`, its bytes on disk before the restore moves anything: 0, or the
// errno of the failure with no marker left.
int write_restore_marker(const fs::path& marker, const std::string& backup)
{
    files::FileDescriptor file(files::open_file(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    int error = file ? 0 : errno;
    for (size_t done = 0; error == 0 && done < backup.size();) {
        const ssize_t wrote = files::write_to(file.get(), backup.data() + done, backup.size() - done, marker);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0)
            error = errno;
        else
            done += static_cast<size_t>(wrote);
    }
    if (error == 0) error = files::flush_file(file.get(), marker);
    if (error != 0) (void)files::remove_file(marker);
    return error;
}

// The hidden siblings of the project named `name` that a restore with `prefix` left, by id.
std::vector<fs::path> restore_siblings(const fs::path& root, const std::string& prefix)
{
    std::error_code error;
    std::vector<fs::path> found;
    for (fs::directory_iterator entry(root.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string child = entry->path().filename().string();
        if (child.starts_with(prefix) && child.size() == prefix.size() + 32
            && child.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos
            && entry->symlink_status().type() == fs::file_type::directory)
            found.push_back(entry->path());
    }
    return found;
}

// The replaced project, from the hidden sibling `folder` of restore `id`, into the backups of the
// project that took its place.
void keep_replaced(const fs::path& root, const fs::path& folder, std::string_view id)
{
    (void)files::remove_file(restore_marker(folder, id));
    if (!project::own_project_folder(root, std::string(backups_folder), "create")) return;
    (void)files::rename(folder,
        root / fs::path(std::string(backups_folder)) / fmt::format("before-local-restore-{}", id),
        files::Replace::No);
}

// Puts the folders of a restore that a crash cut short where a finished or undone restore leaves
// them: a staged backup back under its name, a replaced project into the backups of the one that
// took its place. Nothing is deleted; what cannot be moved stays where it is. A project moved
// aside with nothing yet in its place was put back by the open (project/folder_swaps.h).
void finish_restores_of(const fs::path& root, std::string_view name)
{
    const std::string prefix = fmt::format(".{}.kestrovan-restore-", project::sibling_name_part(name));
    const std::string displaced_prefix
        = fmt::format(".{}.kestrovan-displaced-", project::sibling_name_part(name));
    const auto staged = restore_siblings(root, prefix);
    // A marker whose restore never moved its backup.
    const auto backups = root / fs::path(std::string(backups_folder));
    std::error_code error;
    // A backups folder that is a link is not listed: nothing is removed from where it leads.
    const bool own = own_backups_folder(root);
    // A tidying at every open: a project from anyone may hold any number of entries there, and
    // what lies past the bound stays.
    files::EntryBudget budget(project::max_held_folder_entries);
    for (fs::directory_iterator entry
         = own ? fs::directory_iterator(backups, error) : fs::directory_iterator(),
         end;
         !error && entry != end && budget.count(); entry.increment(error)) {
        const std::string child = entry->path().filename().string();
        std::error_code ignored;
        const auto type = entry->symlink_status(ignored).type();
        if (child.starts_with(".restoring-")
            && (type == fs::file_type::symlink || type == fs::file_type::regular)
            && !fs::exists(root.parent_path() / (prefix + child.substr(11)), ignored))
            (void)files::remove_file(entry->path());
    }
    for (const auto& folder : staged) {
        const std::string id = folder.filename().string().substr(prefix.size());
        const auto marker = restore_marker(root, id);
        if (const auto original = marked_backup(marker)) {
            // The swap never happened: the backup goes back where it was chosen from.
            const auto moved = files::rename(folder, marker.parent_path() / *original, files::Replace::No);
            if (moved || moved.made) (void)files::remove_file(marker);
            continue;
        }
        keep_replaced(root, folder, id);
    }
    // Where names cannot be exchanged the replaced project waits under a name of its own.
    for (const auto& folder : restore_siblings(root, displaced_prefix))
        keep_replaced(root, folder, folder.filename().string().substr(displaced_prefix.size()));
}

Result<LocalBackupRestoreResult> restore_locked(const fs::path& root, std::string_view backup_path)
{
    if (has_parent_folder(root)) {
        if (auto name = project_folder_name(root)) finish_restores_of(root, *name);
    }
    // Everything after the check works on the canonical folder that was checked: the text as given
    // may be a link inside the backups folder that someone points elsewhere meanwhile.
    const auto selected = TRY(recoverable_backup(root, backup_path));
    TRY(project::load_project_from_root(selected));
    if (!has_parent_folder(root)) return fail("Project folder has no parent for an atomic backup restore.");
    const auto name = TRY(project_folder_name(root));
    // The selected folder's lock moves with it to the project's path: another process that opens
    // the project's lock file during the swap waits for this restore whichever folder it finds.
    const auto selected_lock = project::lock_project(selected);

    const auto id = ids::uuid_v4_simple();
    const auto staged
        = root.parent_path() / fmt::format(".{}.kestrovan-restore-{}", project::sibling_name_part(name), id);
    const auto displaced
        = root.parent_path() / project::swap_sibling_name(name, project::SwapSibling::Displaced, id);
    const auto marker = restore_marker(root, id);
    if (const int error = write_restore_marker(marker, selected.filename().string()); error != 0)
        return fail("Could not stage the selected local backup: " + os_error_text(error));
    // Each step below that was made, even where its flush failed, is undone before a failure is
    // reported: a failed restore leaves the project and the backup where they were.
    if (const auto moved = files::rename(selected, staged); !moved) {
        if (moved.made) rename_back(staged, selected);
        (void)files::remove_file(marker);
        return fail("Could not stage the selected local backup: " + os_error_text(moved.error));
    }
    // After the swap the staged path holds the replaced project.
    fs::path replaced = staged;
    const auto swapped = files::exchange(staged, root);
    if (!swapped && !files::cannot_exchange(swapped)) {
        if (swapped.made) (void)files::exchange(staged, root); // an exchange is its own undo
        rename_back(staged, selected);
        (void)files::remove_file(marker);
        return fail("Could not stage the open project before restore: " + os_error_text(swapped.error));
    }
    if (!swapped) {
        // A file system that cannot exchange two names: the project is moved aside, then replaced.
        // A kill between the two leaves no project at the path; the next open puts it back.
        replaced = displaced;
        if (const auto aside = files::rename(root, displaced, files::Replace::No); !aside) {
            if (aside.made) rename_back(displaced, root);
            rename_back(staged, selected);
            (void)files::remove_file(marker);
            return fail("Could not stage the open project before restore: " + os_error_text(aside.error));
        }
        if (const auto placed = files::rename(staged, root, files::Replace::No); !placed) {
            if (placed.made) rename_back(root, staged);
            rename_back(displaced, root);
            rename_back(staged, selected);
            (void)files::remove_file(marker);
            return fail("Could not atomically restore the local backup: " + os_error_text(placed.error));
        }
    }

    // The restored project is in place, and its name on disk; where the replaced one ends up is
    // only reported.
    (void)files::remove_file(restore_marker(replaced, id));
    const auto backups = root / fs::path(std::string(backups_folder));
    const auto kept = backups / fmt::format("before-local-restore-{}", id);
    // A folder whose flush failed is there to move into all the same (make_folders does not say
    // whether it made it): the move is tried whenever the folder is there.
    const auto made = project::own_project_folder(root, std::string(backups_folder), "create");
    const auto moved = made ? files::rename(replaced, kept) : files::NameChange {};
    const std::string displaced_text = !made
        ? fmt::format("{} (recovery folder move failed: {})", replaced.string(), made.error())
        : moved || moved.made
        ? kept.string()
        : fmt::format("{} (recovery folder move failed: {})", replaced.string(), os_error_text(moved.error));
    return LocalBackupRestoreResult {displaced_text, TRY(project::load_project_from_root(root))};
}

} // namespace

json::Value CloudUnlinkResult::to_json() const
{
    return json::Object {{"archivedSyncPath", archived_sync_path}, {"project", project.to_json()}};
}

json::Value LocalBackupRestoreResult::to_json() const
{
    return json::Object {{"displacedBackupPath", displaced_backup_path}, {"project", project.to_json()}};
}

Result<CloudUnlinkResult> cloud_unlink_project(const CloudContext& state)
{
    TRY(stop_head_subscription(state));
    const auto root = TRY(project_root(state));
    const auto lock = project::lock_project(root);
    return unlink_locked(state, root);
}

void finish_cut_short_restores(const fs::path& root)
{
    if (!has_parent_folder(root)) return;
    const auto name = project_folder_name(root);
    if (!name) return;
    const auto lock = project::lock_project(root);
    finish_restores_of(root, *name);
}

Result<LocalBackupRestoreResult> cloud_restore_local_backup(
    const CloudContext& state, std::string_view backup_path)
{
    const auto root = TRY(project_root(state));
    const auto lock = project::lock_project(root);
    return restore_locked(root, backup_path);
}

} // namespace cloud
