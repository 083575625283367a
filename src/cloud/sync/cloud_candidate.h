#pragma once

// The two steps every cloud download and folder replacement rests on: the one rule that turns a
// relative path received from the cloud into a path under a local root, and the swap of a verified
// candidate folder into a project folder's place by renames only, keeping the displaced folder as
// a backup inside the new project.

#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace cloud {

inline constexpr std::string_view backups_folder = ".kestrovan/backups";
inline constexpr std::string_view no_parent_for_update_text
    = "Project folder has no parent for an atomic Cloud update.";
inline constexpr std::string_view folder_name_not_utf8_text = "Project folder name is not valid UTF-8.";

// `root` joined with `relative` when the relative path is not empty, holds no backslash, begins
// with `required_prefix` byte for byte, does not begin with "/" and no piece between slashes is
// empty, "." or ".."; otherwise "Cloud revision contains unsafe path {quoted path}.". No file
// access.
Result<std::filesystem::path> validated_candidate_path(
    const std::filesystem::path& root, std::string_view relative, std::string_view required_prefix);

// Whether `project` names a folder inside another one (not the file system's root, no trailing
// separator), so that siblings can be made beside it.
bool has_parent_folder(const std::filesystem::path& project);

// The project folder's last component as UTF-8 text; "Project folder name is not valid UTF-8."
// when it is missing or not UTF-8.
Result<std::string> project_folder_name(const std::filesystem::path& project);

// Swaps `candidate` into `project`'s place: the candidate is marked as the new project
// (project::install_marker), renamed to a hidden sibling ".{name}.kestrovan-backup-{id}" and
// exchanged with the project in one step, so the project's path never lacks a whole project. Where
// the file system cannot exchange, the project is renamed to ".{name}.kestrovan-replaced-{id}" and
// the candidate into its place: a kill between the two leaves no project at the path, and the next
// open puts the old one back (project/folder_swaps.h settles every state a kill leaves). The old
// folder then moves to "{project}/.kestrovan/backups/before-cloud-{id}", whose path is the result,
// and the mark goes. Before the candidate is in place a failure leaves the project as it was (the
// candidate is never removed; that is the caller's choice): a step whose folder could not be forced
// to disk is undone too, so a failure always means the project is as it was. Once the candidate is
// in place, with its name on disk, a failed backup move is only reported, in the result as
// "{aside} (backup folder move failed: {error})", and left to the next open.
// Renames, folder creations and the mark's file only; takes no lock.
Result<std::string> install_cloud_candidate(
    const std::filesystem::path& project, const std::filesystem::path& candidate);

} // namespace cloud
