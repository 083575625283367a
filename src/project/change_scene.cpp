#include "platform/json/record.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/asset_refs.h"
#include "project/assets_store.h"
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
#include "project/project_paths.h"
#include "project/scene_deletion.h"
#include "project/scene_rename.h"
#include "project/scene_rules.h"
#include "project/scenes.h"
#include "project/timeline.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace project {

namespace {

// Numbered trash folders tried after the plain one before giving up.
constexpr int trash_folder_attempts = 1000;

std::string not_in_project(std::string_view scene_id)
{
    return fmt::format("Scene {} is not in the active project.", scene_id);
}

Result<model::SceneRef*> find_scene(model::ProjectManifest& manifest, std::string_view scene_id)
{
    const auto found = std::find_if(manifest.scenes.begin(), manifest.scenes.end(),
        [&](const model::SceneRef& scene) { return scene.id == scene_id; });
    if (found == manifest.scenes.end()) return fail(not_in_project(scene_id));
    return &*found;
}

// "project.json" as read: the bytes are what a failed change puts back.
struct ManifestFile {
    fs::path entry;
    model::ProjectManifest manifest;
    std::string bytes;
};

Result<ManifestFile> read_manifest(const fs::path& root)
{
    const fs::path canonical = TRY(canonical_project_file(root, root / "project.json"));
    fs::path entry = TRY(project_write_target(root, root / "project.json"));
    std::string bytes = TRY(read_file(canonical, max_project_manifest_file_bytes));
    auto manifest = TRY(parse_json_text(bytes, canonical, model::ProjectManifest::from_text));
    return ManifestFile {std::move(entry), std::move(manifest), std::move(bytes)};
}

// Whether "project.json" as it is now lists the scene.
Result<bool> lists_scene(const fs::path& root, std::string_view scene_id)
{
    ManifestFile stored = TRY(read_manifest(root));
    return find_scene(stored.manifest, scene_id).has_value();
}

// A scene's metadata file as read, with its bytes, so that a later failure can put it back exactly.
struct MetadataFile {
    ProjectFile file;
    std::string bytes;
    model::SceneMetadata metadata;
};

Result<MetadataFile> read_metadata(const fs::path& root, std::string_view scene_path)
{
    ProjectFile file = TRY(existing_project_file(root, scene_path));
    std::string bytes = TRY(read_file(file.canonical, max_scene_metadata_file_bytes));
    auto metadata = json::from_text<model::SceneMetadata>(bytes);
    if (!metadata) return fail(parse_error(file.canonical, metadata.error()));
    return MetadataFile {std::move(file), std::move(bytes), std::move(*metadata)};
}

// The folders a change of a scene makes its changes beneath, opened once after its checks
// (open_folders.h): a folder swapped for a link since reaches nothing elsewhere.
struct SceneFolders {
    files::Folder root;
    files::Folder scenes;
    files::Folder code;
};

// `code` is opened, and made when missing, only for a change that writes code.
Result<SceneFolders> open_scene_folders(const fs::path& root, bool with_code)
{
    SceneFolders folders;
    folders.root = TRY(open_project_root(root));
    folders.scenes = TRY(open_own_folder(folders.root, "scenes", "open scenes folder"));
    if (with_code) folders.code = TRY(open_or_make_own_folder(folders.root, "code", "create directory"));
    return folders;
}

// The deletion's own folder in the trash, made exclusively: a folder that exists already (the same
// id deleted before within the same millisecond) is never reused, so earlier trashed files stay.
Result<files::Folder> create_trash_batch(
    const files::Folder& trash, int64_t milliseconds, std::string_view scene_id)
{
    const std::string name = fmt::format("{}-{}", milliseconds, scene_id);
    const fs::path reported = trash / name;
    for (int attempt = 1; attempt <= trash_folder_attempts; ++attempt) {
        // Scene ids hold no ".", so a numbered folder never looks like another scene's.
        const std::string batch = attempt == 1 ? name : fmt::format("{}.{}", name, attempt);
        const files::NameChange made = files::make_folder_at(trash.fd(), batch);
        if (made) return open_own_folder(trash, batch, "create trash directory");
        if (made.made) (void)files::remove_folder_at(trash.fd(), batch);
        if (made.error != EEXIST)
            return fail(io_error("create trash directory", reported, os_error_text(made.error)));
    }
    return fail(io_error("create trash directory", reported, os_error_text(EEXIST)));
}

// One move of a scene's file into its trash folder, by the folders' descriptors.
struct TrashMove {
    int from_folder;
    std::string from;
    int to_folder;
    std::string to;
};

// Puts the moved files back, the last moved first. False when one could not go back.
bool take_back_moves(const std::vector<TrashMove>& moved)
{
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        // A move back whose own flush failed is back all the same.
        if (const files::NameChange back = files::rename_at(it->to_folder, it->to, it->from_folder, it->from);
            !back && !back.made)
            return false;
    }
    return true;
}

