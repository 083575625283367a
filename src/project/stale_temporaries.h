#pragma once

// Temporary files that a killed writer left in a project folder. atomic_write names its temporary
// ".tmp" and six letters or digits and removes it on every failure, but a process that is killed
// between creating and renaming it cannot; an asset import copies through the same kind of name.
// Such leftovers would otherwise pile up for ever.
//
// The caller holds the project's lock (project_lock.h), so no writer of this program is using one
// of these files at that moment.

#include "platform/files.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace project {

using files::is_temporary_file_name;
using files::temporary_file_name;

// Removes the regular files with a temporary name (is_temporary_file_name) owned by this user in
// the project root, "scenes", "code", "assets" and ".kestrovan" (not below them). Folders that are
// symbolic links are not entered, so nothing outside the project is touched. Best effort: a file
// that cannot be removed stays, and nothing is reported.
void remove_stale_temporaries(const std::filesystem::path& root);

} // namespace project
