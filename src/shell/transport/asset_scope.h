#pragma once

// Which local files the page may load through the asset scheme. The scope starts empty and only
// grows: the core allows a project's assets folder, the user allows what they pick in the open
// dialog or drop onto the window. Thread-safe.

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace shell {

enum class AssetAnswer { Allowed, Forbidden, NotFound };

struct AssetLookup {
    AssetAnswer answer;
    // The canonical file to serve when allowed.
    std::filesystem::path file;
};

class AllowedAssets {
public:
    // Allows `path` and, for a folder, everything below it. Stored canonical with symbolic links
    // resolved, so a link inside an allowed folder that points outside it leads nowhere; a folder
    // that does not exist yet is resolved as far as it exists.
    void allow(const std::filesystem::path& path);

    // Allows a project's own folder (its "assets") and everything below it, only when `folder` is
    // already canonical: an existing folder reached by its path without a link, "." or "..". A
    // project may come from anyone, and a link it holds must not widen the page's reach to
    // wherever the link leads. False, and nothing allowed, otherwise.
    bool allow_project_folder(const std::filesystem::path& folder);

    // Resolves a requested absolute path (symbolic links included) and answers whether it may be
    // served. A file outside the scope is Forbidden whether or not it exists.
    AssetLookup lookup(const std::filesystem::path& requested) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_roots;
};

// The content type for a file's extension; "application/octet-stream" for an unknown one.
std::string_view content_type_for(const std::filesystem::path& file);

} // namespace shell
