#include "project/assets_store.h"

#include "model/project_manifest.h"
#include "platform/directory_stream.h"
#include "platform/file_descriptor.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/asset_files.h"
#include "project/asset_refs.h"
#include "project/asset_store_support.h"
#include "project/assets_manifest_validation.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/manifest_validation.h"
#include "project/open_folders.h"
#include "project/project_lock.h"
#include "project/raster_dimensions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace project {

namespace {

// The walk's order: component by component, each compared by its bytes.
bool path_before(const fs::path& a, const fs::path& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// A file's extension without its dot, or none when it has none or it is not UTF-8. A name that
// begins with its only dot (".DS_Store") has no extension.
std::optional<std::string> extension_text(const fs::path& path)
{
    const std::string extension = path.extension().native();
    if (extension.empty()) return std::nullopt;
    std::string bare = extension.substr(1);
    if (!is_valid_utf8(bare)) return std::nullopt;
    return bare;
}

std::optional<std::string_view> mime_type_of(const fs::path& path)
{
    const auto extension = extension_text(path);
    return asset_mime_type(extension ? std::string_view(*extension) : std::string_view());
}

bool timespec_later(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The folders below `folder` (its own entries only) added to `pending`, with the newest time among
// them in `newest`. False when the folder cannot be listed, an entry is a symbolic link or cannot
// be examined, or the walk passes its bound (`budget`): every entry counts, a folder or not, so
// that a folder of many files costs the bound and no more. The type the listing gives spares a
// look at every file; only a folder, or an entry of a type the file system does not tell, is
// examined.
bool add_subfolders(
    const fs::path& folder, std::vector<fs::path>& pending, timespec& newest, files::EntryBudget& budget)
{
    auto listing = files::DirectoryStream::open(folder);
    if (!listing) return false;
    for (;;) {
        const dirent* entry = listing.next(budget);
        if (!entry) return errno == 0;
        const std::string_view name = entry->d_name;
        if (entry->d_type == DT_LNK) return false;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        fs::path path = folder / name;
        struct stat status { };
        if (::lstat(path.c_str(), &status) != 0) return false;
        if (S_ISLNK(status.st_mode)) return false;
        if (!S_ISDIR(status.st_mode)) continue;
        if (timespec_later(status.st_mtim, newest)) newest = status.st_mtim;
        pending.push_back(std::move(path));
    }
}

// The newest modification time of `folder` (whose status is `status`, taken by following a link,
// as for the manifest file: "assets" may itself be a link) and of every folder below it. None
// when anything on the way cannot be examined or is a symbolic link, or the folders hold more
// entries than the rescan lists: the rescan then runs and reports what it finds.
std::optional<timespec> newest_folder_time(const fs::path& folder, const struct stat& status)
{
    if (!S_ISDIR(status.st_mode)) return std::nullopt;
    timespec newest = status.st_mtim;
    std::vector<fs::path> pending {folder};
    files::EntryBudget budget(max_assets_folder_entries);
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        if (!add_subfolders(current, pending, newest, budget)) return std::nullopt;
    }
    return newest;
}

// Below `folder` by whole components, and not `folder` itself.
bool strictly_within(const fs::path& path, const fs::path& folder)
{
    auto inner = path.begin();
    for (const auto& component : folder) {
        if (component.empty()) continue;
        if (inner == path.end() || *inner != component) return false;
        ++inner;
    }
    return std::any_of(inner, path.end(), [](const fs::path& component) { return !component.empty(); });
}

std::string not_a_file_within_limit(const fs::path& path)
{
    return fmt::format("{} is not a non-empty file under the 512 MB asset limit.", path.string());
}

bool within_asset_limit(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_size >= 1
        && static_cast<uint64_t>(status.st_size) <= max_asset_bytes;
}

// The status of an already canonical path, then its bytes: the size rule is checked on the status
// first and again on the opened file, so a file swapped for a link, a pipe or a larger file in the
// meantime is refused rather than followed, waited on or read past the limit.
Result<std::string> read_whole_asset(
    const fs::path& path, std::string_view metadata_action, std::string_view read_action)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        return fail(io_error(metadata_action, path, os_error_text(error)));
    }
    if (!within_asset_limit(status)) return fail(not_a_file_within_limit(path));

    auto opened = files::open_without_following(path);
    if (!opened) {
        const int error = errno;
        return fail(io_error(read_action, path, os_error_text(error)));
    }
    const files::FileDescriptor fd = std::move(*opened);
    if (::fstat(fd.get(), &status) != 0) {
        const int error = errno;
        return fail(io_error(read_action, path, os_error_text(error)));
    }
    if (!within_asset_limit(status)) return fail(not_a_file_within_limit(path));

