// Saving the manifest the editor edited.

#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "project/asset_import.h"
#include "project/change_guards.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/interrupted_changes.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/open_folders.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "project/scene_deletion.h"
#include "project/scene_rename.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

const model::SceneRef* find_scene(const model::ProjectManifest& manifest, std::string_view id)
{
    const auto found = std::ranges::find(manifest.scenes, id, &model::SceneRef::id);
    return found == manifest.scenes.end() ? nullptr : &*found;
}

void follow_project_fps(model::ProjectManifest& manifest)
{
    if (manifest.canvas.profile) manifest.canvas.fps = manifest.fps;
}

// The scenes are added and deleted by their own commands; here only their order, names and
// settings may change.
Result<void> check_same_scene_set(const model::ProjectManifest& edited, const model::ProjectManifest& stored)
{
    if (edited.scenes.size() != stored.scenes.size())
        return fail("Use the add/delete scene commands to change the project scene set.");
    for (const auto& scene : edited.scenes) {
        const model::SceneRef* before = find_scene(stored, scene.id);
        if (!before) return fail(fmt::format("Scene {} is not in the active project.", scene.id));
        if (before->scene_path != scene.scene_path || before->code_path != scene.code_path)
            return fail(fmt::format("Scene {} file paths cannot be changed from the timeline.", scene.id));
    }
    return {};
}

// The schema decides which scene metadata and assets schemas the folder must hold; the editor
// cannot migrate those, so a manifest that changed it would leave a project that no longer opens.
Result<void> check_same_schema(const model::ProjectManifest& edited, const model::ProjectManifest& stored)
{
    if (edited.schema != stored.schema)
        return fail(fmt::format(
            "The project schema {} cannot be changed to {} from the editor.", stored.schema, edited.schema));
    return {};
}

// What a save writes: every scene's metadata file and "project.json", each as the save writes it,
// prepared in full before the first write and within the limits the open holds them to.
struct SavedFiles {
    std::vector<SceneFileWrite> scenes;
    // Each scene file as read, so that a failure can put it back exactly.
    std::vector<std::string> stored;
    std::string manifest;
};

// Every scene's metadata as `manifest`, saved at `time`, writes it, and "project.json".
Result<SavedFiles> saved_files(
    const fs::path& root, const fs::path& manifest_path, const model::ProjectManifest& manifest)
{
    SavedFiles saved;
    saved.scenes.reserve(manifest.scenes.size());
    saved.stored.reserve(manifest.scenes.size());
    for (const auto& entry : manifest.scenes) {
        fs::path path = TRY(canonical_project_file(root, root / entry.scene_path));
        std::string bytes = TRY(read_file(path, max_scene_metadata_file_bytes));
        auto metadata = json::from_text<model::SceneMetadata>(bytes);
        if (!metadata) return fail(parse_error(path, metadata.error()));
        metadata->name = entry.name;
        metadata->updated_at = manifest.updated_at;
        TRY(synchronize_motion_scene(*metadata, entry, manifest.canvas, manifest.fps));
        std::string text = TRY(scene_file_text(path, *metadata));
        saved.scenes.push_back(SceneFileWrite {entry.id, std::move(path), std::move(text)});
        saved.stored.push_back(std::move(bytes));
    }
    TRY(check_scene_files(root, manifest, saved.scenes));
    saved.manifest = TRY(project_manifest_text(manifest_path, manifest));
    return saved;
}

// The folders a save writes beneath, opened once after its checks (open_folders.h): a folder
// swapped for a link since reaches nothing elsewhere.
struct SaveFolders {
    files::Folder root;
    files::Folder scenes;
    files::Folder data;
};

// "scenes" is opened only for a save that writes scene files.
Result<SaveFolders> open_save_folders(const fs::path& root, const SavedFiles& saved)
{
    SaveFolders folders;
    folders.root = TRY(open_project_root(root));
    if (!saved.scenes.empty())
        folders.scenes = TRY(open_own_folder(folders.root, "scenes", "open scenes folder"));
    folders.data = TRY(open_own_folder(folders.root, ".kestrovan", "create directory"));
    return folders;
}

