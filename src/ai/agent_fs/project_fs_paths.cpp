// From a path text chosen by the model to a file of the project: containment, display, listings,
// the editor-owned files, existing scene code, and the scene-edit guard.

#include "ai/agent_fs/file_entry.h"
#include "ai/agent_fs/project_fs_tool.h"
#include "ai/agent_fs/result_bounds.h"
#include "ai/records/left_to_another_change.h"
#include "platform/directory_stream.h"
#include "platform/files.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/load.h"
#include "project/read_stands.h"
#include "three_materializer/three_materializer.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace agent_fs {

namespace {

// What an entry adds to a listing's compact JSON beside its quoted path: the keys, the kind and
// the size.
constexpr size_t entry_framing_bytes = 64;

// Visits each entry of `folder`, and of the folders below it when `recursive`, in the order the
// file system gives them (no link followed, "." and ".." skipped), until `visit(path, entry)`
// returns false. Reads one folder at a time through its stream, so nothing of a folder is held
// beyond what `visit` keeps, and the folders waiting are among what it kept. Gives true when every
// entry was visited.
template<class Visit>
Result<bool> walk_below(const fs::path& folder, bool recursive, Visit&& visit)
{
    // A stack in place of recursion: a subfolder is opened only after its parent's stream has been
    // read to the end, so a deep tree neither nests calls nor holds one open stream per level.
    std::vector<fs::path> waiting {folder};
    while (!waiting.empty()) {
        const fs::path current = std::move(waiting.back());
        waiting.pop_back();
        auto stream = files::DirectoryStream::open(current);
        if (!stream) return fail(files::io_error("list", current, os_error_text(errno)));
        while (const dirent* item = stream.next()) {
            const std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            fs::path path = current / name;
            // A failed inspection ends the whole walk with its error; entries already visited stay
            // with the caller, who gets no partial result from here.
            const FileEntry entry = TRY(FileEntry::inspect(path));
            if (!visit(path, entry)) return false;
            if (recursive && entry.kind == FileEntry::Kind::Directory) waiting.push_back(std::move(path));
        }
        // next() gives null both at the end of the folder and on a read failure, and errno tells
        // the two apart, so nothing that could set errno may come between the loop and this test.
        if (errno != 0) return fail("Could not read directory entry: " + os_error_text(errno));
    }
    return true;
}

} // namespace

// Walks the text one component at a time from the root, replacing each existing step by its
// canonical path, while names not yet on disk are appended as written so that a path for a new
// file still resolves. The result may therefore differ from the text: if "a" links to "scenes",
// "a/x.js" gives the root's "scenes/x.js", and the later guards compare that real path.
Result<fs::path> ProjectFsTool::resolve(std::string_view text, RootAllowed root_allowed) const
{
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty() || trimmed == ".") {
        if (root_allowed == RootAllowed::Yes) return m_root;
        return fail("Choose a path below the project root.");
    }
    if (trimmed.front() == '/')
        return fail("Project filesystem paths must be relative to the active project.");
    // System calls take C strings and would stop at a NUL byte, so the path checked here and the
    // file opened later could differ.
    TRY(files::refuse_nul_byte(fs::path(trimmed), "resolve"));

    fs::path current = m_root;
    for (const fs::path& component : fs::path(trimmed)) {
        // Repeated separators and a trailing one give empty names; "." changes nothing.
        if (component.empty() || component == ".") continue;
        // Refused even where it would stay inside the project: "scenes/../project.json" fails at
        // its second component.
        if (component == ".." || component.has_root_directory() || component.has_root_name())
            return fail(fmt::format("Path {} is outside the active project.", trimmed));
        current /= component;
        std::error_code missing;
        if (!fs::exists(fs::status(current, missing)) || missing) continue;
        std::error_code error;
        fs::path canonical = fs::canonical(current, error);
        if (error)
            return fail(fmt::format("Could not resolve {}: {}", current.string(), os_error_text(error)));
        // Checked at every step, before the next component is appended, so a link that leads out
        // is refused even if a later component would lead back in.
        if (!files::path_within(m_root, canonical))
            return fail(fmt::format("Path {} resolves outside the active project.", trimmed));
        current = std::move(canonical);
    }
    if (!files::path_within(m_root, current))
        return fail(fmt::format("Path {} resolves outside the active project.", trimmed));
    return current;
}

