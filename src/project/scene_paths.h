#pragma once

// The paths through which the scene operations touch a scene's files. A manifest names them by
// relative paths, and a folder or a file on the way may be a symbolic link; going only through
// these, a read never follows a link to a file elsewhere and a write or a rename never lands in a
// folder elsewhere.
//
// Synchronous, stateless, safe from any thread. `root` is always the canonical project folder.

#include "platform/result.h"

#include <filesystem>
#include <string_view>

namespace project {

// An existing file of the project. Reads go to `canonical`; writes and renames go to `entry`, the
// file's own name in its canonical folder (project_write_target), so that replacing a link
// replaces the link itself, as an atomic write does, and never a file outside.
struct ProjectFile {
    std::filesystem::path canonical;
    std::filesystem::path entry;
};

// `relative` joined to the root; the file and its folder must resolve inside the project.
// Failures: canonical_project_file's texts ("Could not resolve {path}: {error}" for a missing
// file, "Project file {path} resolves outside the selected project folder.").
Result<ProjectFile> existing_project_file(const std::filesystem::path& root, std::string_view relative);

// For a file about to be created at `relative`: the nearest folder on its way that exists must
// resolve inside the project. Creates nothing.
Result<void> check_new_project_file(const std::filesystem::path& root, std::string_view relative);

// The folder at `relative` (for example ".kestrovan/trash"), made one component at a time, each
// checked to resolve inside the project before anything is made within it. Returns its canonical
// path. A failure to create gives io_error(action, reported, ...), where `reported` is the folder
// the caller's message names (root/relative when empty).
Result<std::filesystem::path> project_folder(const std::filesystem::path& root,
    const std::filesystem::path& relative, std::string_view action,
    const std::filesystem::path& reported = {});

} // namespace project
