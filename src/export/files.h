#pragma once

// The file layer of export: the open project's folder and manifest, safe names for exported files,
// free names in the project's "exports" folder and atomic writes. Every function is stateless and
// may run on any thread.

#include "model/project_manifest.h"
#include "platform/result.h"
#include "project/active.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace export_ {

// A copy of the active project's root; "Open or create a project first." when none is open,
// "Project state lock was poisoned." when its lock is.
Result<std::filesystem::path> active_root(project::ActiveRoot& state);

// The manifest at `path`: "Could not read {path}: {error}" or "Could not parse {path}: {error}"
// (the reader's message with its line and column). Not validated.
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
