#pragma once

// Where a file received from the cloud may be written inside a project: into a folder that
// resolves inside the project's own "assets" folder. A folder on the way may be a symbolic link
// (made by the user, or left by an earlier tool); following one that leads out of "assets" would
// let a download overwrite any file the user can write, so every folder is resolved, one component
// at a time, before anything is made or written within it.
//
// Synchronous and stateless. `root` is the canonical project folder; `relative` is a path that
// passed the cloud path rule with the prefix "assets/".

#include "platform/result.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace cloud {

// "Asset path {relative, quoted} resolves outside the project's assets folder."
std::string asset_outside_assets_text(std::string_view relative);

// The canonical folder the file at `relative` goes into, made where missing (each made folder is
// appended to `created`, outermost first, so that an undo can remove them innermost first).
// Failures: the outside text above, io_error("create directory", …) or io_error("resolve", …).
Result<std::filesystem::path> make_asset_write_folder(const std::filesystem::path& root,
    std::string_view relative, std::vector<std::filesystem::path>& created);

// The same check without making anything: the folders that exist on the way must resolve inside
// "assets"; the first missing one would be made inside the last that exists.
Result<void> check_asset_write_folder(const std::filesystem::path& root, std::string_view relative);

} // namespace cloud
