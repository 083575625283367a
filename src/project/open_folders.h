#pragma once

// The project's folders as a command opens them once, after its checks and before its first
// change, so that every change it makes lands beneath the folders it checked (folder_handle.h): a
// top folder ("scenes", "code", "assets", ".kestrovan") swapped for a link to a folder elsewhere
// meanwhile, by another user of a shared folder or a sync client, reaches nothing there. Each is
// opened without following a link, as a project's own top folders must be real folders below its
// root.

#include "platform/folder_handle.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "project/file_limits.h"

#include <filesystem>
#include <string_view>

namespace project {

// The project folder itself. Failures: io_error("open project folder", root, ...).
Result<files::Folder> open_project_root(const std::filesystem::path& root);

// The folder `name` of `parent` (a top folder of the project, ".kestrovan"'s "trash"), reached
// without a link. Failures: own_folder_refusal for a link or anything but a folder,
// io_error(action, parent/name, ...) for a folder that cannot be opened (missing).
Result<files::Folder> open_own_folder(
    const files::Folder& parent, std::string_view name, std::string_view action);

// The same, made first when it is missing (make_folder_at, so a crash point with its name flushed).
Result<files::Folder> open_or_make_own_folder(
    const files::Folder& parent, std::string_view name, std::string_view action);

// `document` as write_project_json writes it (refused past the limit of its kind before anything
// is written), at `name` in `folder`. The manifest and scene files go through
// project_file_writes.h, which also keeps the scene files' total.
Result<void> write_project_json_in(
    ProjectFileKind kind, const files::Folder& folder, std::string_view name, const json::Value& document);

// Bytes of a project file of `kind` as write_project_file writes them (refused before anything is
// written when the reader would refuse them), at `name` in `folder`.
Result<void> write_project_file_in(
    ProjectFileKind kind, const files::Folder& folder, std::string_view name, std::string_view bytes);

} // namespace project
