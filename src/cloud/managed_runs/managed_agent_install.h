#pragma once

// Turning the project that a cloud-run agent returns into the open project on disk, never half
// way: the result's changed scenes must be placed on its timeline; then a complete new project
// folder is built beside the current one (the local assets and their manifest copied by the
// kernel, the returned manifest and scenes written, the backups folder made), loaded as a check,
// flushed to disk and swapped into the project's place, the previous folder kept under
// ".kestrovan/backups". Callers put "managed_agent_install_failed:" before any failure text of
// these steps.

#include "model/loaded_project.h"
#include "model/motion_agent_result.h"
#include "platform/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view managed_install_failed_prefix = "managed_agent_install_failed:";
inline constexpr std::string_view managed_install_project_changed_text
    = "Another change saved this project while the Managed Agent run went on, so its result was not "
      "installed and the project was left as that change made it. Resume the run to install its result "
      "over that change; the project it replaces is then kept in the project's backups.";

// Succeeds when the result changed nothing, named no changed scene, or every changed scene
// ("scenes/{id}.json" entries of changedPaths, and selectedSceneId) is shown by a clip of the
// returned timeline. Pure.
Result<void> validate_managed_agent_timeline(const model::MotionAgentResult& result);

// Whether the open project must be the workspace the returned manifest names (a resume, which
// knows nothing of the project its run started from).
enum class WorkspaceCheck { None, SameWorkspace };

// Called on the installing thread with the project exactly as the install will return it, while
// the staged files are being flushed and before the swap; an install that fails afterwards
// returns its failure all the same. Not called when the install has to load the project again
// after the swap.
using InstalledProjectHook = std::function<void(const model::LoadedProject&)>;

// What an install replaces of the project at `root`, as one digest: every entry of the folder that
// the swap moves into the backup, except the editor's own ".kestrovan" folder and the assets and
// their manifest, which the install copies into the new project as they are then (a link or other
// special file among the assets, which the copy skips, counts). "project.json" and the scene files
// it lists count by their canonical text without "updatedAt" members, so saves that change nothing
// (key order, layout, save times) leave it as it was; those are read whole only up to 16 MiB and a
// tree of 1,048,576 values. Every other file counts by the SHA-256 of its bytes, read in chunks,
// whatever its name or size; links count by their targets. Takes the project's lock; never fails:
// an entry that cannot be read counts by its failure.
std::string replaced_files_digest(const std::filesystem::path& root);

// Whether `project` (as a window holds it) is the project at `root` (canonical) as a load gives it,
// in the digest's terms: the manifest and each scene's entry and metadata by their canonical JSON
// without "updatedAt" members, each scene's code byte for byte; the folder paths it carries are left
// out. Takes the project's lock; fails with the load's failure.
Result<bool> folder_holds_project(const std::filesystem::path& root, const model::LoadedProject& project);

// Installs `returned` in place of the project at `root` (canonical) and returns the project as
// loaded from disk afterwards. Holds the project's lock from before the first copy to that load.
// A failure before the swap leaves the project untouched and removes the staging folder; a failed
// swap restores the project where it can and leaves the complete staging folder beside it. With
// `SameWorkspace`, a folder that already holds the returned files is only loaded. With
// `started_from` (the `replaced_files_digest` of the folder the result was made from), a folder
// that changed since is left as it is: managed_install_project_changed_text. After a swap,
// `backup` (when given) receives where the replaced project went (install_cloud_candidate's path).
// Blocks the calling thread.
Result<model::LoadedProject> install_managed_agent_project(const std::filesystem::path& root,
    const model::LoadedProject& returned, WorkspaceCheck check = WorkspaceCheck::None,
    const InstalledProjectHook& while_flushing = {},
    const std::optional<std::string>& started_from = std::nullopt,
    std::optional<std::string>* backup = nullptr);

// Copies the regular files and folders below `source` into `destination` (created as needed), in
// the order the file system lists them; symbolic links and other special files are skipped. A file
// larger than an asset may be, or files larger together than a project's assets may be, by the
// sizes the file system gives, are refused before anything is copied ("Could not copy {path}: ..."). A
// source that cannot be examined (say, missing) copies nothing and succeeds. Each file's bytes are
// copied inside the kernel: cloned where the file system can share them, else copy_file_range.
// Tests copy trees through it without a whole install.
Result<void> copy_managed_asset_tree(
    const std::filesystem::path& source, const std::filesystem::path& destination);

} // namespace cloud
