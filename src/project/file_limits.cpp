#include "project/file_limits.h"

#include "platform/files.h"

#include <fmt/format.h>

namespace project {

Result<void> check_file_size(
    ProjectFileKind kind, const std::filesystem::path& path, uint64_t size, std::string_view action)
{
    const uint64_t limit = max_file_bytes(kind);
    if (size <= limit) return {};
    return fail(files::io_error(action, path, files::size_limit_text(limit)));
}

std::string scene_total_limit_text()
{
    return fmt::format("the scene files of the project are larger than the {} MiB limit together",
        max_project_scene_metadata_bytes >> 20);
}

Result<void> SceneBytesTotal::add(const std::filesystem::path& path, uint64_t size, std::string_view action)
{
    if (size > room()) return fail(files::io_error(action, path, scene_total_limit_text()));
    m_counted += size;
    return {};
}

} // namespace project
