#include "project/folder_swaps.h"

#include "platform/directory_stream.h"
#include "platform/name_changes.h"
#include "project/file_limits.h"
#include "project/leftovers.h"
#include "project/project_lock.h"
#include "project/project_paths.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

constexpr size_t swap_id_digits = 32;
constexpr std::string_view install_mark_prefix = "installing-";

struct SwapFolder {
    fs::path path;
    SwapSibling kind;
    std::string id;
};

std::string_view sibling_kind_text(SwapSibling kind)
{
    switch (kind) {
    case SwapSibling::Backup:
        return "backup";
    case SwapSibling::Replaced:
        return "replaced";
    case SwapSibling::Displaced:
        return "displaced";
    }
    return "backup";
}

bool is_swap_id(std::string_view text)
{
    return text.size() == swap_id_digits
        && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_real_folder(const fs::path& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_gone(const fs::path& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool holds_install_mark(const fs::path& folder, std::string_view id)
{
    struct stat status { };
    return ::lstat(install_marker(folder, id).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<SwapFolder> as_swap_sibling(const fs::path& path, std::string_view name)
{
    const std::string entry = path.filename().native();
    const std::string prefix = "." + sibling_name_part(name) + ".kestrovan-";
    if (!entry.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = std::string_view(entry).substr(prefix.size());
    for (const SwapSibling kind : {SwapSibling::Backup, SwapSibling::Replaced, SwapSibling::Displaced}) {
        const std::string_view text = sibling_kind_text(kind);
        if (rest.size() == text.size() + 1 + swap_id_digits && rest.starts_with(text)
            && rest[text.size()] == '-' && is_swap_id(rest.substr(text.size() + 1)))
            return SwapFolder {path, kind, std::string(rest.substr(text.size() + 1))};
    }
    return std::nullopt;
}

std::vector<SwapFolder> swap_siblings_of(const fs::path& project)
{
    std::vector<SwapFolder> found;
    const std::string name = project.filename().native();
    std::error_code error;
    for (fs::directory_iterator entry(project.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        auto sibling = as_swap_sibling(entry->path(), name);
        if (sibling && is_real_folder(sibling->path)) found.push_back(std::move(*sibling));
    }
    // The listing's order is the file system's; the same leftovers settle the same way each time.
    std::ranges::sort(found, {}, &SwapFolder::path);
    return found;
}

// The ids of the install marks inside the project's ".kestrovan".
std::vector<std::string> install_marks_in(const fs::path& project)
{
    std::vector<std::string> ids;
    std::error_code error;
    // Only for tidying marks whose install is over: a folder that holds more than this editor puts
    // there keeps what lies past the bound.
    files::EntryBudget budget(max_held_folder_entries);
    for (fs::directory_iterator entry(project / ".kestrovan", error), end;
         !error && entry != end && budget.count(); entry.increment(error)) {
        const std::string name = entry->path().filename().native();
        if (name.starts_with(install_mark_prefix)
            && is_swap_id(std::string_view(name).substr(install_mark_prefix.size())))
            ids.push_back(name.substr(install_mark_prefix.size()));
    }
    return ids;
}

// No project at the path: the old one goes back, once the swap that moved it aside, if it is still
// going on, has let go of its lock (which went with the old folder).
void put_old_project_back(const fs::path& project, std::vector<SwapFolder> siblings)
{
    // A folder moved aside by a plain rename is the old project for certain; an unmarked backup
    // sibling only when its install was marked.
    // Through iterators: clang 14 with libstdc++ 12 (the fuzz build's pair) refuses the ranges form.
    std::stable_partition(siblings.begin(), siblings.end(),
        [](const SwapFolder& sibling) { return sibling.kind != SwapSibling::Backup; });
    for (const SwapFolder& sibling : siblings) {
        if (sibling.kind == SwapSibling::Backup && holds_install_mark(sibling.path, sibling.id)) continue;
        const auto lock = lock_project(sibling.path);
        if (!is_gone(project)) return;
        if (!is_real_folder(sibling.path) || holds_install_mark(sibling.path, sibling.id)) continue;
        if (const auto moved = files::rename(sibling.path, project, files::Replace::No); moved || moved.made)
            return;
    }
}

// The new project of install `id` is in place: its old one goes into its backups, then the mark.
void finish_cut_short_install(const fs::path& project, const SwapFolder& old)
{
    // Never through a link: the old project would leave for wherever it leads.
    const auto backups = own_project_folder(project, ".kestrovan/backups", "create");
    if (!backups) return;
    const auto moved
        = files::rename(old.path, *backups / fmt::format("before-cloud-{}", old.id), files::Replace::No);
    if (moved || moved.made) (void)files::remove_file(install_marker(project, old.id));
}

void settle_beside(const fs::path& project, const std::vector<SwapFolder>& siblings)
{
    for (const SwapFolder& sibling : siblings) {
        if (sibling.kind == SwapSibling::Displaced || !is_real_folder(sibling.path)) continue;
        const bool new_in_place = holds_install_mark(project, sibling.id);
        if (holds_install_mark(sibling.path, sibling.id)) {
            // A new project that never took the old one's place: what the next open removes.
            if (!new_in_place)
                (void)files::rename(sibling.path,
                    project.parent_path()
                        / fmt::format(".{}.kestrovan-discarded-{}",
                            sibling_name_part(project.filename().native()), sibling.id),
                    files::Replace::No);
            continue;
        }
        // An unmarked backup beside a project in place is a replaced project whose move into the
        // backups was cut short, or whose install could not be marked: it goes where the user
        // finds it rather than staying hidden beside the project.
        if (new_in_place || sibling.kind == SwapSibling::Backup) finish_cut_short_install(project, sibling);
    }
    // A mark whose install is over.
    for (const std::string& id : install_marks_in(project)) {
        const bool pending = std::ranges::any_of(siblings, [&](const SwapFolder& sibling) {
            return sibling.id == id && sibling.kind != SwapSibling::Displaced && is_real_folder(sibling.path);
        });
        if (!pending) (void)files::remove_file(install_marker(project, id));
    }
}

// The project's path as the swaps name it: absolute, without a trailing separator; its folder
// canonical when there is one.
std::optional<fs::path> swapped_path(const fs::path& given)
{
    std::error_code error;
    fs::path path = fs::absolute(given, error).lexically_normal();
    if (error) return std::nullopt;
    if (!path.has_filename()) path = path.parent_path();
    if (!path.has_filename() || path.parent_path() == path) return std::nullopt;
    if (!is_gone(path)) {
        path = fs::canonical(path, error);
        if (error) return std::nullopt;
    }
    return path;
}

} // namespace

std::string swap_sibling_name(std::string_view name, SwapSibling kind, std::string_view id)
{
    return fmt::format(".{}.kestrovan-{}-{}", sibling_name_part(name), sibling_kind_text(kind), id);
}

fs::path install_marker(const fs::path& folder, std::string_view id)
{
    return folder / ".kestrovan" / fmt::format("{}{}", install_mark_prefix, id);
}

void settle_cut_short_swaps(const fs::path& given)
{
    auto found = swapped_path(given);
    if (!found) return;
    fs::path project = std::move(*found);
    auto siblings = swap_siblings_of(project);
    if (is_gone(project)) {
        if (siblings.empty()) return;
        put_old_project_back(project, siblings);
        std::error_code error;
        project = fs::canonical(project, error);
        if (error) return;
        siblings = swap_siblings_of(project);
    }
    if (!is_real_folder(project)) return;
    // The marks and the backups live in ".kestrovan": one that is a link is left to the open's
    // refusal, and nothing is moved into it or removed from it.
    if (!check_own_project_folders(project)) return;
    if (siblings.empty() && install_marks_in(project).empty()) return;
    const auto lock = lock_project(project);
    // Listed again under the lock: a swap that held it may have ended meanwhile.
    settle_beside(project, swap_siblings_of(project));
}

} // namespace project
