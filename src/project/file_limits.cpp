#include "project/file_limits.h"

#include "platform/files.h"

namespace project {

Result<void> check_file_size(
    ProjectFileKind kind, const std::filesystem::path& path, uint64_t size, std::string_view action)
{
    const uint64_t limit = max_file_bytes(kind);
    if (size <= limit) return {};
    return fail(files::io_error(action, path, files::size_limit_text(limit)));
}

} // namespace project