// Every scene's file, then "project.json", beneath `folders`. `replaced` (when given) learns each
// file before it is replaced, with "project.json"'s bytes as `stored_bytes`. The files were counted
// against the limits by saved_files.
Result<void> write_saved_files(const SaveFolders& folders, SavedFiles& saved, ReplacedFiles* replaced,
    const std::string& stored_bytes = {})
{
    for (size_t index = 0; index < saved.scenes.size(); ++index) {
        SceneFileWrite& file = saved.scenes[index];
        // Every scene's file is "scenes/{id}.json" (validate_manifest).
        const std::string name = file.scene_id + ".json";
        file.target = folders.scenes / name;
        if (replaced) TRY(replaced->replaced(folders.scenes, name, std::move(saved.stored[index])));
        TRY(write_scene_file_in(folders.scenes, file));
    }
    if (replaced) TRY(replaced->replaced(folders.root, "project.json", stored_bytes));
    return write_project_manifest_text_in(folders.root, saved.manifest);
}

// The record names the "project.json" the save replaces by its digest: should anything else have
// written that file since (a process that had the project open before the kill), the cut-short save
// gives way to it rather than write over a change a reply reported.
std::string save_record_text(const std::string& replaced_manifest, const model::ProjectManifest& edited)
{
    std::string bytes;
    json::write_pretty(
        json::Value(json::Object {{"replaces", json::Value(crypto::sha256_hex(replaced_manifest))},
            {"manifest", edited.to_json()}}),
        bytes);
    bytes += '\n';
    return bytes;
}

struct SaveRecord {
    std::string replaces;
    model::ProjectManifest manifest;
};

// The save a record describes, or nothing for a record this program cannot have written; a record
// that cannot be read is the failure, and stays.
Result<std::optional<SaveRecord>> read_save_record(const fs::path& root)
{
    const auto text = TRY(read_record_file(root, manifest_save_record));
    if (!text) return std::nullopt;
    auto document = json::parse(*text);
    if (!document || !document->is_object()) return std::nullopt;
    const json::Value* replaces = document->find("replaces");
    json::Value* manifest = document->find("manifest");
    if (!replaces || !replaces->is_string() || !manifest) return std::nullopt;
    auto record = model::ProjectManifest::from_value(std::move(*manifest));
    if (!record || !validate_manifest(*record)) return std::nullopt;
    return SaveRecord {replaces->as_string(), std::move(*record)};
}

} // namespace

Result<void> preserve_editor_owned_manifest_fields(
    model::ProjectManifest& edited, const model::ProjectManifest& stored)
{
    const bool portable = stored.workspace_id.has_value();
    edited.workspace_id = stored.workspace_id;
    edited.contracts = stored.contracts;
    edited.capabilities = stored.capabilities;
    edited.created_at = stored.created_at;
    if (portable) {
        edited.canvas.profile = stored.canvas.profile;
        edited.canvas.aspect_ratio = aspect_ratio_text(edited.canvas.width, edited.canvas.height);
    }
    if (portable || edited.canvas.profile) edited.canvas.fps = edited.fps;
    if (!portable) return {};
    for (auto& scene : edited.scenes) {
        const model::SceneRef* before = find_scene(stored, scene.id);
        if (!before) return fail(fmt::format("Scene {} is not in the active project.", scene.id));
        scene.engine = before->engine;
        scene.entry_function = before->entry_function;
    }
    return {};
}

