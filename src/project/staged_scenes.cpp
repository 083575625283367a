#include "project/staged_scenes.h"

#include "platform/directory_stream.h"
#include "platform/json/flat_document.h"
#include "platform/json/record.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/asset_refs.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/load.h"
#include "project/manifest_validation.h"
#include "project/motion_scene.h"
#include "project/open_folders.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/scene_deletion.h"
#include "project/scene_rules.h"
#include "project/three_materialization.h"
#include "project/timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace project {

namespace {

struct Candidate {
    model::SceneRef entry;
};

bool is_file(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_folder(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

// The motion document's "dur" as a whole number of frames, when it is a finite number above zero.
std::optional<uint32_t> motion_duration(const std::optional<json::Value>& motion_scene)
{
    if (!motion_scene || !motion_scene->is_object()) return std::nullopt;
    const json::Value* dur = motion_scene->find("dur");
    if (!dur || !dur->is_number()) return std::nullopt;
    const double value = dur->to_double();
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    const double rounded = std::round(value);
    constexpr double most = std::numeric_limits<uint32_t>::max();
    return rounded >= most ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(rounded);
}

bool code_fits_engine(std::string_view engine, const model::SceneMetadata& metadata, std::string_view source)
{
    if (engine == engine_threejs) {
        if (text::is_blank(source)) return false;
        const auto stamp = metadata.extra.find("threeMaterialization");
        const json::Value* document = metadata.motion_scene ? &*metadata.motion_scene : nullptr;
        return stamp != metadata.extra.end() && three_stamp_is_current(&stamp->second, source, document);
    }
    if (engine == engine_canvas2d) return source.find("drawAnimatedFrame") != std::string_view::npos;
    return source.find("drawPixiFrame") != std::string_view::npos;
}

// The size of the regular file at `path` (a link followed), or nothing.
std::optional<uint64_t> regular_file_size(const fs::path& path)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(status.st_size);
}

// Whether the scene metadata in `text` names `id` (and, with `schema`, carries it), read without
// building its tree: a file that is not a scene of its name is passed over at the cost of a scan.
bool names_scene(std::string_view text, std::string_view id, std::optional<std::string_view> schema = {})
{
    static constexpr json::Selection::Member identity[] = {{"id"}, {"schema"}};
    // Two short strings are all that is kept; an "id" that is no string cannot hold more.
    json::FlatDocument document(json::Limits {.max_values = 8, .max_string_bytes = 4096});
    const auto read = document.read(text, json::Selection {identity});
    if (!read || !read->is_object() || read->find("id").as_string() != id) return false;
    return !schema || read->find("schema").as_string() == *schema;
}

// The entry for one "scenes" listing entry, or nothing when the pair does not qualify. What is
// judged from the file system comes first (the code file is there, the metadata is within the limit
// of one scene file), and the metadata's size counts toward the project's scene total (`room`, what
// the listed scenes leave of it) before a byte of it is read: every unlisted file that may be a
// staged scene costs what its listing would add, whether it then qualifies or not, so that what an
// open reads and parses of such files stays within the total whatever "scenes" holds. A file that
// passes the total refuses the open, as the load would refuse the project with the pair listed.
// Then the scene's name is read from the metadata, and only then is it parsed whole: an unlisted
// file that is no staged scene, whatever it holds, costs at most a scan at each open.
Result<std::optional<model::SceneRef>> staged_entry(const fs::path& root, const fs::path& file,
    const model::ProjectManifest& manifest, const SceneIds& listed, SceneBytesTotal& room)
{
    const auto passed_over = [] { return std::optional<model::SceneRef>(); };
    if (file.extension() != ".json") return passed_over();
    const std::string id = file.stem().native();
    // A listed scene is never a staged one: its files are not even looked at, which keeps the look
    // for staged scenes after every write from touching the whole project again.
    if (!valid_scene_id(id) || listed.contains(id) || !is_file(file)) return passed_over();
    const fs::path code_file = root / "code" / (id + ".js");
    const auto code_size = regular_file_size(code_file);
    if (!code_size || *code_size > max_scene_code_file_bytes) return passed_over();
    const auto scene_path = canonical_project_file(root, file);
    if (!scene_path) return passed_over();
    const auto size = regular_file_size(*scene_path);
    if (!size || *size > max_scene_metadata_file_bytes) return passed_over();
    TRY(room.add(*scene_path, *size, "read"));

    const auto code_path = canonical_project_file(root, code_file);
    if (!code_path) return passed_over();
    const auto source = read_scene_code(*code_path);
    if (!source) return passed_over();
    // No more than was counted: a file that grew since is passed over.
    const auto text = read_file(*scene_path, *size);
    if (!text || !names_scene(*text, id)) return passed_over();
    auto metadata = json::from_text<model::SceneMetadata>(*text);
    if (!metadata || metadata->id != id) return passed_over();

    auto duration = motion_duration(metadata->motion_scene);
    if (!duration) duration = scene_duration_from_code(*source);
    if (!duration) return passed_over();

    model::SceneRef entry {
        .id = id,
        .name = metadata->name,
        .scene_path = "scenes/" + id + ".json",
        .code_path = "code/" + id + ".js",
        .duration_frames = *duration,
    };
    const std::string engine(scene_engine(entry, metadata->motion_scene));
    if (!code_fits_engine(engine, *metadata, *source)) return passed_over();
    entry.entry_function = std::string(entry_function_for_engine(engine));
    entry.engine = engine;

    if (!validate_scene_ref(entry) || !validate_metadata(*metadata, entry, manifest.canvas, manifest.fps)
        || !validate_asset_paths(root, metadata->asset_paths)
        || !validate_scene_code_contract(*source, entry, metadata->motion_scene))
        return passed_over();
    return std::optional<model::SceneRef>(std::move(entry));
}

Result<std::vector<model::SceneRef>> staged_entries(
    const fs::path& root, const model::ProjectManifest& manifest)
{
    SceneIds listed;
    for (const auto& scene : manifest.scenes)
        listed.insert(scene.id);

    const fs::path folder = root / "scenes";
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return fail(io_error("list", folder, os_error_text(error.value())));

    // What the listed scenes leave of the project's total; none when they already pass it (the
    // load refuses the project then, and nothing is added to it).
    auto room = count_listed_scene_bytes(root, manifest, "read");
    if (!room) return std::vector<model::SceneRef> {};
    std::vector<model::SceneRef> found;
    files::EntryBudget budget(max_scene_folder_entries);
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (!budget.count())
            return fail(listing_limit_error(folder, max_scene_folder_entries, ListingDepth::Folder));
        if (auto entry = TRY(staged_entry(root, it->path(), manifest, listed, *room)))
            found.push_back(std::move(*entry));
    }
    if (error) return fail(io_error("read directory entry in", folder, os_error_text(error.value())));
    std::ranges::sort(found, {}, &model::SceneRef::id);
    return found;
}

} // namespace