// The scene's file and the project manifest as a change writes them, checked against the limits
// the open holds them to (the scene files' total included) before the change writes anything.
struct SceneAndManifest {
    SceneFileWrite scene;
    std::string manifest;
};

Result<SceneAndManifest> scene_and_manifest_texts(
    const fs::path& root, std::string_view scene_id, const MetadataFile& file, const ManifestFile& stored)
{
    SceneFileWrite scene {
        std::string(scene_id), file.file.entry, TRY(scene_file_text(file.file.entry, file.metadata))};
    TRY(check_scene_files(root, stored.manifest, std::span(&scene, 1)));
    std::string manifest = TRY(project_manifest_text(stored.entry, stored.manifest));
    return SceneAndManifest {std::move(scene), std::move(manifest)};
}

// Writes the scene's file, then the project manifest, each kept in `replaced` before it changes,
// and keeps the change once both are on disk.
Result<void> write_scene_and_manifest(ReplacedFiles& replaced, MetadataFile& file, const ManifestFile& stored,
    const SceneFolders& folders, const SceneAndManifest& texts)
{
    TRY(replaced.replaced(folders.scenes, file.file.entry.filename().native(), std::move(file.bytes)));
    TRY(write_scene_file_in(folders.scenes, texts.scene));
    TRY(replaced.replaced(folders.root, "project.json", stored.bytes));
    TRY(write_project_manifest_text_in(folders.root, texts.manifest));
    return replaced.keep();
}

} // namespace

Result<model::LoadedProject> delete_scene_from_root(
    const fs::path& root, std::string_view scene_id, const timeutil::Clock& clock)
{
    const auto lock = lock_project(root);
    // A change that a killed process left half done is settled first, so that its record never
    // stands beside this one's.
    TRY(finish_interrupted_changes(root));
    ManifestFile stored = TRY(read_manifest(root));
    model::ProjectManifest manifest = stored.manifest;
    TRY(validate_manifest(manifest));
    const model::SceneRef entry = *TRY(find_scene(manifest, scene_id));
    const ProjectFile metadata = TRY(existing_project_file(root, entry.scene_path));
    const ProjectFile code = TRY(existing_project_file(root, entry.code_path));

    manifest.scenes.erase(std::find_if(manifest.scenes.begin(), manifest.scenes.end(),
        [&](const model::SceneRef& scene) { return scene.id == scene_id; }));
    remove_scene_timeline_entries(manifest, scene_id);
    manifest.updated_at = now(clock);
    TRY(validate_manifest(manifest));
    // Checked before the first change: a manifest the open would refuse is never written.
    const std::string manifest_text = TRY(project_manifest_text(stored.entry, manifest));

    // Every change below is made beneath the folders opened here, once checked.
    const int64_t milliseconds = clock.now_ms();
    TRY(project_folder(root, trash_folder, "create trash directory",
        root / trash_folder / fmt::format("{}-{}", milliseconds, scene_id)));
    const SceneFolders folders = TRY(open_scene_folders(root, false));
    const files::Folder code_folder = TRY(open_own_folder(folders.root, "code", "open code folder"));
    const files::Folder data_folder
        = TRY(open_own_folder(folders.root, ".kestrovan", "create trash directory"));
    const files::Folder trash = TRY(open_own_folder(data_folder, "trash", "create trash directory"));

    // "project.json" changes before the files move, with a record of the deletion beside it: a
    // kill between any two steps leaves a manifest whose every scene has its files, and the next
    // one to take the project finishes the moves (scene_deletion.h).
    const files::Folder batch = TRY(create_trash_batch(trash, milliseconds, scene_id));
    const std::string batch_name = batch.path().filename().native();
    const auto give_up = [&](std::string message) -> Result<model::LoadedProject> {
        forget_scene_deletion(data_folder);
        (void)files::remove_folder_at(trash.fd(), batch_name);
        return fail(std::move(message));
    };
    const std::string id(scene_id);
    if (auto recorded = record_scene_deletion(data_folder, {id, batch_name}); !recorded)
        return give_up(recorded.error());
    if (auto written = write_project_manifest_text_in(folders.root, manifest_text); !written) {
        // A manifest that took its name although its folder could not go to disk no longer lists
        // the scene: the one read goes back first. What "project.json" holds then says which way
        // the deletion went: listing the scene (the write never took its name, or the old one is
        // back), it is given up; not listing it (the old one could not go back), it stands and is
        // finished below, so that the reply says what is on disk. Unreadable, the record stays and
        // the next taker settles it.
        (void)write_project_manifest_text_in(folders.root, stored.bytes);
        const auto listed = lists_scene(root, scene_id);
        if (!listed) return fail(written.error());
        if (*listed) return give_up(written.error());
    }

    std::vector<TrashMove> moved;
    const auto move = [&](const files::Folder& from, const ProjectFile& file, std::string_view action,
                          const std::string& relative) -> Result<void> {
        const std::string name = file.entry.filename().native();
        const files::NameChange renamed = files::rename_at(from.fd(), name, batch.fd(), name);
        // A move that took place although its folder could not go to disk is taken back too.
        if (renamed.made) moved.push_back(TrashMove {from.fd(), name, batch.fd(), name});
        if (renamed) return {};
        const std::string message = io_error(action, root / relative, os_error_text(renamed.error));
        // The scene stays: its files go back first, and then the manifest as it was read, which
        // names them, so that a kill between the two leaves a scene list whose every scene has
        // its files (the next taker finishes the deletion). Should either fail, the record stays
        // and the next taker finishes the deletion.
        const bool back = take_back_moves(moved);
        if (!back
            || (!write_project_manifest_text_in(folders.root, stored.bytes)
                && !lists_scene(root, scene_id).value_or(false)))
            return fail(fmt::format("{} Scene {} stays out of the scene list, and the next open of the "
                                    "project finishes its deletion.",
                message, id));
        (void)files::remove_folder_at(trash.fd(), batch_name);
        forget_scene_deletion(data_folder);
        return fail(message);
    };
    TRY(move(folders.scenes, metadata, "move scene metadata to project trash", entry.scene_path));
    TRY(move(code_folder, code, "move scene source to project trash", entry.code_path));
    forget_scene_deletion(data_folder);
    return load_project_from_root(root);
}

