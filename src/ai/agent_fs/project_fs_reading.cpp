// The five reading actions: list, stat, read, readScenes and search. They change nothing and take
// no permit; a write they meet half way is seen whole or not at all, since every write is atomic.

#include "ai/agent_fs/file_entry.h"
#include "ai/agent_fs/project_fs_tool.h"
#include "ai/agent_fs/result_bounds.h"
#include "platform/files.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"
#include "project/file_limits.h"
#include "project/load.h"

#include <fmt/format.h>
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

// What a match adds to a search's compact JSON beside its quoted path and text: the keys, the line
// number and a cut text's mark.
constexpr size_t match_framing_bytes = 64;

// The longest prefix of the valid UTF-8 `text` that is at most `max_bytes` long and ends where a
// character starts.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes)
{
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

Result<json::Value> ProjectFsTool::list(const ProjectFsArgs& args) const
{
    const std::string_view folder = folder_argument(args.path);
    if (folder == "scenes" || (folder.size() >= 7 && folder.starts_with("scenes/")))
        return fail("Scene JSON is editor-owned; list code paths instead.");
    const fs::path start = TRY(resolve(folder, RootAllowed::Yes));
    Listing listing = TRY(entries(start, args.recursive));
    const size_t count = listing.entries.size();
    json::Object reply {{"entries", std::move(listing.entries)}};
    if (listing.truncated) {
        reply.push_back("truncated", true);
        reply.push_back("note",
            fmt::format(
                "The listing stopped after {} entries; more were not listed. List a folder below this "
                "one to see the rest.",
                count));
    }
    return reply;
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

    // Matches are kept while they fit both bounds; past them they are only counted.
    json::Array matches;
    size_t bytes = 0;
    bool full = false;
    uint64_t more = 0;
    const FilesBelow below = TRY(files_below(folder));
    for (const auto& file : below.files) {
        auto content = project::read_utf8_file(file, project::max_project_text_file_bytes);
        if (!content) continue;
        const std::string file_rel = relative(file);
        const size_t path_cost = json::quote_json(file_rel).size();
        for_each_line(*content, [&](uint64_t number, std::string_view line) {
            const bool found = args.case_sensitive ? line.find(needle) != std::string_view::npos
                                                   : text::to_lower(line).find(needle) != std::string::npos;
            if (!found) return;
            if (!full) {
                const std::string_view shown = utf8_prefix(line, max_match_text_bytes);
                const size_t cost = path_cost + json::quote_json(shown).size() + match_framing_bytes;
                full = matches.size() == max_search_matches || cost > max_result_bytes - bytes;
                if (!full) {
                    bytes += cost;
                    json::Object match {{"path", file_rel}, {"line", number}, {"text", shown}};
                    if (shown.size() < line.size()) match.push_back("textTruncated", true);
                    matches.push_back(std::move(match));
                    return;
                }
            }
            ++more;
        });
    }
    const size_t shown = matches.size();
    json::Object reply {{"query", query}, {"matches", std::move(matches)}};
    if (more == 0 && !below.truncated) return reply;
    reply.push_back("truncated", true);
    reply.push_back("moreMatches", more);
    std::string note = fmt::format("Showing {} matching lines; {} more were not returned.", shown, more);
    if (below.truncated)
        note += fmt::format(
            " The search stopped after {} entries of the folder; files past them were not read.",
            max_listed_entries);
    note += " Search a narrower path or a longer query to see the rest.";
    reply.push_back("note", std::move(note));
    return reply;
}

} // namespace agent_fs
