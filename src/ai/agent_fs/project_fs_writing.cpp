// The three writing actions: write, writeScenes and replace. Each runs with the run's mutation
// permit held (taken by the typed call); each accepted file is a complete mutation of its own.

#include "ai/agent_fs/file_entry.h"
#include "ai/agent_fs/project_fs_tool.h"
#include "platform/files.h"
#include "platform/text/text.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/load.h"
#include "project/project_lock.h"

#include <fmt/format.h>
#include <set>

namespace fs = std::filesystem;

namespace agent_fs {

namespace {

// Carries out agent edits of project source files and builds the JSON reply for each. Whole-file
// writes, single or batched, go through one helper, while the text replacement runs its own
// sequence of read, checks and write. Both paths do their work in a lambda that holds the project
// lock and yields a settled state, and only after the lambda has returned do they call
// finish_mutation. A batch therefore takes the lock once for its checks and again for each file.
struct Occurrences {
    uint64_t count = 0;
    size_t first = std::string::npos;
};

// Exact, case-sensitive, non-overlapping, from the start.
Occurrences count_occurrences(std::string_view text, std::string_view needle)
{
    // The needle must not be empty, or the search would never advance. Stepping by its full length
    // makes "aa" in "aaaa" count 2 (at 0 and 2), not 3.
    Occurrences found;
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        if (found.count++ == 0) found.first = at;
    }
    return found;
}

// Takes the same steps as count_occurrences, so that count is also the number of replacements.
// Matches are sought only in the original text, so replacing "a" with "aa" ends and turns "aba"
// into "aabaa".
std::string replace_all(std::string_view text, std::string_view needle, std::string_view replacement)
{
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + needle.size();
    }
    out.append(text.substr(from));
    return out;
}

} // namespace

Result<json::Value> ProjectFsTool::write_one(
    std::string_view path, std::string_view source, std::string_view action) const
{
    // Declared outside the lambda because the path is still needed once the lock is gone.
    std::string rel;
    Settled settled = TRY([&]() -> Result<Settled> {
        const auto lock = project::lock_project(m_root);
        Written written = TRY(write_source_locked(lock, path, source));
        rel = std::move(written.relative);
        return settle(std::move(written.after));
    }());
    // The lock is released before the event and the diagnostics wait: the editor takes it too.
    return finish_mutation({rel}, action, std::move(settled));
}

Result<json::Value> ProjectFsTool::write(const ProjectFsArgs& args) const
{
    const std::string path = TRY(required(args.path, "path"));
    const std::string content = TRY(required(args.content, "content"));
    return write_one(path, content, "write");
}

Result<json::Value> ProjectFsTool::write_scenes(const ProjectFsArgs& args) const
{
    if (args.writes.empty() || args.writes.size() > 12)
        return fail("writeScenes requires between 1 and 12 complete scene replacements.");
    {
        // Every element is checked against one state of the project before the first write.
        const auto lock = project::lock_project(m_root);
        const auto loaded = project::load_project_from_root(m_root);
        // Holds views into args.writes, which outlives it. Paths are compared trimmed, so " a" and
        // "a" count as duplicates.
        std::set<std::string_view, std::less<>> seen;
        for (const auto& element : args.writes) {
            const std::string_view trimmed = text::trim(element.path);
            if (trimmed.empty() || !seen.insert(trimmed).second)
                return fail("writeScenes paths must be non-empty and unique.");
            if (text::is_blank(element.content))
                return fail(fmt::format("Complete scene source is required for {}.", trimmed));
            const fs::path target = TRY(resolve(trimmed, RootAllowed::No));
            TRY(require_existing_scene_code(loaded, relative(target)));
        }
    }
    json::Value last;
    json::Array written;
    for (size_t index = 0; index < args.writes.size(); ++index) {
        const auto& element = args.writes[index];
        // Takes the project lock itself, so the checking block above must have ended. The project
        // may change between those checks and this write, so a write can still fail, and the files
        // before it stay written: a failure of the third reports "Batch write 3" after 2 accepted.
        auto result = write_one(element.path, element.content, "writeScenes");
        if (!result)
            return fail(fmt::format("Batch write {} was rejected after {} earlier file(s) were accepted: {}",
                index + 1, written.size(), result.error()));
        // Read before the result is moved into `last`. Each write reports one path, so the front
        // element is the whole list.
        written.push_back(result->find("changedPaths")->as_array().front());
        last = std::move(*result);
    }
    // Taken before `written` is moved from.
    const size_t count = written.size();
    // Replaces the last file's single path with those of the whole batch; fields not set here
    // remain those of the last write.
    last.as_object().set("changedPaths", std::move(written));
    last.as_object().set("fileCount", count);
    last.as_object().set("instruction",
        "All supplied scene replacements were accepted. Use the returned diagnostics; do not rewrite clean "
        "files.");
    return last;
}

Result<json::Value> ProjectFsTool::replace(const ProjectFsArgs& args) const
{
    const std::string path = TRY(required(args.path, "path"));
    const fs::path target = TRY(resolve(path, RootAllowed::No));
    const std::string old_text = TRY(required(args.old_text, "oldText"));
    const std::string new_text = TRY(required(args.new_text, "newText"));
    // count_occurrences would loop forever on an empty needle.
    if (old_text.empty()) return fail("oldText cannot be empty.");

    std::string rel;
    Occurrences occurrences;
    Settled settled = TRY([&]() -> Result<Settled> {
        // Held from the read of the current source, so the rollback restores what was replaced.
        const auto lock = project::lock_project(m_root);
        TRY(FileEntry::refuse_special(target, "read"));
        const std::string current = TRY(project::read_utf8_file(target, project::max_scene_code_file_bytes));
        rel = relative(target);
        // The state before the edit serves the checks and the metadata snapshot first, since the
        // write below moves it away.
        auto before = project::load_project_from_root(m_root);
        TRY(require_existing_scene_code(before, rel));
        const auto three = TRY(three_metadata_snapshot(before, rel));
        TRY(verify_scene_edit_write(rel, current));
        TRY(verify_read_stands(lock, target, rel, before));
        occurrences = count_occurrences(current, old_text);
        if (occurrences.count == 0) return fail("oldText was not found exactly in the file.");
        // Without replace_all only the first match changes, even when there are several.
        const std::string source = args.replace_all
            ? replace_all(current, old_text, new_text)
            : std::string(current).replace(occurrences.first, old_text.size(), new_text);

        auto after
            = TRY(write_kept_or_rolled_back(target, source, FileSnapshot(current), three, std::move(before)));
        // Reached only when the write was kept; a failed one has already returned through TRY.
        note_own_write(rel, source);
        return settle(std::move(after));
    }());
    json::Value result = finish_mutation({rel}, "replace", std::move(settled));
    result.as_object().set("occurrencesFound", occurrences.count);
    // A count of zero has failed earlier, so 1 is right here: three matches without replace_all
    // report 3 found and 1 replaced.
    result.as_object().set("occurrencesReplaced", args.replace_all ? occurrences.count : 1);
    return result;
}

} // namespace agent_fs
