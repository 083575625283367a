#include "project/load.h"

#include "platform/directory_stream.h"
#include "platform/files.h"
#include "platform/json/record.h"
#include "platform/text/text.h"
#include "project/asset_import.h"
#include "project/asset_refs.h"
#include "project/assets_manifest_validation.h"
#include "project/assets_store.h"
#include "project/change_guards.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/interrupted_changes.h"
#include "project/load_cache.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/project_lock.h"
#include "project/scene_deletion.h"
#include "project/scene_rename.h"
#include "project/scene_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <iterator>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <utility>

namespace fs = std::filesystem;

namespace project {

namespace {

bool is_utf8(std::string_view bytes)
{
    const char* data = bytes.data();
    const auto length = static_cast<int32_t>(bytes.size());
    for (int32_t index = 0; index < length;) {
        // ASCII runs dominate scene code; skip them eight bytes at a time without decoding.
        while (length - index >= 8) {
            uint64_t word = 0;
            std::memcpy(&word, data + index, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            index += 8;
        }
        if (index == length) break;
        if (static_cast<unsigned char>(data[index]) < 0x80) {
            ++index;
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(data, index, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string path_text(const fs::path& path)
{
    return text::to_valid_utf8(path.native());
}

Result<std::string> utf8_text(std::string bytes, const fs::path& path)
{
    if (!is_utf8(bytes)) return fail(io_error("read", path, "stream did not contain valid UTF-8"));
    return bytes;
}

// The last step of a scene's load: its code, read and held to the contract of its engine.
Result<std::string> checked_scene_code(
    std::string code, const model::SceneRef& entry, const model::SceneMetadata& metadata)
{
    TRY(validate_scene_code_contract(code, entry, metadata.motion_scene));
    return code;
}

// Whether every file a load read was reached without a link and had no other name when it was
// read, so that a change to it is made through the folders that hold it (whose reports the load
// cache follows) or leaves another status behind; with the status of each, for the load cache.
struct ReachedPlainly {
    // Before anything is read.
    const timespec since = LoadCache::now_for_reads();
    bool all = true;
    std::vector<LoadCache::File> files;

    void note(const fs::path& path, const struct stat& status, std::string_view bytes)
    {
        if (!all) return;
        auto file = LoadCache::File::of(path.native(), status, bytes, since);
        all = file.has_value();
        if (file) files.push_back(std::move(*file));
    }
    void note(const ResolvedProjectFile& file, std::string_view bytes)
    {
        note(file.path, file.status, bytes);
    }
};

// A record read from a project file opened on the way, with read_json's texts.
template<class Parse>
auto read_json_file(ResolvedProjectFile& file, uint64_t max_bytes, ReachedPlainly& reached, Parse&& parse)
    -> std::invoke_result_t<Parse, std::string_view>
{
    const auto text = TRY(file.read(max_bytes));
    reached.note(file, text);
    return parse_json_text(text, file.path, std::forward<Parse>(parse));
}

Result<model::SceneMetadata> parse_scene_metadata(std::string_view text)
{
    return json::from_text<model::SceneMetadata>(text);
}

Result<model::ProjectManifest> parse_project_manifest(std::string_view text)
{
    return model::ProjectManifest::from_text(text);
}

bool same_file(const struct stat& file, const fs::path& other)
{
    struct stat status { };
    return ::stat(other.c_str(), &status) == 0 && status.st_dev == file.st_dev
        && status.st_ino == file.st_ino;
}

// Whether rewriting `written` can have changed nothing a load reads but the code of the scenes
// whose code it is. A load also reads "project.json", the assets manifest (rewritten after a change
// below "assets") and every scene's metadata; links or hard links may make any of those the same
// file as a scene's code, so those are compared by identity after the write.
bool only_scene_code_changed(
    const fs::path& root, const model::LoadedProject& before, const fs::path& written)
{
    const std::string written_text = path_text(written);
    const bool is_code = std::any_of(before.scenes.begin(), before.scenes.end(),
        [&](const model::LoadedScene& scene) { return scene.absolute_code_path == written_text; });
    if (!is_code) return false;
    std::error_code error;
    const fs::path assets = fs::canonical(root / assets_folder_name, error);
    if (!error && files::path_within(assets, written)) return false;
    struct stat status { };
    if (::stat(written.c_str(), &status) != 0) return false;
    if (same_file(status, root / "project.json") || same_file(status, root / assets_manifest_file_name))
        return false;
    return std::none_of(before.scenes.begin(), before.scenes.end(),
        [&](const model::LoadedScene& scene) { return same_file(status, root / scene.scene.scene_path); });
}

// A scene's metadata as a load checks it, parsed from `text`, the file at `path`.
Result<model::SceneMetadata> checked_scene_metadata(const fs::path& root,
    const model::ProjectManifest& manifest, const model::SceneRef& entry, const model::AssetsManifest& assets,
    std::string_view text, const fs::path& path)
{
    auto metadata = TRY(parse_json_text(text, path, parse_scene_metadata));
    const std::string_view expected = expected_scene_schema(manifest.schema);
    if (metadata.schema != expected)
        return fail(fmt::format("Project {} requires scene metadata schema {}.", manifest.schema, expected));

    TRY(reconcile_scene_asset_identity(metadata, assets.assets, entry.id));
    TRY(validate_asset_paths(root, metadata.asset_paths));
    TRY(validate_metadata(metadata, entry, manifest.canvas, manifest.fps));
    return metadata;
}

Result<model::LoadedScene> load_scene(const fs::path& root, const model::ProjectManifest& manifest,
    const model::SceneRef& entry, const model::AssetsManifest& assets, SeenFolders& seen,
    ReachedPlainly& reached, SceneBytesTotal& read)
{
    ResolvedProjectFile scene_file = TRY(open_project_file(root, root / entry.scene_path, seen));
    ResolvedProjectFile code_file = TRY(open_project_file(root, root / entry.code_path, seen));
    const auto text = TRY(scene_file.read(max_scene_metadata_file_bytes));
    // Counted again as read: a file may have grown since its size was counted.
    TRY(read.add(scene_file.path, text.size(), "read"));
    reached.note(scene_file, text);
    auto metadata = TRY(checked_scene_metadata(root, manifest, entry, assets, text, scene_file.path));
    auto code_bytes = TRY(code_file.read(max_scene_code_file_bytes));
    reached.note(code_file, code_bytes);
    auto code
        = TRY(checked_scene_code(TRY(utf8_text(std::move(code_bytes), code_file.path)), entry, metadata));

    return model::LoadedScene {
        .scene = entry,
        .metadata = std::move(metadata),
        .code = std::move(code),
        .absolute_code_path = path_text(code_file.path),
    };
}

} // namespace

Result<model::LoadedScene> scene_from_bytes(const fs::path& root, const model::ProjectManifest& manifest,
    const model::SceneRef& entry, const model::AssetsManifest& assets, std::string_view metadata_text,
    std::string code_bytes)
{
    auto metadata
        = TRY(checked_scene_metadata(root, manifest, entry, assets, metadata_text, root / entry.scene_path));
    const fs::path code_path = root / entry.code_path;
    auto code = TRY(checked_scene_code(TRY(utf8_text(std::move(code_bytes), code_path)), entry, metadata));
    return model::LoadedScene {
        .scene = entry,
        .metadata = std::move(metadata),
        .code = std::move(code),
        .absolute_code_path = path_text(code_path),
    };
}

std::string_view expected_scene_schema(std::string_view project_schema)
{
    return project_schema == project_schema_v2 ? "kestrovan.scene.v2" : "kestrovan.scene.v1";
}

Result<SceneBytesTotal> count_listed_scene_bytes(const fs::path& root, const model::ProjectManifest& manifest,
    std::string_view action, std::string_view except)
{
    SceneBytesTotal total;
    for (const model::SceneRef& entry : manifest.scenes) {
        if (entry.id == except) continue;
        const fs::path path = root / entry.scene_path;
        struct stat status { };
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const auto size = static_cast<uint64_t>(status.st_size);
        // A file past its own limit is refused as its read would refuse it.
        TRY(check_file_size(ProjectFileKind::SceneMetadata, path, size, action));
        TRY(total.add(path, size, action));
    }
    return total;
}

Result<model::SceneMetadata> read_scene_metadata(const fs::path& path)
{
    return parse_json_text(TRY(read_file(path, max_scene_metadata_file_bytes)), path, parse_scene_metadata);
}

Result<model::ProjectManifest> read_project_manifest(const fs::path& path)
{
    return parse_json_text(
        TRY(read_file(path, max_project_manifest_file_bytes)), path, parse_project_manifest);
}

Result<std::string> read_utf8_file(const fs::path& path, uint64_t max_bytes)
{
    return utf8_text(TRY(read_file(path, max_bytes)), path);
}

Result<std::string> read_scene_code(const fs::path& path)
{
    return utf8_text(TRY(read_file(path, max_scene_code_file_bytes)), path);
}

namespace {

Result<model::LoadedProject> read_project(const fs::path& root, Records records, ReachedPlainly& reached)
{
    // Before the lock, whose file lives in ".kestrovan", and before any record there is settled.
    TRY(check_own_project_folders(root));
    // A load that leaves the records alone is one that changes nothing: it makes no lock file.
    const auto lock = records == Records::Settle ? lock_project(root) : lock_project_to_read(root);
    // A change of several files cut short half-way (interrupted_changes.h) is settled before
    // anything is read, so that no load shows a scene under two names. Should that fail, the record
    // stays for the next taker and the load shows the files as they are.
    if (records == Records::Settle) (void)finish_interrupted_changes(root);
    // The scenes' files share a few folders; each is looked at once for the whole load.
    SeenFolders seen;
    ResolvedProjectFile manifest_file = TRY(open_project_file(root, root / "project.json", seen));
    auto manifest = TRY(
        read_json_file(manifest_file, max_project_manifest_file_bytes, reached, parse_project_manifest));
    TRY(validate_manifest(manifest));
    // Before any scene is parsed (each is held as a tree several times its size), and before the
    // upkeep of the assets may write: a refused load changes nothing.
    TRY(count_listed_scene_bytes(root, manifest, "read"));
    files::FileRead assets_read;
    const auto assets = TRY(ensure_assets_manifest_current(root, manifest, &assets_read,
        records == Records::Settle ? AssetsUpkeep::Write : AssetsUpkeep::InMemory));
    reached.note(root / assets_manifest_file_name, assets_read.status, assets_read.bytes);

    SceneBytesTotal read;
    std::vector<model::LoadedScene> scenes;
    scenes.reserve(manifest.scenes.size());
    for (const auto& entry : manifest.scenes)
        scenes.push_back(TRY(load_scene(root, manifest, entry, assets, seen, reached, read)));

    return model::LoadedProject {
        .root = path_text(root),
        .manifest = std::move(manifest),
        .scenes = std::move(scenes),
    };
}

void add_folders_of(const fs::path& root, const fs::path& file, std::vector<LoadCache::Folder>& folders)
{
    const std::string absolute = (file.is_absolute() ? file : root / file).native();
    for (size_t end = absolute.find('/', root.native().size() + 1); end != std::string::npos;
         end = absolute.find('/', end + 1)) {
        std::string folder = absolute.substr(0, end);
        if (std::none_of(
                folders.begin(), folders.end(), [&](const auto& known) { return known.path == folder; }))
            folders.push_back({std::move(folder)});
    }
}

// The folders whose reports cover every file a load of `loaded` read, each file having been reached
// without a link: the root, the lock's folder (whose records of interrupted changes a load settles),
// the assets folder (whose times decide whether the assets manifest is current) and every folder on
// the way to a scene's files.
std::vector<LoadCache::Folder> folders_read(const fs::path& root, const model::LoadedProject& loaded)
{
    const fs::path lock_file(project_lock_file);
    std::vector<LoadCache::Folder> folders {
        {root.native()},
        {(root / lock_file.parent_path()).native(), lock_file.filename().native()},
        {(root / assets_folder_name).native()},
    };
    for (const model::LoadedScene& scene : loaded.scenes) {
        add_folders_of(root, scene.scene.scene_path, folders);
        add_folders_of(root, scene.scene.code_path, folders);
    }
    return folders;
}

bool is_missing(const fs::path& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// What the reports of folders_read cannot show, looked at once those folders are watched: the
// assets manifest (read by its path) has one name and is no link; no record of an interrupted change
// is left for the next load to settle; the assets folder holds only plain files (a folder below it
// or a link in it reaches entries whose changes its reports do not show).
bool reports_cover_the_rest(const fs::path& root)
{
    struct stat status { };
    if (::lstat((root / assets_manifest_file_name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_nlink != 1)
        return false;
    if (!is_missing(root / manifest_save_record) || !is_missing(root / scene_rename_record)
        || !is_missing(root / scene_deletion_record) || !is_missing(root / asset_import_record))
        return false;
    for (const std::string_view held :
        {manifest_save_held, scene_settings_held, code_save_held, scene_addition_held, asset_import_held})
        if (held_copies_left(root, held)) return false;
    auto listing = files::DirectoryStream::adopt(files::FileDescriptor(
        ::open((root / assets_folder_name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!listing) return false;
    // The assets a load took the folder for were listed within this bound.
    files::EntryBudget budget(max_assets_folder_entries);
    while (const dirent* entry = listing.next(budget))
        if (entry->d_type != DT_REG) return false;
    return errno == 0;
}

} // namespace

Result<model::LoadedProject> load_project_from_root(const fs::path& root, Records records)
{
    LoadCache& cache = LoadCache::process();
    auto found = cache.find(root);
    if (auto* kept = std::get_if<model::LoadedProject>(&found)) return std::move(*kept);
    ReachedPlainly reached;
    auto loaded = read_project(root, records, reached);
    // A load that wrote nothing may hold an assets manifest that is on no disk: it is not kept.
    if (loaded && reached.all && records == Records::Settle)
        cache.keep(root, std::get<LoadCache::Ticket>(std::move(found)), *loaded, folders_read(root, *loaded),
            std::move(reached.files), [&] { return reports_cover_the_rest(root); });
    return loaded;
}

std::optional<model::LoadedProject> kept_project(const fs::path& root)
{
    // A miss leaves the cache as the next load needs it: reports taken here mean a load reads, and
    // the folders were watched before it does.
    auto found = LoadCache::process().find(root);
    if (auto* kept = std::get_if<model::LoadedProject>(&found)) return std::move(*kept);
    return std::nullopt;
}

namespace {

// The scenes of `project` whose code is the file at `written` (canonical), their code read again as
// a load reads it; false in `reached` when that file was reached through a link or has a second name.
Result<void> reread_written_code(
    const fs::path& root, model::LoadedProject& project, const std::string& written, ReachedPlainly& reached)
{
    // Every other check of a full load passed on these same files in `project`; in manifest order,
    // the first of these scenes to fail is the first failure a full load would meet.
    SeenFolders seen;
    for (auto& scene : project.scenes) {
        if (scene.absolute_code_path != written) continue;
        ResolvedProjectFile code_file = TRY(open_project_file(root, root / scene.scene.code_path, seen));
        auto bytes = TRY(code_file.read(max_scene_code_file_bytes));
        reached.note(code_file, bytes);
        scene.code = TRY(checked_scene_code(
            TRY(utf8_text(std::move(bytes), code_file.path)), scene.scene, scene.metadata));
        scene.absolute_code_path = path_text(code_file.path);
    }
    return {};
}

// Whether a load of `project` read a file named as atomic_write names its temporary files: the
// reports of such a name are then no longer only those of a write's own.
bool reads_temporary_name(const model::LoadedProject& project)
{
    const auto temporary = [](std::string_view path) {
        return files::is_temporary_file_name(path.substr(path.rfind('/') + 1));
    };
    return std::any_of(project.scenes.begin(), project.scenes.end(), [&](const model::LoadedScene& scene) {
        return temporary(scene.absolute_code_path) || temporary(scene.scene.scene_path)
            || temporary(scene.scene.code_path);
    });
}

// After this process replaced the scene code at `file` (canonical) with an atomic write: the load
// kept for `root`, when the reports since show nothing but that write (the file's own name, and its
// temporary file, gone again), brought up to date and kept again rather than read whole at the next
// load. The reports are taken before the file is read again, so that any change after that read
// reaches the next find.
void keep_after_own_write(const fs::path& root, const fs::path& file)
{
    const std::string name = file.filename().native();
    LoadCache& cache = LoadCache::process();
    auto found = cache.find_after_own_write(
        root, file.parent_path().native(), [&](const std::string& reported, bool gone) {
            return reported == name || (gone && files::is_temporary_file_name(reported));
        });
    if (!found.kept || reads_temporary_name(*found.kept) || !only_scene_code_changed(root, *found.kept, file))
        return;
    ReachedPlainly reached;
    if (!reread_written_code(root, *found.kept, path_text(file), reached) || !reached.all) return;
    // Only scenes' code changed, so the load reads from the folders the kept one read from, and from
    // its files with the written one read anew.
    std::move(reached.files.begin(), reached.files.end(), std::back_inserter(found.files));
    cache.keep(root, std::move(found.ticket), std::move(*found.kept), std::move(found.folders),
        std::move(found.files), [&] { return reports_cover_the_rest(root); });
}

} // namespace

Result<model::LoadedProject> reload_after_code_write(
    const fs::path& root, model::LoadedProject before, const fs::path& written)
{
    const auto lock = lock_project(root);
    std::error_code error;
    const fs::path file = fs::canonical(written, error);
    if (error || !only_scene_code_changed(root, before, file)) return load_project_from_root(root);
    keep_after_own_write(root, file);
    ReachedPlainly reached;
    TRY(reread_written_code(root, before, path_text(file), reached));
    return before;
}

} // namespace project
