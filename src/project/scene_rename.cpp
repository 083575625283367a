#include "project/scene_rename.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "project/change_guards.h"
#include "project/files.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/open_folders.h"
#include "project/project_file_writes.h"
#include "project/project_paths.h"
#include "project/scene_rules.h"

#include <algorithm>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace project {

namespace {

// The change a record describes, or nothing for a record this program cannot have written; a record
// that cannot be read is the failure, and stays.
Result<std::optional<SceneRename>> read_record(const fs::path& root)
{
    const auto text = TRY(read_record_file(root, scene_rename_record));
    if (!text) return std::nullopt;
    const auto document = json::parse(*text);
    if (!document || !document->is_object()) return std::nullopt;
    const auto member = [&](std::string_view key) -> const std::string* {
        const json::Value* value = document->find(key);
        return value && value->is_string() ? &value->as_string() : nullptr;
    };
    const std::string* id = member("sceneId");
    const std::string* previous = member("previousName");
    const std::string* name = member("name");
    const std::string* updated_at = member("updatedAt");
    if (!id || !previous || !name || !updated_at || !valid_scene_id(*id)) return std::nullopt;
    return SceneRename {*id, *previous, *name, *updated_at};
}

// Removed from ".kestrovan" as the settling opened it.
void forget_scene_rename(const files::Folder& data)
{
    (void)files::remove_file_at(data.fd(), fs::path(scene_rename_record).filename());
}

} // namespace

std::string scene_rename_text(const SceneRename& rename)
{
    const json::Value record(json::Object {
        {"sceneId", json::Value(rename.scene_id)},
        {"previousName", json::Value(rename.previous_name)},
        {"name", json::Value(rename.name)},
        {"updatedAt", json::Value(rename.updated_at)},
    });
    return json::to_compact(record) + "\n";
}

Result<void> record_scene_rename(const fs::path& root, const SceneRename& rename)
{
    return atomic_write(root / scene_rename_record, scene_rename_text(rename));
}

Result<void> finish_interrupted_scene_rename(const fs::path& root)
{
    const fs::path record_file = root / scene_rename_record;
    struct stat status { };
    if (::lstat(record_file.c_str(), &status) != 0) return {};
    auto read = read_record(root);
    if (!read)
        return fail(unreadable_record_text(read.error(), record_file, "change of scene settings",
            "the scene's files go back to what they were before it"));
    const auto& rename = *read;
    // Opened once the record is read and before the first change, so that the write of
    // "project.json" and the record's removal land in the folders checked here, whatever another
    // user of a shared folder or a sync client swaps in meanwhile.
    const files::Folder project = TRY(open_project_root(root));
    const files::Folder data = TRY(open_own_folder(project, ".kestrovan", "open project data folder"));
    // The held copies go first: the record is what tells the next taker how to settle them.
    const auto settle = [&](HeldCopies what) -> Result<void> {
        TRY(settle_held_copies(project, data, scene_settings_held, what));
        forget_scene_rename(data);
        return {};
    };
    if (!rename) return settle(HeldCopies::TakeBack);

    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    auto manifest = TRY(read_project_manifest(manifest_path));
    const auto entry = std::find_if(manifest.scenes.begin(), manifest.scenes.end(),
        [&](const model::SceneRef& scene) { return scene.id == rename->scene_id; });
    // Listed under the new name: the change got to its last file and stands.
    if (entry != manifest.scenes.end() && entry->name == rename->name && entry->name != rename->previous_name)
        return settle(HeldCopies::Drop);
    if (entry == manifest.scenes.end() || entry->name != rename->previous_name)
        return settle(HeldCopies::TakeBack);
    const fs::path scene_path = TRY(canonical_project_file(root, root / entry->scene_path));
    const auto metadata = TRY(read_scene_metadata(scene_path));
    if (metadata.name != rename->name || metadata.updated_at != rename->updated_at)
        return settle(HeldCopies::TakeBack);

    // The scene's file holds the finished change; the entry takes the name the change wrote there.
    entry->name = rename->name;
    // Both stamps are the same clock's text, so a later one sorts after an earlier one.
    if (manifest.updated_at < rename->updated_at) manifest.updated_at = rename->updated_at;
    TRY(validate_manifest(manifest));
    const fs::path target = TRY(project_write_target(root, root / "project.json"));
    TRY(write_project_manifest_text_in(project, TRY(project_manifest_text(target, manifest))));
    return settle(HeldCopies::Drop);
}

} // namespace project
