#pragma once

// Where a project routine may write. Reading goes through canonical_project_file (files.h); a
// write names a file that may not exist yet, so it is checked through its folder instead: the
// folder must exist and resolve inside the project, and the file goes into the resolved folder.
// A symbolic link on the way can then lead only to another place inside the project. A link at
// the file name itself is replaced by the write (atomic_write never follows it).

#include "platform/result.h"

#include <filesystem>

namespace project {

// The path to hand to atomic_write for `path` (relative to `root`, or absolute): its canonical
// folder, which must lie inside the canonical `root`, joined with its file name. Failures: the
// "resolve" text for a folder that cannot be resolved, "Project file {path} resolves outside the
// selected project folder." for one outside, the latter also for a name that is empty, "." or "..".
Result<std::filesystem::path> project_write_target(
    const std::filesystem::path& root, const std::filesystem::path& path);

} // namespace project
