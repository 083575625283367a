#include "project/project_paths.h"

#include "project/files.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace project {

Result<fs::path> project_write_target(const fs::path& root, const fs::path& path)
{
    const fs::path joined = path.is_absolute() ? path : root / path;
    const fs::path name = joined.filename();
    if (name.empty() || name == "." || name == "..")
        return fail(
            fmt::format("Project file {} resolves outside the selected project folder.", path.string()));
    const fs::path folder = TRY(canonical_project_file(root, joined.parent_path()));
    return folder / name;
}

} // namespace project
