#pragma once

// The file layer of export: the open project's folder and manifest, safe names for exported files,
// free names in the project's "exports" folder and atomic writes. Every function is stateless and
// may run on any thread.

#include "model/project_manifest.h"
#include "platform/file_descriptor.h"
#include "platform/result.h"
#include "project/active.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace export_ {

// A copy of the active project's root; "Open or create a project first." when none is open,
// "Project state lock was poisoned." when its lock is.
Result<std::filesystem::path> active_root(project::ActiveRoot& state);

// The manifest at `path`, within its limit (project/file_limits.h): "Could not read {path}: {error}"
// or "Could not parse {path}: {error}" (the reader's message with its line and column). Not validated.
Result<model::ProjectManifest> read_json(const std::filesystem::path& path);

// A stem of 1 to 60 characters from a-z, 0-9 and "-", neither starting nor ending with "-", made
// from a name the user typed; "kestrovan" when nothing usable is left. A lower-case ending ".png",
// ".mp4", ".mov", ".webm" or ".gif" is dropped first.
std::string safe_stem(std::string_view name);

// The first free name among "{stem}.{ext}", "{stem}-2.{ext}" … "{stem}-9999.{ext}" in `folder`,
// else "{stem}-{uuid}.{ext}". A name is taken when anything stands there, a dangling symbolic link
// included. Creates nothing, so another party may take the name before the caller writes it; use
// reserve_unique_path to close that gap.
// Tests check the naming rule that reserve_unique_path follows through it.
std::filesystem::path unique_path(
    const std::filesystem::path& folder, std::string_view stem, std::string_view extension);

// The same choice, with the chosen name created as an empty regular file exclusively (never through
// a symbolic link), so nobody else can take it and nothing outside `folder` is written through it.
// The caller replaces or removes the file. Failure: "Could not create export file {path}: {error}".
Result<std::filesystem::path> reserve_unique_path(
    const std::filesystem::path& folder, std::string_view stem, std::string_view extension);

// A video export's file while FFmpeg writes it: a hidden name beside the one it gets at its clean
// end (".{name}.partial" for "{name}", the name cut to its first 200 bytes so that the hidden one
// fits 255 bytes), so that no player ever finds a truncated video under a
// final name. The editor process holds an advisory lock (flock) on it for as long as the export
// lives, which is how another process tells a live export's partial from one that a killed or
// crashed editor left behind. On a file system that cannot lock, the partial goes without the lock
// and no tidying removes it, as none can lock it.
struct PartialExport {
    std::filesystem::path path;
    // The name it is meant to take; finish takes the first free one from here on.
    std::filesystem::path final_path;
    // Open on the file and locked where the file system can lock; closing it releases the lock.
    files::FileDescriptor hold;
};

// The hidden name of the partial file of `final_path`.
std::filesystem::path partial_path_for(const std::filesystem::path& final_path);

// The first name of reserve_unique_path's sequence that is free and whose partial name can be
// created exclusively (never through a symbolic link) and locked (only a lock that another holds
// makes a name taken; a file system that cannot lock leaves it unlocked). The caller has FFmpeg
// write the partial file and removes it unless it is placed. Failure: "Could not create export
// file {path}: {error}", also when 8 partial names in a row were taken as they were reserved;
// nothing it created is left then.
Result<PartialExport> reserve_partial(
    const std::filesystem::path& folder, std::string_view stem, std::string_view extension);

// Renames a finished partial file to the first free name from its final name on ("{stem}.{ext}",
// then "{stem}-2.{ext}" ... in the partial's folder), never over an existing file. Gives the name
// it took, or the errno of the rename that failed.
std::expected<std::filesystem::path, int> place_partial(
    const PartialExport& partial, std::string_view stem, std::string_view extension);

// Removes the partial files in `exports` that no live process holds: those that an export left
// when its editor was killed or crashed. A partial of a running export, in this process or
// another, is locked and stays. Failures are ignored: the next look tidies what is left.
void remove_abandoned_partials(const std::filesystem::path& exports);

// The same for the "exports" folder of the project at `root`, when it is a real folder there (a
// symbolic link is not followed).
void remove_abandoned_partials_of_project(const std::filesystem::path& root);

// The "exports" folder inside `root`, created with its missing parents, as a canonical path; failure
// is the file-failure message with the action "create exports directory". A folder (or a symbolic
// link) named "exports" that resolves outside the project fails with
// "Project file {path} resolves outside the selected project folder.".
Result<std::filesystem::path> create_exports_folder(const std::filesystem::path& root);

// Replaces `target` with `bytes` so that readers see the old file or the whole new one; the new
// file has mode 0600. The messages are those of the project store's atomic write.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// "Could not {action} {path}: {error}", the path with invalid UTF-8 replaced.
std::string io_error(std::string_view action, const std::filesystem::path& path, std::string_view error);

// A path as reply text: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace export_