Result<model::LoadedProject> delete_scene(
    ActiveRoot& state, std::string_view scene_id, const timeutil::Clock& clock)
{
    const fs::path root = TRY(active_root(state));
    return delete_scene_from_root(root, scene_id, clock);
}

Result<model::LoadedProject> update_scene_settings_in_root(
    const fs::path& root, const model::SceneSettingsInput& input, const timeutil::Clock& clock)
{
    TRY(validate_name(input.name, "Scene name"));
    if (text::scalar_count(input.vibe) > max_scene_vibe_characters)
        return fail("Scene direction cannot exceed 1,000 characters.");
    TRY(validate_asset_paths(root, input.asset_paths));

    const auto lock = lock_project(root);
    // A change a killed process left between its two writes is settled first, so that its record
    // never stands beside this one's.
    TRY(finish_interrupted_changes(root));
    ManifestFile stored = TRY(read_manifest(root));
    model::ProjectManifest& manifest = stored.manifest;
    const model::AssetsManifest assets = TRY(ensure_assets_manifest_current(root));
    model::SceneRef& entry = *TRY(find_scene(manifest, input.scene_id));
    const std::string previous_name = entry.name;
    entry.name = std::string(text::trim(input.name));

    MetadataFile file = TRY(read_metadata(root, entry.scene_path));
    model::SceneMetadata& metadata = file.metadata;
    const std::string stamp = now(clock);
    metadata.name = entry.name;
    metadata.vibe = std::string(text::trim(input.vibe));
    metadata.asset_paths = input.asset_paths;
    metadata.asset_handles = TRY(asset_handles_for_paths(input.asset_paths, assets.assets, input.scene_id));
    metadata.updated_at = stamp;
    TRY(synchronize_motion_scene(metadata, entry, manifest.canvas, manifest.fps));
    manifest.updated_at = stamp;

    const SceneFolders folders = TRY(open_scene_folders(root, false));
    const files::Folder data_folder = TRY(open_own_folder(folders.root, ".kestrovan", "create directory"));
    // The name is in both files; a record beside them lets whoever takes the project after a kill
    // between the two writes give the scene list the name its file already holds (scene_rename.h).
    const SceneAndManifest texts = TRY(scene_and_manifest_texts(root, entry.id, file, stored));
    ChangeRecord record(data_folder, scene_rename_record);
    if (entry.name != previous_name) {
        TRY(record.write(scene_rename_text({entry.id, previous_name, entry.name, stamp})));
    }
    ReplacedFiles replaced(folders.root, data_folder, scene_settings_held, &record);
    if (auto written = write_scene_and_manifest(replaced, file, stored, folders, texts); !written)
        return fail(replaced.undo(written.error()));
    record.forget();
    return load_project_from_root(root);
}

