#pragma once

// A linked project (pushed once to the fake cloud) and the helpers the history and pull tests
// share: opening another folder, publishing a new revision from a copy of the linked folder, and
// running a pull with its progress records.

#include "support/sync_world.h"

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

inline constexpr std::string_view pull_operation_id = "0b7e2a84-55f1-4c55-9a3e-2f5d1c9e8a11";

class HistoryWorld : public SyncWorld {
public:
    explicit HistoryWorld(std::vector<std::string> scenes = {"intro"},
        std::vector<std::pair<std::string, std::string>> assets = {})
        : SyncWorld(std::move(scenes), std::move(assets))
    {
        const auto push = push_now();
        EXPECT_TRUE(push.reply) << push.reply.error();
        m_workspace = workspace_id();
    }

    const std::string& workspace() const { return m_workspace; }
    std::filesystem::path copy_root() const { return harness.home() / "copy"; }

    void open(const std::filesystem::path& folder)
    {
        NoAssetScope scope;
        auto opened = project::activate_project(scope, state().project_root, folder);
        ASSERT_TRUE(opened) << opened.error();
    }

    // A copy of the linked folder gets `edit` (run with the copy open) and pushes it as the new
    // head; the first folder is open again afterwards.
    template<class Edit>
    void publish_from_copy(Edit edit)
    {
        std::filesystem::remove_all(copy_root());
        std::filesystem::copy(root(), copy_root(), std::filesystem::copy_options::recursive);
        open(copy_root());
        edit();
        const auto push = push_now();
        ASSERT_TRUE(push.reply) << push.reply.error();
        open(root());
    }
    // The simplest new head: the copy's scene code gains a comment line.
    void publish_code_change(const std::string& marker = "changed in the copy")
    {
        publish_from_copy([&] { append_comment(copy_root() / "code" / "intro.js", marker); });
    }
    // A scene edit that keeps the scene valid.
    static void append_comment(const std::filesystem::path& code_file, const std::string& marker)
    {
        write_text(code_file, read_text(code_file) + "// " + marker + "\n");
    }

    // With the copy open: its scene code changes and it gains an asset.
    void write_code_and_import(
        const std::string& name = "added.svg", const std::string& bytes = std::string(3000, 'A'))
    {
        append_comment(copy_root() / "code" / "intro.js", "changed with an asset");
        import({{ name, bytes }});
    }

    static std::string pull_line(std::string_view id = pull_operation_id)
    {
        return json::to_compact(json::Object {{"id", "pull"}, {"cmd", "cloud_pull_project"},
            {"args", json::Object {{"operationId", std::string(id)}, {"onProgress", "$channel"}}}});
    }
    static Push read_pull(const std::vector<std::string>& lines)
    {
        Push pull;
        pull.lines = lines;
        for (const auto& line : lines) {
            auto value = json::parse(line).value();
            if (value.find("id")->as_string() != "pull") continue;
            if (value.find("channel"))
                pull.progress.push_back(*value.find("message"));
            else if (const json::Value* error = value.find("error"))
                pull.reply = fail(error->as_string());
            else
                pull.reply = *value.find("reply");
        }
        return pull;
    }
    Push pull() { return read_pull(harness.run(pull_line())); }

private:
    std::string m_workspace;
};

// Every file below `root` (relative path → bytes), without the folders named in `skip`.
inline std::map<std::string, std::string> tree_of(
    const std::filesystem::path& root, const std::vector<std::string>& skip = {})
{
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (std::find(skip.begin(), skip.end(), relative) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[relative] = read_text(it->path());
    }
    return out;
}

// The folders that may hold the files a swap displaced: the backups inside the project (and the
// backups inside those, as a later swap keeps the whole folder with its own backups) and the hidden
// siblings the operations stage in.
inline void add_backups(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out)
{
    std::error_code ignored;
    for (const auto& entry :
        std::filesystem::directory_iterator(folder / ".kestrovan" / "backups", ignored)) {
        out.push_back(entry.path());
        add_backups(entry.path(), out);
    }
}

inline std::vector<std::filesystem::path> displaced_folders(const std::filesystem::path& root)
{
    std::vector<std::filesystem::path> out;
    add_backups(root, out);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root.parent_path(), ignored))
        if (entry.path().filename().string().find(".kestrovan-") != std::string::npos)
            out.push_back(entry.path());
    return out;
}

inline bool kept_somewhere(
    const std::filesystem::path& root, const std::map<std::string, std::string>& old_files)
{
    for (const auto& folder : displaced_folders(root))
        if (tree_of(folder, {".kestrovan"}) == old_files) return true;
    return false;
}

// The siblings of `root` whose names mark them as staging folders, and ".incoming" files below it.
inline std::vector<std::string> leftovers(const std::filesystem::path& root)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(root.parent_path()))
        if (entry.path().filename().string().find(".kestrovan-") != std::string::npos)
            out.push_back(entry.path().filename().string());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().string().ends_with(".incoming")) out.push_back(entry.path().string());
    return out;
}

// What opening the project leaves of `left` (from leftovers): the staging folders and downloads
// of killed operations go, and so do a swap's hidden siblings (the old project back in place or
// in the backups, a new one that never took its place discarded); a restore's other project stays.
inline std::vector<std::string> kept_by_open(std::vector<std::string> left)
{
    std::erase_if(left, [](const std::string& name) {
        for (const char* kind : {".kestrovan-incoming-", ".kestrovan-managed-", ".kestrovan-cloud-copy-",
                 ".kestrovan-backup-", ".kestrovan-replaced-", ".kestrovan-discarded-"})
            if (name.find(kind) != std::string::npos) return true;
        return name.ends_with(".incoming");
    });
    return left;
}

} // namespace test_support
