#include "project/project_paths.h"

#include "platform/files.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace project {

namespace {

bool exists_without_following(const fs::path& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

std::string outside_project(const fs::path& path)
{
    return fmt::format("Project file {} resolves outside the selected project folder.", path.string());
}

// `path` itself when it is the canonical `root` followed by plain names of existing entries none of
// which is a symbolic link: such a path is already canonical. Loading a project resolves every
// scene's files, and resolving each from "/" reads every component of the root again; this looks
// only at the components below the root. Anything else (a link, "." or "..", a missing entry, a
// path outside the root) gives nothing and is left to the full resolution with its error texts.
std::optional<fs::path> plain_path_below_by_components(const fs::path& root, const fs::path& path)
{
    if (!files::path_within(root, path)) return std::nullopt;
    const fs::path below = path.lexically_relative(root);
    if (below.empty() || below == ".") return std::nullopt;
    fs::path out = root;
    for (const fs::path& name : below) {
        // A trailing separator shows up as an empty last component.
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        out /= name;
        struct stat status { };
        if (::lstat(out.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return std::nullopt;
    }
    return out;
}

// Whether the entry at `path` exists and is not a symbolic link.
bool is_plain_entry(const char* path)
{
    struct stat status { };
    return ::lstat(path, &status) == 0 && !S_ISLNK(status.st_mode);
}

// The same answer as plain_path_below_by_components, read off the text for the usual form of a
// project path: the root's text, then single slashes between names. A scene load asks this twice
// per scene, and splitting paths into components cost more than the checks themselves.
// `check_last` false leaves the last entry for the caller to look at (open_project_file opens it
// without following a link, which says the same in one step).
std::optional<fs::path> plain_path_below(
    const fs::path& root, const fs::path& path, SeenFolders* seen, bool check_last = true)
{
    const std::string& root_text = root.native();
    const std::string& text = path.native();
    if (root_text.size() < 2 || root_text.front() != '/' || root_text.back() == '/'
        || text.size() <= root_text.size() + 1 || !text.starts_with(root_text)
        || text[root_text.size()] != '/')
        return plain_path_below_by_components(root, path);
    std::string prefix = text;
    for (size_t start = root_text.size() + 1; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view name(text.data() + start, end - start);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        // The entries on the way, each through the text up to its own name.
        const bool folder = end < text.size();
        const std::string_view entry(prefix.data(), end);
        if ((folder || check_last) && (!folder || !seen || !seen->contains(entry))) {
            prefix[end] = '\0';
            const bool plain = is_plain_entry(prefix.c_str());
            if (folder) prefix[end] = '/';
            if (!plain) return std::nullopt;
            if (folder && seen) seen->add(entry);
        }
        start = end + 1;
    }
    return path;
}

Result<fs::path> resolve_project_file(const fs::path& root, const fs::path& path, SeenFolders* seen)
{
    // An empty path would otherwise name the root itself.
    if (path.empty()) return fail(files::io_error("resolve", path, os_error_text(ENOENT)));
    const fs::path absolute = path.is_absolute() ? path : root / path;
    if (auto plain = plain_path_below(root, absolute, seen)) return std::move(*plain);
    std::error_code error;
    fs::path canonical = fs::canonical(absolute, error);
    if (error) return fail(files::io_error("resolve", path, os_error_text(error)));
    if (!files::path_within(root, canonical)) return fail(outside_project(path));
    return canonical;
}

} // namespace

bool SeenFolders::contains(std::string_view folder) const
{
    return std::find(m_plain.begin(), m_plain.end(), folder) != m_plain.end();
}

void SeenFolders::add(std::string_view folder)
{
    m_plain.emplace_back(folder);
}

Result<fs::path> canonical_project_file(const fs::path& root, const fs::path& path)
{
    return resolve_project_file(root, path, nullptr);
}

Result<std::string> ResolvedProjectFile::read(uint64_t max_bytes)
{
    if (opened) return files::read_file(*std::exchange(opened, std::nullopt), path, status, max_bytes);
    return files::read_file(path, max_bytes);
}

Result<ResolvedProjectFile> open_project_file(const fs::path& root, const fs::path& path, SeenFolders& seen)
{
    if (!path.empty()) {
        const fs::path absolute = path.is_absolute() ? path : root / path;
        if (auto plain = plain_path_below(root, absolute, &seen, false)) {
            // Anything that keeps the open from succeeding (a link, a missing file) goes the
            // whole way of the resolution, for its answer or its text.
            if (auto opened = files::open_without_following(*plain))
                return ResolvedProjectFile {std::move(*plain), std::move(*opened)};
        }
    }
    return ResolvedProjectFile {TRY(resolve_project_file(root, path, &seen)), std::nullopt};
}

Result<ProjectFile> existing_project_file(const fs::path& root, std::string_view relative)
{
    const fs::path path = root / relative;
    fs::path canonical = TRY(canonical_project_file(root, path));
    fs::path entry = TRY(project_write_target(root, path));
    return ProjectFile {std::move(canonical), std::move(entry)};
}

Result<void> check_new_project_file(const fs::path& root, std::string_view relative)
{
    const fs::path path = root / relative;
    fs::path folder = path.parent_path();
    // A folder still to be made is made inside the nearest existing one, so that one decides.
    while (folder != root && folder.has_relative_path() && !exists_without_following(folder))
        folder = folder.parent_path();
    TRY(canonical_project_file(root, folder));
    return {};
}

Result<fs::path> project_folder(
    const fs::path& root, const fs::path& relative, std::string_view action, const fs::path& reported)
{
    fs::path current = root;
    for (const fs::path& part : relative) {
        const fs::path next = current / part;
        if (const files::NameChange made = files::make_folders(next); !made)
            return fail(files::io_error(
                action, reported.empty() ? root / relative : reported, os_error_text(made.error)));
        current = TRY(canonical_project_file(root, next));
    }
    return current;
}

Result<fs::path> project_write_target(const fs::path& root, const fs::path& path)
{
    const fs::path joined = path.is_absolute() ? path : root / path;
    const fs::path name = joined.filename();
    if (name.empty() || name == "." || name == "..") return fail(outside_project(path));
    const fs::path folder = TRY(canonical_project_file(root, joined.parent_path()));
    return folder / name;
}

std::string own_folder_refusal(const fs::path& path)
{
    return fmt::format(
        "Project folder {} is a symbolic link or resolves outside the selected project folder.",
        path.string());
}

Result<void> check_own_project_folders(const fs::path& root)
{
    for (const std::string_view name : own_project_folders) {
        const fs::path folder = root / name;
        struct stat status { };
        if (::lstat(folder.c_str(), &status) != 0) continue;
        if (S_ISLNK(status.st_mode)) return fail(own_folder_refusal(folder));
    }
    return {};
}

Result<fs::path> recorded_project_path(const fs::path& root, const fs::path& name)
{
    if (name.empty() || name.is_absolute()) return fail(outside_project(name));
    const fs::path normal = name.lexically_normal();
    const fs::path last = normal.filename();
    if (last.empty() || last == "." || last == "..") return fail(outside_project(name));
    for (const fs::path& part : normal)
        if (part == "..") return fail(outside_project(name));
    if (std::ranges::find(own_top_folders, normal.native()) != std::end(own_top_folders))
        return fail(fmt::format("Project file {} is one of the project's own folders.", name.string()));
    const fs::path folder = normal.parent_path();
    if (!folder.empty()) {
        const files::FileDescriptor opened
            = files::open_beneath(root, folder, O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (!opened) {
            const int error = errno;
            if (error == ELOOP || error == EXDEV) return fail(outside_project(name));
            return fail(files::io_error("resolve", root / folder, os_error_text(error)));
        }
    }
    return root / normal;
}

Result<fs::path> own_project_folder(const fs::path& root, const fs::path& relative, std::string_view action)
{
    fs::path reached;
    for (const fs::path& part : relative.lexically_normal()) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || relative.is_absolute()) return fail(own_folder_refusal(root / relative));
        reached /= part;
        files::FileDescriptor folder = files::open_beneath(root, reached, O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (!folder && errno == ENOENT) {
            // Its parent was just reached without a link: the new folder is made inside it.
            const files::NameChange made = files::make_folder(root / reached);
            if (!made && !made.made && made.error != EEXIST)
                return fail(files::io_error(action, root / relative, os_error_text(made.error)));
            folder = files::open_beneath(root, reached, O_PATH | O_DIRECTORY | O_NOFOLLOW);
        }
        if (!folder) {
            const int error = errno;
            if (error == ELOOP || error == EXDEV) return fail(own_folder_refusal(root / reached));
            return fail(files::io_error(action, root / relative, os_error_text(error)));
        }
    }
    return root / relative;
}

} // namespace project
