#include "project/scene_deletion.h"

#include "platform/directory_stream.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/load.h"
#include "project/project_paths.h"
#include "project/scene_rules.h"
#include "project/scenes.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

bool exists_without_following(const fs::path& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0;
}

// "{milliseconds}-{id}" or "{milliseconds}-{id}.{n}", the names create_trash_batch makes.
bool valid_batch_name(std::string_view batch, std::string_view scene_id)
{
    const size_t digits = batch.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || batch[digits] != '-') return false;
    std::string_view rest = batch.substr(digits + 1);
    if (!rest.starts_with(scene_id)) return false;
    rest.remove_prefix(scene_id.size());
    if (rest.empty()) return true;
    return rest.size() > 1 && rest[0] == '.'
        && rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The deletion a record describes, or nothing for a record this program cannot have written
// (anything but a regular file, or not the JSON it writes). A record that cannot be read is not one
// that is absent: the failure, which keeps it for a later try.
Result<std::optional<SceneDeletion>> read_record(const fs::path& root)
{
    struct stat status { };
    if (::lstat((root / scene_deletion_record).c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return std::nullopt;
    const auto record = TRY(read_record_file(root, scene_deletion_record));
    if (!record) return std::nullopt;
    const std::string& text = *record;
    const auto document = json::parse(text);
    if (!document || !document->is_object()) return std::nullopt;
    const json::Value* id = document->find("sceneId");
    const json::Value* batch = document->find("batch");
    if (!id || !id->is_string() || !batch || !batch->is_string()) return std::nullopt;
    SceneDeletion deletion {id->as_string(), batch->as_string()};
    if (!valid_scene_id(deletion.scene_id) || !valid_batch_name(deletion.batch, deletion.scene_id))
        return std::nullopt;
    return deletion;
}

// Moves the scene's file at `relative` into `target` unless the move happened already.
Result<void> move_into_trash(const fs::path& root, const std::string& relative, const fs::path& target)
{
    if (exists_without_following(target) || !exists_without_following(root / relative)) return {};
    const ProjectFile file = TRY(existing_project_file(root, relative));
    if (const files::NameChange moved = files::rename(file.entry, target); !moved && !moved.made)
        return fail(
            io_error("move scene file to project trash", root / relative, os_error_text(moved.error)));
    return {};
}

// Moves the scene's file back from `trashed` to `relative` when it is there and nothing is at
// `relative`.
Result<void> move_back(const fs::path& root, const std::string& relative, const fs::path& trashed)
{
    if (!exists_without_following(trashed) || exists_without_following(root / relative)) return {};
    const fs::path target = TRY(project_write_target(root, root / relative));
    if (const files::NameChange moved = files::rename(trashed, target, files::Replace::No);
        !moved && !moved.made)
        return fail(
            io_error("move scene file back from project trash", root / relative, os_error_text(moved.error)));
    return {};
}

bool is_real_folder(const fs::path& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Removes the empty folders in the trash that a deletion cut short before its record was on disk
// left: named as a deletion names its own, and not the one `recorded` (which the record in hand
// still settles). The caller's hold of the project's lock means no deletion is under way, so an
// empty one is nobody's. A folder that holds anything stays.
void remove_unrecorded_empty_batches(const fs::path& root, std::string_view recorded)
{
    const fs::path trash = root / trash_folder;
    if (!is_real_folder(trash.parent_path()) || !is_real_folder(trash)) return;
    std::error_code error;
    std::vector<fs::path> empty;
    // A clean-up: what lies past the bound stays.
    files::EntryBudget budget(max_held_folder_entries);
    for (fs::directory_iterator it(trash, error); !error && it != fs::directory_iterator() && budget.count();
         it.increment(error)) {
        const std::string name = it->path().filename().native();
        const size_t dash = name.find('-');
        if (dash == std::string::npos || name == recorded) continue;
        const size_t dot = name.find('.', dash + 1);
        const std::string id
            = name.substr(dash + 1, dot == std::string::npos ? std::string::npos : dot - dash - 1);
        if (!valid_scene_id(id) || !valid_batch_name(name, id) || !is_real_folder(it->path())) continue;
        std::error_code unreadable;
        if (fs::is_empty(it->path(), unreadable) && !unreadable) empty.push_back(it->path());
    }
    for (const fs::path& batch : empty)
        (void)files::remove_folder(batch);
}

} // namespace

namespace {

std::string scene_deletion_text(const SceneDeletion& deletion)
{
    const json::Value record(json::Object {
        {"sceneId", json::Value(deletion.scene_id)},
        {"batch", json::Value(deletion.batch)},
    });
    return json::to_compact(record) + "\n";
}

std::string scene_deletion_record_name()
{
    return fs::path(scene_deletion_record).filename().native();
}

} // namespace

Result<void> record_scene_deletion(const fs::path& root, const SceneDeletion& deletion)
{
    return atomic_write(root / scene_deletion_record, scene_deletion_text(deletion));
}

void forget_scene_deletion(const fs::path& root)
{
    (void)files::remove_file(root / scene_deletion_record);
}

Result<void> record_scene_deletion(const files::Folder& data_folder, const SceneDeletion& deletion)
{
    return files::atomic_write_in(data_folder, scene_deletion_record_name(), scene_deletion_text(deletion));
}

void forget_scene_deletion(const files::Folder& data_folder)
{
    (void)files::remove_file_at(data_folder.fd(), scene_deletion_record_name());
}

Result<void> finish_interrupted_scene_deletion(const fs::path& root)
{
    const fs::path record_file = root / scene_deletion_record;
    if (!exists_without_following(record_file)) {
        remove_unrecorded_empty_batches(root, {});
        return {};
    }
    auto read = read_record(root);
    if (!read)
        return fail(unreadable_record_text(read.error(), record_file, "scene deletion",
            "the scene's files that it moved into the project's trash stay there"));
    const auto& deletion = *read;
    if (!deletion) {
        forget_scene_deletion(root);
        remove_unrecorded_empty_batches(root, {});
        return {};
    }
    remove_unrecorded_empty_batches(root, deletion->batch);
    const std::string& id = deletion->scene_id;
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    const auto manifest = TRY(read_project_manifest(manifest_path));
    const bool listed = std::any_of(manifest.scenes.begin(), manifest.scenes.end(),
        [&](const model::SceneRef& scene) { return scene.id == id; });

    const fs::path relative_batch = fs::path(trash_folder) / deletion->batch;
    if (listed) {
        // Cut before "project.json" changed, or while a failed deletion was taken back: the scene
        // stays, and a file of it that sits in the trash folder goes back where the scene list
        // names it. The trash folder is then empty and goes; one that holds anything else is left
        // alone.
        if (const auto batch = canonical_project_file(root, root / relative_batch)) {
            TRY(move_back(root, "scenes/" + id + ".json", *batch / (id + ".json")));
            TRY(move_back(root, "code/" + id + ".js", *batch / (id + ".js")));
            (void)files::remove_folder(*batch);
        }
        forget_scene_deletion(root);
        return {};
    }
    const fs::path batch = TRY(project_folder(root, relative_batch, "create trash directory"));
    TRY(move_into_trash(root, "scenes/" + id + ".json", batch / (id + ".json")));
    TRY(move_into_trash(root, "code/" + id + ".js", batch / (id + ".js")));
    forget_scene_deletion(root);
    return {};
}

} // namespace project
