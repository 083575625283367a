// The five reading actions: list, stat, read, readScenes and search. They change nothing and take
// no permit; a write they meet half way is seen whole or not at all, since every write is atomic.

#include "ai/agent_fs/file_entry.h"
#include "ai/agent_fs/project_fs_tool.h"
#include "platform/files.h"
#include "platform/text/text.h"
#include "project/file_limits.h"
#include "project/load.h"

#include <set>

namespace fs = std::filesystem;

namespace agent_fs {

namespace {

// The scene code folder, where list and search look when no path (or ".") is given.
std::string_view folder_argument(const std::optional<std::string>& path)
{
    if (!path || *path == ".") return "code";
    return *path;
}

// Calls `line(number, text)` for each line: a line ends at "\n", a "\r" before it is dropped, a
// last line without a break counts, and a final "\n" starts no empty line.
template<class Line>
void for_each_line(std::string_view text, Line line)
{
    uint64_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view current = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && current.ends_with('\r')) current.remove_suffix(1);
        line(++number, current);
    }
}

} // namespace

Result<json::Value> ProjectFsTool::list(const ProjectFsArgs& args) const
{
    const std::string_view folder = folder_argument(args.path);
    if (folder == "scenes" || (folder.size() >= 7 && folder.starts_with("scenes/")))
        return fail("Scene JSON is editor-owned; list code paths instead.");
    const fs::path start = TRY(resolve(folder, RootAllowed::Yes));
    return json::Object {{"entries", TRY(entries(start, args.recursive))}};
}

Result<json::Value> ProjectFsTool::stat(const ProjectFsArgs& args) const
{
    const std::string path = TRY(required(args.path, "path"));
    const fs::path target = TRY(resolve(path, RootAllowed::Yes));
    const std::string rel = relative(target);
    TRY(verify_scene_edit_read(rel));
    if (is_editor_metadata_path(rel))
        return fail("Project and scene JSON are editor-owned; use the activeProject context instead.");
    const FileEntry entry = TRY(FileEntry::inspect(target));
    return json::Object {{"path", rel}, {"kind", entry.kind_text()}, {"sizeBytes", entry.size_bytes},
        {"modified", entry.modified ? json::Value(*entry.modified) : json::Value()}};
}

Result<json::Value> ProjectFsTool::read(const ProjectFsArgs& args) const
{
    const std::string path = TRY(required(args.path, "path"));
    const fs::path target = TRY(resolve(path, RootAllowed::No));
    const std::string rel = relative(target);
    TRY(verify_scene_edit_read(rel));
    if (is_editor_metadata_path(rel))
        return fail("Project and scene JSON are editor-owned; the activeProject context already contains the "
                    "timeline metadata needed by the agent.");
    TRY(FileEntry::refuse_special(target, "read"));
    std::string bytes = TRY(files::read_file(target, project::max_project_text_file_bytes));
    if (text::to_valid_utf8(bytes) == bytes) {
        note_read(rel, bytes);
        return json::Object {{"path", rel}, {"content", std::move(bytes)}};
    }
    return json::Object {{"path", rel}, {"binary", true}, {"sizeBytes", bytes.size()},
        {"message", "Binary bytes are kept local and are not returned as model context."}};
}

Result<json::Value> ProjectFsTool::read_scenes(const ProjectFsArgs& args) const
{
    if (args.paths.empty() || args.paths.size() > 12)
        return fail("readScenes requires between 1 and 12 existing scene code paths.");
    // One load serves every path; the files themselves are read from disk afterwards.
    const auto loaded = project::load_project_from_root(m_root);
    std::set<std::string_view, std::less<>> seen;
    json::Array files;
    for (const auto& path : args.paths) {
        const std::string_view trimmed = text::trim(path);
        if (trimmed.empty() || !seen.insert(trimmed).second)
            return fail("readScenes paths must be non-empty and unique.");
        const fs::path target = TRY(resolve(trimmed, RootAllowed::No));
        const std::string rel = relative(target);
        TRY(require_existing_scene_code(loaded, rel));
        TRY(FileEntry::refuse_special(target, "read"));
        files.push_back(json::Object {{"path", rel}, {"content", TRY(project::read_scene_code(target))}});
    }
    // Only once the model is given them all are they what its writes are made from.
    for (const json::Value& file : files)
        note_read(file.find("path")->as_string(), file.find("content")->as_string());
    return json::Object {{"files", std::move(files)},
        {"instruction",
            "Return all repaired files together with one writeScenes call; do not write them one at a "
            "time."}};
}

Result<json::Value> ProjectFsTool::search(const ProjectFsArgs& args) const
{
    const fs::path folder = TRY(resolve(folder_argument(args.path), RootAllowed::Yes));
    const std::string rel = relative(folder);
    if (is_editor_metadata_path(rel) || (rel.size() >= 7 && rel.starts_with("scenes/")))
        return fail("Search executable scene code instead of editor-owned JSON metadata.");
    const std::string query = TRY(required(args.query, "query"));
    if (query.empty()) return fail("query cannot be empty.");
    const std::string needle = args.case_sensitive ? query : text::to_lower(query);

    json::Array matches;
    for (const auto& file : TRY(files_below(folder))) {
        auto content = project::read_utf8_file(file, project::max_project_text_file_bytes);
        if (!content) continue;
        const std::string file_rel = relative(file);
        for_each_line(*content, [&](uint64_t number, std::string_view line) {
            const bool found = args.case_sensitive ? line.find(needle) != std::string_view::npos
                                                   : text::to_lower(line).find(needle) != std::string::npos;
            if (found) matches.push_back(json::Object {{"path", file_rel}, {"line", number}, {"text", line}});
        });
    }
    return json::Object {{"query", query}, {"matches", std::move(matches)}};
}

} // namespace agent_fs