Result<model::LoadedProject> save_project_manifest(
    ActiveRoot& state, model::ProjectManifest edited, const timeutil::Clock& clock)
{
    follow_project_fps(edited);
    TRY(validate_manifest(edited));
    const fs::path root = TRY(active_root(state));

    const auto lock = lock_project(root);
    // A change a killed process left half-way is settled first, so that its record never stands
    // beside this one's.
    TRY(finish_interrupted_changes(root));
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    const std::string stored_bytes = TRY(read_file(manifest_path, max_project_manifest_file_bytes));
    auto parsed = model::ProjectManifest::from_text(stored_bytes);
    if (!parsed) return fail(parse_error(manifest_path, parsed.error()));
    const model::ProjectManifest& stored = *parsed;
    TRY(validate_manifest(stored));
    TRY(check_same_scene_set(edited, stored));
    TRY(check_same_schema(edited, stored));

    const std::string time = now(clock);
    TRY(preserve_editor_owned_manifest_fields(edited, stored));
    edited.updated_at = time;
    follow_project_fps(edited);
    // What is written must be a manifest that opens: checked before any scene file changes.
    TRY(validate_manifest(edited));

    auto saved = TRY(saved_files(root, manifest_path, edited));
    // Every change below is made beneath the folders opened here, once checked.
    const SaveFolders folders = TRY(open_save_folders(root, saved));
    // A save cut short after its first write is written again, whole, by whoever takes the project
    // next (interrupted_changes.h).
    ChangeRecord record(folders.data, manifest_save_record);
    TRY(record.write(save_record_text(stored_bytes, edited)));
    ReplacedFiles replaced(folders.root, folders.data, manifest_save_held, &record);
    if (auto written = write_saved_files(folders, saved, &replaced, stored_bytes); !written)
        return fail(replaced.undo(written.error()));
    if (auto kept = replaced.keep(); !kept) return fail(replaced.undo(kept.error()));
    record.forget();
    return load_project_from_root(root);
}

Result<void> finish_interrupted_manifest_save(const fs::path& root)
{
    const fs::path record_file = root / manifest_save_record;
    struct stat status { };
    // Without its record a save's held copies are all there is to go by: they go back.
    if (::lstat(record_file.c_str(), &status) != 0)
        return settle_held_copies(root, manifest_save_held, HeldCopies::TakeBack);
    // The held copies go first: the record is what tells the next taker how to settle them.
    const auto settle = [&](HeldCopies what) -> Result<void> {
        TRY(settle_held_copies(root, manifest_save_held, what));
        (void)files::remove_file(record_file);
        return {};
    };
    auto read = read_save_record(root);
    if (!read)
        return fail(unreadable_record_text(read.error(), record_file, "save of the scene list",
            "the scene list and the scene files go back to what they were before it"));
    const auto& record = *read;
    if (!record) return settle(HeldCopies::TakeBack);
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    const std::string stored_bytes = TRY(read_file(manifest_path, max_project_manifest_file_bytes));
    // Otherwise the save wrote "project.json", its last file, and only the record was left, or
    // something else wrote it since, which wins over the cut-short save.
    if (crypto::sha256_hex(stored_bytes) != record->replaces) return settle(HeldCopies::Drop);
    const auto stored = model::ProjectManifest::from_text(stored_bytes);
    if (!stored || !check_same_scene_set(record->manifest, *stored)
        || !check_same_schema(record->manifest, *stored))
        return settle(HeldCopies::TakeBack);
    // Written again whole, beneath the folders opened here once checked; should that fail, the
    // record and the held copies wait for the next try.
    auto saved = TRY(saved_files(root, manifest_path, record->manifest));
    const SaveFolders folders = TRY(open_save_folders(root, saved));
    TRY(write_saved_files(folders, saved, nullptr));
    TRY(settle_held_copies(folders.root, folders.data, manifest_save_held, HeldCopies::Drop));
    (void)files::remove_file_at(folders.data.fd(), fs::path(manifest_save_record).filename());
    return {};
}

Result<void> finish_interrupted_changes(const fs::path& root)
{
    // Every record and held folder lives in ".kestrovan": one that is a link would have them read,
    // written and removed elsewhere.
    TRY(check_own_project_folders(root));
    TRY(finish_interrupted_scene_deletion(root));
    TRY(finish_interrupted_manifest_save(root));
    TRY(finish_interrupted_scene_rename(root));
    // The changes that keep no record of their own: what they held goes back.
    for (const std::string_view held : {scene_settings_held, code_save_held, scene_addition_held})
        TRY(settle_held_copies(root, held, HeldCopies::TakeBack));
    TRY(finish_interrupted_asset_import(root));
    return {};
}

} // namespace project