// The root itself gives an empty string, and a path outside the root comes back whole. The guards
// compare this text with the scenes' code paths, so they need it in this one form.
std::string ProjectFsTool::relative(const fs::path& path) const
{
    const fs::path rest = files::path_within(m_root, path) ? path.lexically_relative(m_root) : path;
    std::string text = rest == "." ? std::string() : text::to_valid_utf8(rest.generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Copies the text while cutting out each whole mention of the root. With the root "/home/u/p",
// "/home/u/p/scenes/a.js" becomes "scenes/a.js" and "/home/u/p: denied" becomes ".: denied".
std::string ProjectFsTool::project_relative_text(std::string_view text) const
{
    const std::string_view root = m_root.native();
    // A root of "/" would match every slash in the text, and an empty one every position.
    if (root.empty() || root == "/") return std::string(text);
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(root); at != std::string_view::npos; at = text.find(root, at + 1)) {
        const size_t end = at + root.size();
        const bool inside = end < text.size() && text[end] == '/';
        // A longer name that merely begins like the root ("/home/u/project-old") is not the root.
        const bool whole = end == text.size() || inside
            || std::string_view(":;,) '\"").find(text[end]) != std::string_view::npos;
        if (!whole) continue;
        out.append(text.substr(from, at - from));
        if (!inside) out += '.';
        from = inside ? end + 1 : end;
        // The loop searches from at + 1, so stepping back by one resumes exactly at from. It
        // cannot wrap: the root is not empty, hence from is at least 1.
        at = from - 1;
    }
    out.append(text.substr(from));
    return out;
}

// Only an absent value is refused; an empty string that was given passes through.
Result<std::string> ProjectFsTool::required(const std::optional<std::string>& value, std::string_view name)
{
    if (!value) return fail(fmt::format("{} is required for this action.", name));
    return *value;
}

Result<ProjectFsTool::Listing> ProjectFsTool::entries(const fs::path& start, bool recursive) const
{
    Listing listing;
    size_t bytes = 0;
    // Counted before it is built: an entry past either bound is never made.
    const auto add = [&](const fs::path& path, const FileEntry& entry) {
        std::string rel = relative(path);
        const size_t cost = json::quote_json(rel).size() + entry_framing_bytes;
        // Written as a subtraction so that the sum cannot overflow; bytes never exceeds
        // max_result_bytes, because a cost is added only after passing this test. A path that
        // takes 13 bytes quoted costs 77.
        if (listing.entries.size() == max_listed_entries || cost > max_result_bytes - bytes) {
            listing.truncated = true;
            return false;
        }
        bytes += cost;
        listing.entries.push_back(json::Object {
            {"path", std::move(rel)}, {"kind", entry.kind_text()}, {"sizeBytes", entry.size_bytes}});
        return true;
    };
    const FileEntry first = TRY(FileEntry::inspect(start));
    if (first.kind != FileEntry::Kind::Directory) {
        std::error_code ignored;
        // A start that is a single file lists itself; anything else that is not a folder gives an
        // empty listing, not an error.
        if (fs::is_regular_file(start, ignored)) add(start, first);
        return listing;
    }
    // The walk's own answer is not needed here, since add has already set truncated when it
    // stopped the walk.
    TRY(walk_below(start, recursive, add));
    // Sorting comes after the cut, so a truncated listing holds the entries the file system gave
    // first, not the alphabetically first ones.
    std::sort(listing.entries.begin(), listing.entries.end(), [](const json::Value& a, const json::Value& b) {
        return a.find("path")->as_string() < b.find("path")->as_string();
    });
    return listing;
}

Result<ProjectFsTool::FilesBelow> ProjectFsTool::files_below(const fs::path& folder) const
{
    FilesBelow found;
    const FileEntry first = TRY(FileEntry::inspect(folder));
    if (first.kind != FileEntry::Kind::Directory) {
        if (first.is_regular_file()) found.files.push_back(folder);
        return found;
    }
    size_t met = 0;
    // walk_below gives true for a complete walk, hence the negation.
    found.truncated = !TRY(walk_below(folder, true, [&](const fs::path& path, const FileEntry& entry) {
        // Folders and other entries count as well as files, which bounds the work and not just the
        // result. Exactly max_listed_entries entries are still a complete walk; only one more
        // marks it truncated.
        if (met == max_listed_entries) return false;
        ++met;
        if (entry.is_regular_file()) found.files.push_back(path);
        return true;
    }));
    std::sort(found.files.begin(), found.files.end());
    return found;
}

// Expects the form relative() gives. JSON at any depth below "scenes/" matches, so
// "scenes/a/b.json" does and "scenes/a.js" does not.
bool ProjectFsTool::is_editor_metadata_path(std::string_view relative)
{
    return relative == "project.json" || (relative.starts_with("scenes/") && relative.ends_with(".json"));
}

Result<void> ProjectFsTool::require_existing_scene_code(
    const Result<model::LoadedProject>& loaded, std::string_view relative)
{
    // Tested before the load result, so editor-owned files get this refusal even when the project
    // does not load.
    if (is_editor_metadata_path(relative))
        return fail("Project and scene JSON are editor-owned. Edit executable code only.");
    if (!loaded) return fail(loaded.error());
    for (const auto& scene : loaded->scenes)
        if (scene.scene.code_path == relative) return {};
    return fail(
        "Only existing scene code files can be edited here. New scenes are created exclusively by the "
        "creative-director pipeline.");
}

Result<void> ProjectFsTool::reject_disallowed_scene_edit_action(std::string_view action) const
{
    if (!m_scene_edit) return {};
    // A list of what is allowed, so an action added to the tool later is refused in a
    // selected-scene run until it is named here.
    if (action == "stat" || action == "read" || action == "write" || action == "replace"
        || action == "diagnostics")
        return {};
    return fail("This selected-scene run is atomic and may modify only its selected code file with write or "
                "replace.");
}

Result<void> ProjectFsTool::verify_scene_edit_read(std::string_view relative) const
{
    if (!m_scene_edit || relative == m_scene_edit->code_path) return {};
    return fail(fmt::format("This selected-scene run may inspect only {}. A read from {} was rejected.",
        m_scene_edit->code_path, relative));
}

Result<void> ProjectFsTool::verify_scene_edit_write(
    std::string_view relative, std::string_view current_bytes) const
{
    if (!m_scene_edit) return {};
    if (relative != m_scene_edit->code_path)
        return fail(fmt::format("This selected-scene run may modify only {}. A write to {} was rejected.",
            m_scene_edit->code_path, relative));
    if (!m_scene_edit->expected_code_hash) return {};
    // Conversion leaves valid text unchanged, so any difference means invalid bytes. The caller
    // passes empty text for a missing file, which passes.
    if (text::to_valid_utf8(current_bytes) != current_bytes)
        return fail("The selected scene code is not valid UTF-8.");
    return {};
}

Result<void> ProjectFsTool::verify_read_stands(const project::ProjectLock& lock, const fs::path& target,
    std::string_view relative, const Result<model::LoadedProject>& before) const
{
    // Compared at every write: another window may save the scene between two of the run's writes,
    // or between the read a write is made from and the write, and the run must not replace that
    // save.
    const bool canvas = m_scene_edit && m_scene_edit->expected_code_hash;
    // The base moves with the run's own writes: the first is compared with the hash the run was
    // started with, the second with what the first left. Without that, the run would take its own
    // earlier write for someone else's change.
    const std::optional<std::string> base = canvas
        ? m_own_writes->last_hash(relative).value_or(*m_scene_edit->expected_code_hash)
        : m_read_bases->last_hash(relative);
    // No base means this run has neither read nor written the file, so there is nothing to
    // compare.
    if (!base) return {};
    // Needs the caller's hold of the project lock to last until the write is done, so that the
    // answer still applies then.
    const auto standing = TRY(project::read_standing(lock, target, project::ReadMark::hashed(*base)));
    if (standing == project::ReadStanding::Stands) return {};
    if (canvas)
        return fail(
            "The selected scene changed after the canvas preview was created. Stop this edit, inspect the "
            "current canvas, and try again.");
    std::string name(relative);
    if (before)
        for (const auto& scene : before->scenes)
            if (scene.scene.code_path == relative) name = scene.scene.name;
    // Remembered for the run's report until a later write of the same path is kept, when
    // rewritten() drops it.
    m_read_bases->left_to_another_change(relative, name);
    return fail(ai::left_to_another_change_text(name, "run"));
}

// For a save that did not go through write_source_locked: recorded as the run's own, it becomes
// the base the next write is compared with.
void ProjectFsTool::accept_own_scene_save(std::string_view relative, std::string_view saved_code) const
{
    note_own_write(relative, saved_code);
}

// To be called only once a write is kept. A hash recorded for a write then rolled back would make
// the restored file look changed by another.
void ProjectFsTool::note_own_write(std::string_view relative, std::string_view bytes) const
{
    m_own_writes->record(relative, bytes);
    m_read_bases->record(relative, bytes);
    m_read_bases->rewritten(relative);
}

// Leaves m_own_writes alone, so in a run with an expected hash, reading a file that another change
// has altered does not make that change acceptable as a base.
void ProjectFsTool::note_read(std::string_view relative, std::string_view bytes) const
{
    m_read_bases->record(relative, bytes);
}

std::vector<std::string> ProjectFsTool::scenes_left_to_another_change() const
{
    return m_read_bases->scenes_left_to_another_change();
}

void CodeHashes::record(std::string_view relative, std::string_view bytes)
{
    // Hashed before the lock is taken, so other threads wait only for the map update.
    std::string hash = three_materializer::code_hash(bytes);
    std::lock_guard lock(m_mutex);
    m_hashes.insert_or_assign(std::string(relative), std::move(hash));
}

std::optional<std::string> CodeHashes::last_hash(std::string_view relative) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_hashes.find(relative);
    if (found == m_hashes.end()) return std::nullopt;
    // Returned as a copy, since another thread may replace the entry once the lock is released.
    return found->second;
}

void ReadBases::left_to_another_change(std::string_view relative, std::string_view scene_name)
{
    std::lock_guard lock(m_left_mutex);
    // One entry per path, however often its write is refused; the first scene name given is kept.
    if (std::ranges::find(m_left, relative, &std::pair<std::string, std::string>::first) == m_left.end())
        m_left.emplace_back(relative, scene_name);
}

void ReadBases::rewritten(std::string_view relative)
{
    std::lock_guard lock(m_left_mutex);
    std::erase_if(m_left, [&](const auto& left) { return left.first == relative; });
}

std::vector<std::string> ReadBases::scenes_left_to_another_change() const
{
    std::lock_guard lock(m_left_mutex);
    std::vector<std::string> names;
    for (const auto& left : m_left)
        names.push_back(left.second);
    return names;
}

} // namespace agent_fs
