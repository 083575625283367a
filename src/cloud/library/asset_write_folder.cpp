#include "cloud/library/asset_write_folder.h"

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/text/text.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace cloud {

namespace {

enum class Make { No, Yes };

bool exists_without_following(const fs::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Walks the folders of `relative` from the root; returns the canonical folder reached (the
// deepest existing one when nothing may be made).
Result<fs::path> walk(
    const fs::path& root, std::string_view relative, Make make, std::vector<fs::path>* created)
{
    const fs::path assets = root / "assets";
    fs::path current = root;
    for (const fs::path& part : fs::path(relative).parent_path()) {
        const fs::path next = current / part;
        if (!exists_without_following(next)) {
            if (make == Make::No) return current;
            std::error_code error;
            if (!fs::create_directory(next, error) && error)
                return fail(files::io_error(
                    "create directory", root / fs::path(relative).parent_path(), os_error_text(error)));
            created->push_back(next);
        }
        std::error_code error;
        const fs::path canonical = fs::canonical(next, error);
        if (error) return fail(files::io_error("resolve", next, os_error_text(error)));
        // "assets" itself counts: it must be the project's own folder, not a link to another.
        if (!files::path_within(assets, canonical)) return fail(asset_outside_assets_text(relative));
        current = canonical;
    }
    return current;
}

} // namespace

std::string asset_outside_assets_text(std::string_view relative)
{
    return fmt::format("Asset path {} resolves outside the project's assets folder.", text::quote_debug(relative));
}

Result<fs::path> make_asset_write_folder(
    const fs::path& root, std::string_view relative, std::vector<fs::path>& created)
{
    return walk(root, relative, Make::Yes, &created);
}

Result<void> check_asset_write_folder(const fs::path& root, std::string_view relative)
{
    TRY(walk(root, relative, Make::No, nullptr));
    return {};
}

} // namespace cloud