Result<model::LoadedProject> update_scene_settings(
    ActiveRoot& state, const model::SceneSettingsInput& input, const timeutil::Clock& clock)
{
    TRY(validate_name(input.name, "Scene name"));
    if (text::scalar_count(input.vibe) > max_scene_vibe_characters)
        return fail("Scene direction cannot exceed 1,000 characters.");
    const fs::path root = TRY(active_root(state));
    return update_scene_settings_in_root(root, input, clock);
}

Result<model::LoadedProject> save_scene_code_with_assets_to_root(const fs::path& root,
    std::string_view scene_id, std::string_view source, std::span<const std::string> asset_paths,
    const timeutil::Clock& clock)
{
    TRY(validate_asset_paths(root, asset_paths));

    const auto lock = lock_project(root);
    // A change a killed process left half-way is settled first, so that its held copies never
    // stand beside this one's.
    TRY(finish_interrupted_changes(root));
    ManifestFile stored = TRY(read_manifest(root));
    model::ProjectManifest& manifest = stored.manifest;
    TRY(validate_manifest(manifest));
    const model::SceneRef entry = *TRY(find_scene(manifest, scene_id));
    MetadataFile file = TRY(read_metadata(root, entry.scene_path));
    model::SceneMetadata& metadata = file.metadata;

    if (!asset_paths.empty()) {
        for (const std::string& path : asset_paths) {
            if (std::find(metadata.asset_paths.begin(), metadata.asset_paths.end(), path)
                == metadata.asset_paths.end())
                metadata.asset_paths.push_back(path);
        }
        // The scene's own paths joined with the new ones must still make a scene that loads: at
        // most 64 assets, each a file of the project.
        TRY(validate_asset_paths(root, metadata.asset_paths));
        const model::AssetsManifest assets = TRY(ensure_assets_manifest_current(root));
        metadata.asset_handles = TRY(asset_handles_for_paths(metadata.asset_paths, assets.assets, scene_id));
    }
    TRY(validate_scene_code_contract(source, entry, metadata.motion_scene));

    // The source file, or where it will go when it is missing; its old bytes come back on failure.
    std::optional<std::string> old_code;
    fs::path code_target;
    std::error_code status_error;
    if (fs::symlink_status(root / entry.code_path, status_error).type() == fs::file_type::not_found) {
        TRY(check_new_project_file(root, entry.code_path));
        code_target = TRY(project_write_target(root, root / entry.code_path));
    } else {
        const ProjectFile existing = TRY(existing_project_file(root, entry.code_path));
        old_code = TRY(read_file(existing.canonical, max_scene_code_file_bytes));
        code_target = existing.entry;
    }

    // Every change is made in memory before the first write, so that only a write can fail then.
    const std::string stamp = now(clock);
    metadata.updated_at = stamp;
    TRY(synchronize_motion_scene(metadata, entry, manifest.canvas, manifest.fps));
    manifest.updated_at = stamp;

    const SceneAndManifest texts = TRY(scene_and_manifest_texts(root, entry.id, file, stored));
    // Every write below lands beneath the folders opened here, once checked.
    const SceneFolders folders = TRY(open_scene_folders(root, true));
    const files::Folder data_folder = TRY(open_own_folder(folders.root, ".kestrovan", "create directory"));
    ReplacedFiles replaced(folders.root, data_folder, code_save_held);
    const auto write = [&]() -> Result<void> {
        TRY(replaced.replaced(folders.code, code_target.filename().native(), std::move(old_code)));
        TRY(write_project_file_in(
            ProjectFileKind::SceneCode, folders.code, code_target.filename().native(), source));
        return write_scene_and_manifest(replaced, file, stored, folders, texts);
    };
    if (auto written = write(); !written) return fail(replaced.undo(written.error()));
    return load_project_from_root(root);
}

Result<model::LoadedProject> save_scene_code(
    ActiveRoot& state, std::string_view scene_id, std::string_view source, const timeutil::Clock& clock)
{
    const fs::path root = TRY(active_root(state));
    return save_scene_code_with_assets_to_root(root, scene_id, source, {}, clock);
}

} // namespace project
