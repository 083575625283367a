/*
 * Turns the size bounds into failures that name the file and the limit. One check judges a single
 * file by its kind, the other keeps a running count over a project's scene files, so a file can
 * pass the first and still fail the second. Sizes come from the caller.
 */
#include "project/file_limits.h"

#include "platform/files.h"
#include "project/assets_manifest_validation.h"
#include "project/manifest_validation.h"

#include <fmt/format.h>

namespace project {

// The bounds above are derived from these limits; a change of either is a change of them.
static_assert(max_project_assets == 512 && max_project_asset_bytes == max_settling_hash_bytes);
static_assert(max_project_scenes == 256);

Result<void> check_file_size(
    ProjectFileKind kind, const std::filesystem::path& path, uint64_t size, std::string_view action)
{
    const uint64_t limit = max_file_bytes(kind);
    // A file exactly at its limit passes.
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
    // Comparing with the room left, not with a sum, cannot overflow and keeps m_counted within the
    // total, so room() never wraps. After two files of 48 MiB, 32 MiB remain: a third of 48 fails
    // and the count stays at 96.
    if (size > room()) return fail(files::io_error(action, path, scene_total_limit_text()));
    m_counted += size;
    return {};
}

std::string listing_limit_error(const std::filesystem::path& folder, uint64_t bound, ListingDepth depth)
{
    return files::io_error("list", folder,
        fmt::format("it holds more than {} entries{}", bound,
            depth == ListingDepth::Walk ? " with the folders below it" : ""));
}

} // namespace project