    std::string bytes;
    bytes.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        const int error = errno;
        if (count < 0 && error == EINTR) continue;
        if (count < 0) return fail(io_error(read_action, path, os_error_text(error)));
        if (count == 0) break;
        bytes.append(buffer, static_cast<size_t>(count));
        if (bytes.size() > max_asset_bytes) return fail(not_a_file_within_limit(path));
    }
    if (bytes.empty()) return fail(not_a_file_within_limit(path));
    return bytes;
}

} // namespace

Result<ProjectSchemas> read_project_schemas(const fs::path& root)
{
    const fs::path path = root / "project.json";
    const auto manifest = TRY(parse_json_text(
        TRY(read_file(path, max_project_manifest_file_bytes)), path, model::ProjectManifest::from_text));
    TRY(validate_manifest(manifest));
    ProjectSchemas schemas;
    schemas.project = manifest.schema;
    schemas.assets = std::string(required_assets_schema(manifest.schema));
    return schemas;
}

bool is_valid_utf8(std::string_view bytes)
{
    return text::to_valid_utf8(bytes) == bytes;
}

std::string assets_schema_mismatch(const ProjectSchemas& schemas)
{
    return fmt::format("Project {} requires asset manifest schema {}.", schemas.project, schemas.assets);
}

std::optional<std::string> relative_asset_path(const fs::path& root, const fs::path& path)
{
    auto inner = path.begin();
    for (const auto& component : root) {
        if (component.empty()) continue;
        if (inner == path.end() || *inner != component) return std::nullopt;
        ++inner;
    }
    std::string relative;
    for (; inner != path.end(); ++inner) {
        if (inner->empty()) continue;
        if (!relative.empty()) relative += '/';
        relative += inner->native();
    }
    if (!is_valid_utf8(relative)) return std::nullopt;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return relative;
}

Result<std::vector<fs::path>> project_asset_files(const fs::path& root)
{
    const fs::path top = root / assets_folder_name;
    std::vector<fs::path> pending {top};
    std::vector<fs::path> files;
    // Every entry at every depth counts as it is read, media or not, before any count of assets:
    // a folder of many files is refused at the cost of the bound.
    files::EntryBudget budget(max_assets_folder_entries);
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) return fail(io_error("list assets", folder, os_error_text(error)));
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) return fail(io_error("read assets directory", folder, os_error_text(error)));
            if (!budget.count())
                return fail(listing_limit_error(top, max_assets_folder_entries, ListingDepth::Walk));
            const fs::path& entry = it->path();
            const fs::file_status status = it->symlink_status(error);
            if (error) return fail(io_error("inspect asset", entry, os_error_text(error)));
            switch (status.type()) {
            case fs::file_type::directory:
                pending.push_back(entry);
                break;
            case fs::file_type::regular:
                files.push_back(entry);
                break;
            case fs::file_type::symlink:
                return fail(fmt::format("Asset paths cannot contain symbolic links: {}.", entry.string()));
            default:
                break;
            }
        }
        if (error) return fail(io_error("read assets directory", folder, os_error_text(error)));
    }
    std::sort(files.begin(), files.end(), path_before);
    return files;
}