Result<std::vector<std::string>> reattach_staged_scenes(const fs::path& root, const timeutil::Clock& clock)
{
    const auto lock = lock_project(root);
    // The files of a scene whose deletion was cut short are no staged pair: that deletion is
    // finished first (scene_deletion.h).
    TRY(finish_interrupted_scene_deletion(root));
    const fs::path manifest_path = TRY(canonical_project_file(root, root / "project.json"));
    auto manifest = TRY(read_project_manifest(manifest_path));
    TRY(validate_manifest(manifest));
    if (!is_folder(root / "scenes")) return std::vector<std::string> {};

    const auto candidates = TRY(staged_entries(root, manifest));
    if (candidates.empty()) return std::vector<std::string> {};

    std::vector<std::string> ids;
    for (const auto& entry : candidates) {
        manifest.scenes.push_back(entry);
        if (manifest.timeline) {
            const auto clip = TRY(default_main_timeline_clip(manifest.timeline->tracks, entry));
            TRY(append_timeline_clip(manifest, entry.id, clip));
        }
        ids.push_back(entry.id);
    }
    manifest.updated_at = now(clock);
    TRY(validate_manifest(manifest));
    const std::string text = TRY(project_manifest_text(manifest_path, manifest));
    // Written beneath the project folder opened after every check, as the commands write it.
    const files::Folder project = TRY(open_project_root(root));
    TRY(write_project_manifest_text_in(project, text));
    return ids;
}

Result<std::vector<std::string>> reattach_staged_scenes(
    const fs::path& root, const model::ProjectManifest& loaded, const timeutil::Clock& clock)
{
    const auto lock = lock_project(root);
    TRY(finish_interrupted_scene_deletion(root));
    if (!is_folder(root / "scenes")) return std::vector<std::string> {};
    // Nearly always nothing is staged: the look costs a listing of "scenes" and no file read.
    if (TRY(staged_entries(root, loaded)).empty()) return std::vector<std::string> {};
    return reattach_staged_scenes(root, clock);
}

