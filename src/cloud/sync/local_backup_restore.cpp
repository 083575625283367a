#include "cloud/sync/local_backup_restore.h"

#include "cloud/sync/cloud_candidate.h"
#include "cloud/sync/sync_metadata.h"
#include "platform/files.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "platform/time.h"
#include "project/load.h"
#include "project/project_lock.h"

#include <fmt/format.h>
#include <system_error>

namespace cloud {

namespace fs = std::filesystem;

namespace {

// A rename that undoes an earlier one after a failure: the failure being reported matters more
// than this one's outcome.
void rename_back(const fs::path& from, const fs::path& to)
{
    std::error_code ignored;
    fs::rename(from, to, ignored);
}

// The running subscription ends on its flag; taking it out of the slot first means nothing can
// hand it out again once unlinking began.
Result<void> stop_head_subscription(app::AppState& state)
{
    auto cloud = TRY(state.cloud.lock());
    auto& slot = cloud->head_subscription;
    if (!slot) return {};
    const auto stop = slot->stop;
    slot.reset();
    stop->store(true);
    return {};
}

Result<CloudUnlinkResult> unlink_locked(app::AppState& state, const fs::path& root)
{
    const auto sidecar = TRY(read_sync_metadata(root));
    if (!sidecar) return fail(std::string(not_linked_text));
    auto project = TRY(project::load_project_from_root(root));
    auto manifest = project.manifest;
    if (!manifest.workspace_id || *manifest.workspace_id != sidecar->workspace_id)
        return fail(std::string(identity_mismatch_text));

    const auto id = ids::uuid_v4_simple();
    const auto backups = root / fs::path(std::string(backups_folder));
    std::error_code error;
    fs::create_directories(backups, error);
    if (error) return fail("Could not create the local recovery folder: " + os_error_text(error));
    const auto sidecar_path = root / fs::path(std::string(sync_metadata_file));
    const auto archive = backups / fmt::format("unlinked-sync-{}.json", id);
    fs::rename(sidecar_path, archive, error);
    if (error) return fail("Could not archive the local Cloud link receipt: " + os_error_text(error));

    manifest.workspace_id = ids::uuid_v4();
    manifest.updated_at = timeutil::format_rfc3339_offset(state.clock->now());
    const auto bytes = pretty_json_bytes(manifest, "detached project manifest");
    auto written
        = bytes ? files::atomic_write(root / "project.json", *bytes) : Result<void>(fail(bytes.error()));
    if (!written) {
        // The project keeps its link when its new identity could not be written.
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

Result<LocalBackupRestoreResult> restore_locked(const fs::path& root, std::string_view backup_path)
{
    // Everything after the check works on the canonical folder that was checked: the text as given
    // may be a link inside the backups folder that someone points elsewhere meanwhile.
    const auto selected = TRY(recoverable_backup(root, backup_path));
    TRY(project::load_project_from_root(selected));
    if (!has_parent_folder(root)) return fail("Project folder has no parent for an atomic backup restore.");
    const auto name = TRY(project_folder_name(root));

    const auto id = ids::uuid_v4_simple();
    const auto staged = root.parent_path() / fmt::format(".{}.kestrovan-restore-{}", name, id);
    const auto displaced = root.parent_path() / fmt::format(".{}.kestrovan-displaced-{}", name, id);
    std::error_code error;
    fs::rename(selected, staged, error);
    if (error) return fail("Could not stage the selected local backup: " + os_error_text(error));
    fs::rename(root, displaced, error);
    if (error) {
        rename_back(staged, selected);
        return fail("Could not stage the open project before restore: " + os_error_text(error));
    }
    fs::rename(staged, root, error);
    if (error) {
        rename_back(displaced, root);
        rename_back(staged, selected);
        return fail("Could not atomically restore the local backup: " + os_error_text(error));
    }

    // The restored project is in place; where the replaced one ends up is only reported.
    std::string displaced_text;
    const auto backups = root / fs::path(std::string(backups_folder));
    const auto kept = backups / fmt::format("before-local-restore-{}", id);
    fs::create_directories(backups, error);
    if (!error) fs::rename(displaced, kept, error);
    displaced_text = error
        ? fmt::format("{} (recovery folder move failed: {})", displaced.string(), os_error_text(error))
        : kept.string();
    return LocalBackupRestoreResult {std::move(displaced_text), TRY(project::load_project_from_root(root))};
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

Result<CloudUnlinkResult> cloud_unlink_project(app::AppState& state)
{
    TRY(stop_head_subscription(state));
    const auto root = TRY(project_root(state));
    const auto lock = project::lock_project(root);
    return unlink_locked(state, root);
}

Result<LocalBackupRestoreResult> cloud_restore_local_backup(
    app::AppState& state, std::string_view backup_path)
{
    const auto root = TRY(project_root(state));
    const auto lock = project::lock_project(root);
    return restore_locked(root, backup_path);
}

} // namespace cloud
