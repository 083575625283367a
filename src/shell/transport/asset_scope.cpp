/*
 * Decides which local files may be served and picks their content type. Allowed roots are kept as
 * resolved absolute paths in one mutex-guarded list, which the two allowing methods append to and
 * lookup reads. A request is resolved in the same way before it is compared, so the check works on
 * real locations and not on spellings. Paths are resolved before the lock is taken, so slow file
 * systems do not hold up other threads there.
 */
#include "shell/transport/asset_scope.h"

#include "platform/files.h"

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

namespace fs = std::filesystem;

void AllowedAssets::allow(const fs::path& path)
{
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    // A relative path with no existing part can come back still relative; such a path, or an empty
    // one, is dropped without telling the caller.
    if (error || !canonical.is_absolute()) return;
    std::lock_guard lock(m_mutex);
    if (std::find(m_roots.begin(), m_roots.end(), canonical) == m_roots.end())
        m_roots.push_back(std::move(canonical));
}

bool AllowedAssets::allow_project_folder(const fs::path& folder)
{
    std::error_code error;
    // Refuses relative paths and spellings such as "/p/x/../assets", whose normal form "/p/assets"
    // differs, before the disk is touched.
    if (!folder.is_absolute() || folder.lexically_normal() != folder) return false;
    fs::path canonical = fs::canonical(folder, error);
    // A link anywhere in the path makes the canonical form differ, so a "/p/assets" that links to
    // "/home" is refused, as is a regular file.
    if (error || canonical != folder || !fs::is_directory(canonical, error)) return false;
    std::lock_guard lock(m_mutex);
    if (std::find(m_roots.begin(), m_roots.end(), canonical) == m_roots.end())
        m_roots.push_back(std::move(canonical));
    return true;
}

AssetLookup AllowedAssets::lookup(const fs::path& requested) const
{
    if (!requested.is_absolute()) return {AssetAnswer::Forbidden, {}};
    std::error_code error;
    // Resolves every link of the part that exists, so a link inside an allowed folder that points
    // outside it is judged by where it points.
    fs::path file = fs::weakly_canonical(requested, error);
    if (error) return {AssetAnswer::NotFound, {}};
    {
        std::lock_guard lock(m_mutex);
        bool allowed = std::any_of(m_roots.begin(), m_roots.end(),
            [&](const fs::path& root) { return files::path_within(root, file); });
        if (!allowed) return {AssetAnswer::Forbidden, {}};
    }
    // Folders and special files get the same answer as absent ones, and only once the scope check
    // has passed.
    if (!fs::is_regular_file(file, error)) return {AssetAnswer::NotFound, {}};
    return {AssetAnswer::Allowed, std::move(file)};
}

std::string_view content_type_for(const fs::path& file)
{
    // The size must match the entries: spare slots would hold empty pairs, and a file without an
    // extension would match one and get an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> types {{
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".svg", "image/svg+xml"},
        {".bmp", "image/bmp"},
        {".ico", "image/x-icon"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".m4a", "audio/mp4"},
        {".flac", "audio/flac"},
        {".glb", "model/gltf-binary"},
        {".gltf", "model/gltf+json"},
        {".json", "application/json"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".html", "text/html"},
        {".txt", "text/plain"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
    }};
    // Only the last suffix counts, so "a.tar.gz" is looked up as ".gz". Letters are then folded
    // without regard to locale: "Photo.PNG" matches ".png".
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& [known, type] : types) {
        if (extension == known) return type;
    }
    return "application/octet-stream";
}

} // namespace shell
