#pragma once

// The two commands that work on the open project's folder without talking to the cloud: unlinking
// it from its workspace (the link receipt is archived, never deleted, and the project gets a fresh
// portable id) and putting one of its local backups back in its place by renames only. Both run
// to completion on the calling thread and hold the project lock for their file work; the open
// project's path never changes.

#include "cloud/account/cloud_context.h"
#include "model/loaded_project.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view not_linked_text = "This local project is not linked to Kestrovan Cloud.";
inline constexpr std::string_view identity_mismatch_text
    = "The local project identity does not match its Cloud link receipt.";
inline constexpr std::string_view not_recoverable_text
    = "The selected folder is not a recoverable backup for the open project.";

struct CloudUnlinkResult {
    std::string archived_sync_path;
    model::LoadedProject project;

    json::Value to_json() const;
};

struct LocalBackupRestoreResult {
    std::string displaced_backup_path;
    model::LoadedProject project;

    json::Value to_json() const;
};

// Stops the head subscription first (even when a later step fails), then moves the sidecar to
// ".kestrovan/backups/unlinked-sync-{id}.json" and gives "project.json" a new workspace id and
// "updatedAt". A failed manifest write puts the sidecar back, so the project stays linked. An
// unlink cut short after archiving the receipt (no sidecar, and an archived receipt naming the
// manifest's workspace id) is finished instead of refused.
Result<CloudUnlinkResult> cloud_unlink_project(const CloudContext& state);

// Puts back the folders of a restore of `root` that a crash cut short, as a finished or undone
// restore leaves them: a staged backup under its own name again, a replaced project into the
// backups of the project that took its place. Best effort; nothing is ever deleted.
void finish_cut_short_restores(const std::filesystem::path& root);

// Restores the backup folder `backup_path` (made canonical; it must lie directly in the project's
// ".kestrovan/backups", be named "before-cloud-…" or "before-local-restore-…", be a folder and
// load as a project). The folder checked is the one renamed, whatever link led to it. The swap is
// one atomic exchange where the file system has it, so the project's path always holds a whole
// project. The replaced project becomes "before-local-restore-{id}" inside the restored one; a
// failure of that last move is reported inside the result, not as an error. Restores cut short
// earlier are finished first.
Result<LocalBackupRestoreResult> cloud_restore_local_backup(
    const CloudContext& state, std::string_view backup_path);

} // namespace cloud