namespace {

// What the creation's first write leaves: its own metadata file `name` in `scenes`, and nothing at
// the code path in `code` (none: no "code" folder). Judged, read and later removed through the
// folders' descriptors, so that what is removed is what was judged, in the folder that was checked.
// Its size counts toward what the listed scenes leave of the project's total (`room`) before a byte
// of it is read; one that does not fit is passed over unread, so that what this look reads stays
// within the total whatever "scenes" holds.
bool is_lone_created_scene_file(const files::Folder& scenes, const std::optional<files::Folder>& code,
    const std::string& name, const model::ProjectManifest& manifest, const SceneIds& listed,
    SceneBytesTotal& room)
{
    const fs::path file = scenes / name;
    if (file.extension() != ".json") return false;
    const std::string id = file.stem().native();
    if (!valid_scene_id(id) || listed.contains(id)) return false;
    struct stat status { };
    if (::fstatat(scenes.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
        || status.st_uid != ::getuid() || status.st_nlink != 1)
        return false;
    struct stat code_status { };
    if (code
        && (::fstatat(code->fd(), (id + ".js").c_str(), &code_status, AT_SYMLINK_NOFOLLOW) == 0
            || errno != ENOENT))
        return false;
    const auto size = static_cast<uint64_t>(status.st_size);
    if (size > max_scene_metadata_file_bytes || !room.add(file, size, "read")) return false;
    // Its name and schema are read first: a file that names another scene is passed over without
    // its tree being built.
    const std::string_view schema = expected_scene_schema(manifest.schema);
    files::FileDescriptor opened = files::open_in_folder(scenes.fd(), name);
    if (!opened) return false;
    struct stat read_status { };
    const auto text = files::read_file(std::move(opened), file, read_status, size);
    if (!text || !names_scene(*text, id, schema)) return false;
    const auto metadata = json::from_text<model::SceneMetadata>(*text);
    return metadata && metadata->id == id && metadata->schema == schema;
}

// The project's "code" folder reached without a link: none when it is missing, so that no code
// file is there; nothing at all when it is something else (a link), which leaves every scene file
// alone.
std::optional<std::optional<files::Folder>> open_code_folder(const files::Folder& project)
{
    struct stat status { };
    if (::fstatat(project.fd(), "code", &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return std::optional<files::Folder>();
    auto code = files::open_folder_in(project, "code", "open code folder");
    if (!code) return std::nullopt;
    return std::optional<files::Folder>(std::move(*code));
}

} // namespace

void remove_lone_scene_files(const fs::path& root)
{
    const auto manifest_path = canonical_project_file(root, root / "project.json");
    if (!manifest_path) return;
    const auto manifest = read_project_manifest(*manifest_path);
    if (!manifest) return;
    auto room = count_listed_scene_bytes(root, *manifest, "read");
    if (!room) return;
    SceneIds listed;
    for (const auto& scene : manifest->scenes) {
        listed.insert(scene.id);
        // A listed scene keeps its file under whatever name the list gives it.
        if (scene.scene_path.starts_with("scenes/") && scene.scene_path.ends_with(".json"))
            listed.insert(scene.scene_path.substr(7, scene.scene_path.size() - 12));
    }
    // The folders are opened once, without following a link: a "scenes" that is a link is not
    // entered, and one swapped for a link after this reaches nothing outside the project, since
    // every file is judged and removed through these descriptors.
    const auto project = open_project_root(root);
    if (!project) return;
    const auto scenes = files::open_folder_in(*project, "scenes", "open scenes folder");
    if (!scenes) return;
    const auto code = open_code_folder(*project);
    if (!code) return;
    auto listing = files::DirectoryStream::duplicate(scenes->fd());
    if (!listing) return;
    std::vector<std::string> lone;
    // Best effort: what lies past the bound stays for an open of a folder that holds less.
    files::EntryBudget budget(max_scene_folder_entries);
    while (const dirent* entry = listing.next(budget)) {
        const std::string name = entry->d_name;
        if (is_lone_created_scene_file(*scenes, *code, name, *manifest, listed, *room)) lone.push_back(name);
    }
    for (const std::string& name : lone)
        (void)files::remove_file_at(scenes->fd(), name);
}

Result<RecoveredScenes> recover_staged_scene_pairs(const fs::path& root, const timeutil::Clock& clock)
{
    const auto lock = lock_project(root);
    auto ids = TRY(reattach_staged_scenes(root, clock));
    return RecoveredScenes {TRY(load_project_from_root(root)), std::move(ids)};
}

} // namespace project
