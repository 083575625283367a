#include "project/scene_deletion.h"

#include "platform/directory_stream.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/load.h"
#include "project/open_folders.h"
#include "project/project_paths.h"
#include "project/scene_rules.h"
#include "project/scenes.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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

bool present_in(const files::Folder& folder, const std::string& name)
{
    struct stat status { };
    return ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder `name` of `parent` that the settling changes names in, reached without a link:
// nothing when it is missing (no file of the scene can be in it then), own_folder_refusal when it
// is a link or no folder.
Result<std::optional<files::Folder>> open_if_present(
    const files::Folder& parent, std::string_view name, std::string_view action)
{
    struct stat status { };
    if (::fstatat(parent.fd(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
        && errno == ENOENT)
        return std::optional<files::Folder>();
    return std::optional<files::Folder>(TRY(open_own_folder(parent, name, action)));
}

// The folders the settling of a record changes names in, opened once after the record is read and
// before the settling's first change, so that a folder swapped for a link meanwhile (another user
// of a shared folder, a sync client) reaches nothing elsewhere: every move, removal and write below
// is made beneath these descriptors.
struct DeletionFolders {
    files::Folder root;
    // ".kestrovan", which holds the record.
    files::Folder data;
    std::optional<files::Folder> trash;
    std::optional<files::Folder> scenes;
    std::optional<files::Folder> code;
};

// The project folder and its ".kestrovan", which holds the record that was read there.
Result<DeletionFolders> open_record_folders(const fs::path& root)
{
    DeletionFolders folders;
    folders.root = TRY(open_project_root(root));
    folders.data = TRY(open_own_folder(folders.root, ".kestrovan", "open project data folder"));
    return folders;
}

// The rest, for a record that names a deletion.
Result<void> open_deletion_folders(DeletionFolders& folders)
{
    folders.trash = TRY(open_if_present(folders.data, "trash", "open project trash"));
    folders.scenes = TRY(open_if_present(folders.root, "scenes", "open scenes folder"));
    folders.code = TRY(open_if_present(folders.root, "code", "open code folder"));
    return {};
}

// Moves the scene's file `name` from `from` into `batch` unless the move happened already. The name
// moves as it is: a link there is moved, never followed.
Result<void> move_into_trash(const std::optional<files::Folder>& from, const files::Folder& batch,
    const std::string& name, const fs::path& shown)
{
    if (!from || present_in(batch, name) || !present_in(*from, name)) return {};
    if (const files::NameChange moved = files::rename_at(from->fd(), name, batch.fd(), name);
        !moved && !moved.made)
        return fail(io_error("move scene file to project trash", shown, os_error_text(moved.error)));
    return {};
}

// Moves the scene's file `name` back from `batch` into `to` when it is in the batch and nothing is
// at its place.
Result<void> move_back(const files::Folder& batch, const std::optional<files::Folder>& to,
    const std::string& name, const fs::path& shown)
{
    if (!present_in(batch, name)) return {};
    const std::string_view action = "move scene file back from project trash";
    if (!to) return fail(io_error(action, shown, os_error_text(ENOENT)));
    if (present_in(*to, name)) return {};
    if (const files::NameChange moved
        = files::rename_at(batch.fd(), name, to->fd(), name, files::Replace::No);
        !moved && !moved.made)
        return fail(io_error(action, shown, os_error_text(moved.error)));
    return {};
}

// Whether `name` in `folder` is a folder (not a link) that holds nothing.
bool is_empty_folder_in(const files::Folder& folder, const std::string& name)
{
    auto listing = files::DirectoryStream::adopt(files::FileDescriptor(
        ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!listing) return false;
    files::EntryBudget none(0);
    return listing.next(none) == nullptr && !none.passed() && errno == 0;
}

// Removes the empty folders in the trash that a deletion cut short before its record was on disk
// left: named as a deletion names its own, and not the one `recorded` (which the record in hand
// still settles). The caller's hold of the project's lock means no deletion is under way, so an
// empty one is nobody's. A folder that holds anything stays.
void remove_unrecorded_empty_batches(const files::Folder& trash, std::string_view recorded)
{
    auto listing = files::DirectoryStream::duplicate(trash.fd());
    if (!listing) return;
    std::vector<std::string> empty;
    // A clean-up: what lies past the bound stays.
    files::EntryBudget budget(max_held_folder_entries);
    while (const dirent* entry = listing.next(budget)) {
        const std::string name = entry->d_name;
        const size_t dash = name.find('-');
        if (dash == std::string::npos || name == recorded) continue;
        const size_t dot = name.find('.', dash + 1);
        const std::string id
            = name.substr(dash + 1, dot == std::string::npos ? std::string::npos : dot - dash - 1);
        if (!valid_scene_id(id) || !valid_batch_name(name, id) || !is_empty_folder_in(trash, name)) continue;
        empty.push_back(name);
    }
    for (const std::string& batch : empty)
        (void)files::remove_folder_at(trash.fd(), batch);
}

// The same where no record is there: only a trash folder reached without a link is looked in.
void remove_unrecorded_empty_batches(const fs::path& root)
{
    const auto project = open_project_root(root);
    if (!project) return;
    const auto data = files::open_folder_in(*project, ".kestrovan", "open project data folder");
    if (!data) return;
    if (const auto trash = files::open_folder_in(*data, "trash", "open project trash"))
        remove_unrecorded_empty_batches(*trash, {});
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
        remove_unrecorded_empty_batches(root);
        return {};
    }
    auto read = read_record(root);
    if (!read)
        return fail(unreadable_record_text(read.error(), record_file, "scene deletion",
            "the scene's files that it moved into the project's trash stay there"));
    const auto& deletion = *read;
    DeletionFolders folders = TRY(open_record_folders(root));
    if (!deletion) {
        forget_scene_deletion(folders.data);
        if (const auto trash = files::open_folder_in(folders.data, "trash", "open project trash"))
            remove_unrecorded_empty_batches(*trash, {});
        return {};
    }
    TRY(open_deletion_folders(folders));
    if (folders.trash) remove_unrecorded_empty_batches(*folders.trash, deletion->batch);
    const std::string& id = deletion->scene_id;
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    const auto manifest = TRY(read_project_manifest(manifest_path));
    const bool listed = std::any_of(manifest.scenes.begin(), manifest.scenes.end(),
        [&](const model::SceneRef& scene) { return scene.id == id; });

    const std::string metadata = id + ".json";
    const std::string code = id + ".js";
    const fs::path metadata_shown = root / "scenes" / metadata;
    const fs::path code_shown = root / "code" / code;
    if (listed) {
        // Cut before "project.json" changed, or while a failed deletion was taken back: the scene
        // stays, and a file of it that sits in the trash folder goes back where the scene list
        // names it. The trash folder is then empty and goes; one that holds anything else is left
        // alone.
        if (folders.trash) {
            const auto batch = TRY(open_if_present(*folders.trash, deletion->batch, "open project trash"));
            if (batch) {
                TRY(move_back(*batch, folders.scenes, metadata, metadata_shown));
                TRY(move_back(*batch, folders.code, code, code_shown));
                (void)files::remove_folder_at(folders.trash->fd(), deletion->batch);
            }
        }
        forget_scene_deletion(folders.data);
        return {};
    }
    if (!folders.trash)
        folders.trash = TRY(open_or_make_own_folder(folders.data, "trash", "create trash directory"));
    const files::Folder batch
        = TRY(open_or_make_own_folder(*folders.trash, deletion->batch, "create trash directory"));
    TRY(move_into_trash(folders.scenes, batch, metadata, metadata_shown));
    TRY(move_into_trash(folders.code, batch, code, code_shown));
    forget_scene_deletion(folders.data);
    return {};
}

} // namespace project