Result<ProjectAssetRecord> project_asset(const fs::path& file, std::string_view relative_path,
    const model::AssetManifestEntry* matched, bool version2)
{
    const std::string shown = file.string();
    struct stat status { };
    if (::stat(file.c_str(), &status) != 0) {
        const int error = errno;
        return fail(io_error("read asset metadata", file, os_error_text(error)));
    }
    const std::string name = file.filename().native();
    if (name.empty() || !is_valid_utf8(name)) return fail("Asset name is not valid UTF-8: " + shown);

    std::string mime_type;
    if (const auto by_extension = mime_type_of(file))
        mime_type = std::string(*by_extension);
    else if (matched)
        mime_type = matched->mime_type;
    else
        return fail("Unsupported asset type: " + shown);

    if (status.st_size < 1 || static_cast<uint64_t>(status.st_size) > max_asset_bytes)
        return fail(fmt::format("{} must contain between 1 byte and 512 MB.", shown));
    const auto size = static_cast<uint64_t>(status.st_size);
    TRY(validate_asset_path(relative_path));
    std::string sha256 = TRY(hash_file(file));

    ProjectAssetRecord record;
    model::ProjectAsset& asset = record.asset;
    model::AssetManifestEntry& entry = record.entry;
    entry.id = matched ? matched->id : "asset-" + ids::uuid_v4();
    entry.handle = matched ? matched->handle : asset_handle_from_path(relative_path);

    const auto extension = extension_text(file);
    entry.dimensions = TRY(raster_asset_dimensions(file, extension ? std::string_view(*extension) : ""));

    const model::AssetManifestEntry* same = matched && matched->sha256 == sha256 ? matched : nullptr;
    if (!entry.dimensions && same) entry.dimensions = same->dimensions;
    if (same) entry.metadata = same->metadata;

    if (version2) {
        if (same && same->kind)
            entry.kind = same->kind;
        else if (const auto kind = asset_kind_for_mime(mime_type))
            entry.kind = std::string(*kind);
        if (same) entry.video = same->video;
        if (entry.kind == asset_kind_video && !entry.video)
            return fail(fmt::format(
                "{} needs portable codec metadata before it can be imported as a synchronized video asset.",
                shown));
        entry.role = same && same->role ? *same->role : std::string("master");
        if (same) {
            entry.source_handle = same->source_handle;
            entry.derived = same->derived;
        }
    }
    entry.path = std::string(relative_path);
    entry.sha256 = sha256;
    entry.mime_type = mime_type;
    entry.byte_length = size;

    asset.id = entry.id;
    asset.handle = entry.handle;
    asset.name = name;
    asset.relative_path = entry.path;
    asset.absolute_path = text::to_valid_utf8(shown);
    asset.mime_type = entry.mime_type;
    asset.size_bytes = size;
    asset.sha256 = std::move(sha256);
    asset.kind = entry.kind;
    asset.role = entry.role;
    asset.dimensions = entry.dimensions;
    asset.video = entry.video;
    return record;
}

