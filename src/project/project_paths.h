#pragma once

// Where a project routine may read and write: every check that a path stays inside the project
// folder. A manifest names files by relative paths, and a folder or a file on the way may be a
// symbolic link; going only through these, a read never follows a link to a file elsewhere and a
// write or a rename never lands in a folder elsewhere. A read resolves the file itself
// (canonical_project_file); a write names a file that may not exist yet, so it is checked through
// its folder instead: the folder must exist and resolve inside the project, and the file goes into
// the resolved folder. A link at the file name itself is replaced by the write (atomic_write never
// follows it).
//
// Synchronous, stateless, safe from any thread. `root` is always the canonical project folder.

#include "platform/files.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace project {

// The canonical form of `path` (absolute, symbolic links resolved, no "." or "..") when it lies
// inside `root` by whole path components (root itself counts). `root` must already be canonical.
// A relative `path` is taken relative to `root`, never to the process's working folder.
// Failures: the "resolve" text with the caller's path, or
// "Project file {path} resolves outside the selected project folder.".
Result<std::filesystem::path> canonical_project_file(
    const std::filesystem::path& root, const std::filesystem::path& path);

// The folders on the way to project files that one pass over the project (a load, under the
// project's lock) has already found to exist and not to be links, so that the many files of one
// folder look at that folder once rather than once each. Kept for that pass only.
class SeenFolders {
public:
    bool contains(std::string_view folder) const;
    void add(std::string_view folder);

private:
    std::vector<std::string> m_plain;
};

// A project file resolved as canonical_project_file resolves it, already open when the path was
// plain below the root (no link on the way, nor at the file itself), so that such a file costs
// one open and no look before it.
struct ResolvedProjectFile {
    std::filesystem::path path;
    std::optional<files::FileDescriptor> opened;
    // Once read through `opened`: the file's status just before its bytes were read (its count of
    // names among it). All zero when read by its path.
    struct stat status { };

    // What read_file(path, max_bytes) would give now: a file larger than `max_bytes` is refused
    // before any of it is read.
    Result<std::string> read(uint64_t max_bytes);
};

// canonical_project_file's resolution, results and texts, opening the file on the way. It skips
// looking again at a folder in `seen` and adds the plain folders it looks at.
Result<ResolvedProjectFile> open_project_file(
    const std::filesystem::path& root, const std::filesystem::path& path, SeenFolders& seen);

// The path to hand to atomic_write for `path` (relative to `root`, or absolute): its canonical
// folder, which must lie inside the canonical `root`, joined with its file name. Failures: the
// "resolve" text for a folder that cannot be resolved, "Project file {path} resolves outside the
// selected project folder." for one outside, the latter also for a name that is empty, "." or "..".
Result<std::filesystem::path> project_write_target(
    const std::filesystem::path& root, const std::filesystem::path& path);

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

// The folders of a project that its own routines write into and serve from: whatever they hold is
// taken for the project's own, so each must be a real folder below the root, never a link (to a
// folder elsewhere or inside), which a copy, a scope or a record would follow out of the project.
inline constexpr std::string_view own_project_folders[] = {"assets", ".kestrovan"};

// The top folders that hold the project's own files, own_project_folders among them. A record or
// a held folder names files in them, never one of them itself: whatever a rename put there would
// take the folder's place.
inline constexpr std::string_view own_top_folders[] = {"assets", ".kestrovan", "scenes", "code"};

// "Project folder {path} is a symbolic link or resolves outside the selected project folder."
std::string own_folder_refusal(const std::filesystem::path& path);

// Fails with own_folder_refusal when one of own_project_folders is there and is a link (a missing
// one is made later as a real folder).
Result<void> check_own_project_folders(const std::filesystem::path& root);

// For a name that a record or a held folder of the project holds, which is outside input (a
// project folder may come from anyone): root/name, when `name` is relative, holds no "..", and its
// folder is a real folder below the root reached without any symbolic link on the way. The last
// name itself may be anything or nothing: a rename there replaces a link, a removal removes it.
// No record names one of own_top_folders itself.
// Failures: "Project file {name} resolves outside the selected project folder." for every other
// name, "Project file {name} is one of the project's own folders." for those, the "resolve" text
// for a folder on the way that is missing or cannot be looked at.
Result<std::filesystem::path> recorded_project_path(
    const std::filesystem::path& root, const std::filesystem::path& name);

// The project's own folder at `relative` below `root` (".kestrovan/backups"), each missing folder
// on the way made inside one already reached without a link, and the whole way then reached without
// any. A folder whose flush failed is there all the same and counts as made. Returns root/relative.
// Failures: own_folder_refusal for a link (or a way out) on the way, io_error(action, root/relative,
// ...) for a folder that cannot be made.
Result<std::filesystem::path> own_project_folder(
    const std::filesystem::path& root, const std::filesystem::path& relative, std::string_view action);

} // namespace project