namespace {

// What one rescan found and when its listing began.
struct Rescan {
    std::vector<model::ProjectAsset> assets;
    // The clock as a file system stamps a change (the coarse clock, which file times never run
    // behind) just before the first folder was listed: a change that the listing may have missed
    // takes this time or a later one.
    timespec listing_began {};
    bool wrote = false;
    // The manifest as the listing found it, written or not.
    std::optional<model::AssetsManifest> manifest;
};

// Sets the modification time of the manifest to `stamp`, leaving its content alone; the file
// system cuts the stamp to its own tick as it cuts the times of the changes it compares with.
void stamp_manifest(const fs::path& manifest_path, const timespec& stamp)
{
    const timespec times[2] = {{0, UTIME_OMIT}, stamp};
    ::utimensat(AT_FDCWD, manifest_path.c_str(), times, 0);
}

// The same for the manifest in the project folder open as `root`, without following a link there.
void stamp_manifest_in(const files::Folder& root, const timespec& stamp)
{
    const timespec times[2] = {{0, UTIME_OMIT}, stamp};
    ::utimensat(root.fd(), std::string(assets_manifest_file_name).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Makes "assets" in the project folder open as `root` when nothing is there, as create_directories
// makes it ("create assets directory" texts); whatever stands there is the listing's to judge.
Result<void> make_assets_folder_in(const files::Folder& root)
{
    struct stat status { };
    if (::fstatat(root.fd(), std::string(assets_folder_name).c_str(), &status, 0) == 0) return {};
    if (errno != ENOENT)
        return fail(io_error("create assets directory", root / assets_folder_name, os_error_text(errno)));
    const files::NameChange made = files::make_folder_at(root.fd(), std::string(assets_folder_name));
    if (!made && made.error != EEXIST)
        return fail(
            io_error("create assets directory", root / assets_folder_name, os_error_text(made.error)));
    return {};
}

// The rescan's writes (a missing "assets", the manifest and its time) are made beneath `opened`,
// the project folder as the caller opened it, or as the rescan opens it when none is given.
Result<Rescan> rescan_assets(
    const fs::path& root, AssetsUpkeep upkeep = AssetsUpkeep::Write, const files::Folder* opened = nullptr)
{
    // From the read of the stored manifest to its rewrite, no other change of this project may
    // interleave, or an entry it adds could be lost.
    const auto lock = lock_project(root);
    const ProjectSchemas schemas = TRY(read_project_schemas(root));
    const bool version2 = schemas.assets == assets_schema_v2;
    files::Folder own_root;
    if (upkeep == AssetsUpkeep::Write && !opened) {
        own_root = TRY(open_project_root(root));
        opened = &own_root;
    }
    if (upkeep == AssetsUpkeep::Write) TRY(make_assets_folder_in(*opened));

    auto stored = TRY(read_assets_manifest(root));
    if (!stored) stored = model::AssetsManifest {schemas.assets, {}};
    if (stored->schema != schemas.assets) return fail(assets_schema_mismatch(schemas));

    std::map<std::string_view, const model::AssetManifestEntry*, std::less<>> by_path;
    // The first entry of a path wins; validation refuses repeated paths anyway.
    for (const auto& entry : stored->assets)
        by_path.emplace(entry.path, &entry);

    Rescan rescan;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &rescan.listing_began);
    // An "assets" folder that is not there yet (the upkeep would make it) holds no asset.
    struct stat assets_status { };
    const bool no_folder = upkeep == AssetsUpkeep::InMemory
        && ::lstat((root / assets_folder_name).c_str(), &assets_status) != 0 && errno == ENOENT;
    const auto files = no_folder ? std::vector<fs::path> {} : TRY(project_asset_files(root));
    // Every file the manifest will list, and their count and sizes checked from the file system
    // before any of them is hashed: a folder of large files (sparse ones cost nothing on disk) is
    // refused at the cost of a listing, at every open that looks at it, rather than after reading
    // gigabytes.
    struct Listed {
        fs::path canonical;
        std::string relative;
        const model::AssetManifestEntry* matched;
    };
    std::vector<Listed> listed;
    uint64_t total_bytes = 0;
    for (const fs::path& file : files) {
        fs::path canonical = TRY(canonical_project_file(root, file));
        auto relative = relative_asset_path(root, canonical);
        if (!relative) return fail("Asset path is not valid UTF-8: " + canonical.string());
        const auto found = by_path.find(*relative);
        const model::AssetManifestEntry* matched = found == by_path.end() ? nullptr : found->second;
        if (!mime_type_of(canonical) && !matched) continue;
        struct stat status { };
        if (::stat(canonical.c_str(), &status) == 0) {
            if (!within_asset_limit(status))
                return fail(fmt::format("{} must contain between 1 byte and 512 MB.", canonical.string()));
            total_bytes += static_cast<uint64_t>(status.st_size);
        }
        listed.push_back({std::move(canonical), std::move(*relative), matched});
    }
    TRY(check_asset_count(listed.size()));
    TRY(check_asset_total(total_bytes));
    std::vector<model::ProjectAsset> assets;
    std::vector<model::AssetManifestEntry> entries;
    for (const Listed& file : listed) {
        auto record = TRY(project_asset(file.canonical, file.relative, file.matched, version2));
        assets.push_back(std::move(record.asset));
        entries.push_back(std::move(record.entry));
    }

    std::vector<std::string> keys;
    keys.reserve(assets.size());
    std::vector<size_t> order(assets.size());
    for (size_t i = 0; i < assets.size(); ++i) {
        keys.push_back(text::to_lower(assets[i].name));
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<model::ProjectAsset> sorted;
    sorted.reserve(assets.size());
    for (const size_t i : order)
        sorted.push_back(std::move(assets[i]));
    std::stable_sort(entries.begin(), entries.end(),
        [](const model::AssetManifestEntry& a, const model::AssetManifestEntry& b) {
            return a.handle < b.handle;
        });

    const model::AssetsManifest rebuilt {schemas.assets, std::move(entries)};
    TRY(validate_assets_manifest(rebuilt));

    const fs::path manifest_path = root / assets_manifest_file_name;
    struct stat status { };
    const bool file_exists = ::stat(manifest_path.c_str(), &status) == 0;
    if (upkeep == AssetsUpkeep::InMemory) {
        rescan.manifest = rebuilt;
    } else if (rebuilt != *stored || !file_exists) {
        TRY(write_project_json_in(
            ProjectFileKind::AssetsManifest, *opened, assets_manifest_file_name, rebuilt.to_json()));
        // Stamped with the time its listing began, not the time of its write: a file that came
        // into "assets" while the listing ran, or within the same tick of the clock, leaves a
        // folder time no earlier than that, which the next open takes as a change.
        stamp_manifest_in(*opened, rescan.listing_began);
        rescan.wrote = true;
    }
    rescan.assets = std::move(sorted);
    return rescan;
}

} // namespace

Result<std::vector<model::ProjectAsset>> list_assets_from_root(const fs::path& root)
{
    return std::move(TRY(rescan_assets(root)).assets);
}

Result<std::vector<model::ProjectAsset>> list_assets_in(const fs::path& root, const files::Folder& opened)
{
    return std::move(TRY(rescan_assets(root, AssetsUpkeep::Write, &opened)).assets);
}

namespace {

ProjectSchemas schemas_of(const model::ProjectManifest& manifest)
{
    return ProjectSchemas {manifest.schema, std::string(required_assets_schema(manifest.schema))};
}

Result<model::AssetsManifest> current_assets_manifest(const fs::path& root, const ProjectSchemas& schemas,
    files::FileRead* read = nullptr, AssetsUpkeep upkeep = AssetsUpkeep::Write)
{
    const fs::path manifest_path = root / assets_manifest_file_name;
    const fs::path folder = root / assets_folder_name;
    bool rescan = false;
    struct stat manifest_status { };
    struct stat folder_status { };
    if (::stat(manifest_path.c_str(), &manifest_status) != 0 || ::stat(folder.c_str(), &folder_status) != 0) {
        rescan = true;
    } else {
        // Adding or removing a file changes only the time of the folder that holds it, so every
        // folder below "assets" counts, not just "assets" itself.
        // A folder time equal to the manifest's counts as a change: the manifest's time is when
        // its listing began, and a change in that same tick of the clock may have come after.
        const std::optional<timespec> newest = newest_folder_time(folder, folder_status);
        // A time ahead of the clock (a project unpacked from a machine whose clock ran ahead, a
        // sync client that keeps times) is no mark of when anything happened: a manifest dated so
        // would hide every later change, and a change in a folder dated so dates it earlier than
        // before. Either is a change itself; the rescan then dates the manifest from the clock, and a
        // folder ahead of the clock stays no older than the manifest until the clock passes it.
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        rescan = !newest || !timespec_later(manifest_status.st_mtim, *newest)
            || timespec_later(manifest_status.st_mtim, now);
    }
    if (rescan && upkeep == AssetsUpkeep::InMemory) {
        // What the upkeep would write, taken as it stands without writing it.
        Rescan done = TRY(rescan_assets(root, upkeep));
        if (done.manifest->schema != schemas.assets) return fail(assets_schema_mismatch(schemas));
        return std::move(*done.manifest);
    }
    if (rescan) {
        const Rescan done = TRY(rescan_assets(root));
        // A rescan that found nothing to rewrite (a file that is no media, a touch) leaves the
        // manifest older than the folder. It takes the time at which the listing began, as a
        // rewritten one does, so later loads do not hash every asset again; its content stays.
        // A folder changed during the rescan has that time or a later one and is seen next time.
        if (!done.wrote) stamp_manifest(manifest_path, done.listing_began);
    }

    auto manifest = TRY(read_assets_manifest(root, read));
    if (!manifest) return fail("assets.manifest.json could not be materialized.");
    if (manifest->schema != schemas.assets) return fail(assets_schema_mismatch(schemas));
    return std::move(*manifest);
}

} // namespace

Result<model::AssetsManifest> ensure_assets_manifest_current(const fs::path& root)
{
    const auto lock = lock_project(root);
    return current_assets_manifest(root, TRY(read_project_schemas(root)));
}

Result<model::AssetsManifest> ensure_assets_manifest_current(
    const fs::path& root, const model::ProjectManifest& manifest, files::FileRead* read, AssetsUpkeep upkeep)
{
    const auto lock = lock_project(root);
    return current_assets_manifest(root, schemas_of(manifest), read, upkeep);
}

Result<fs::path> resolve_project_asset_file(const fs::path& root, std::string_view relative_path)
{
    TRY(validate_asset_path(relative_path));
    const fs::path canonical = TRY(canonical_project_file(root, root / fs::path(relative_path)));
    // The project folder holds more than media ("project.json", scenes, trash): a link below
    // "assets" must not make those readable as an asset.
    if (!strictly_within(canonical, root / assets_folder_name))
        return fail(fmt::format(
            "Asset path {} resolves outside the project's assets folder.", text::quote_debug(relative_path)));
    return canonical;
}

Result<std::string> read_project_asset(ActiveRoot& state, std::string_view relative_path)
{
    TRY(validate_asset_path(relative_path));
    const fs::path root = TRY(active_root(state));
    const fs::path file = TRY(resolve_project_asset_file(root, relative_path));
    return read_whole_asset(file, "read asset metadata", "read asset");
}

Result<std::string> read_source_asset_bytes(std::string_view path)
{
    TRY(files::refuse_nul_byte(fs::path(path), "open source asset"));
    std::error_code error;
    const fs::path canonical = fs::canonical(fs::path(path), error);
    if (error) return fail(io_error("open source asset", fs::path(path), os_error_text(error)));
    return read_whole_asset(canonical, "read source asset metadata", "read source asset");
}

} // namespace project
