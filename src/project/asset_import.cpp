#include "project/asset_import.h"

#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "platform/file_guard.h"
#include "platform/ids.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/asset_files.h"
#include "project/asset_refs.h"
#include "project/asset_store_support.h"
#include "project/assets_manifest_validation.h"
#include "project/assets_store.h"
#include "project/change_guards.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/interrupted_changes.h"
#include "project/manifest_validation.h"
#include "project/open_folders.h"
#include "project/project_lock.h"
#include "project/project_paths.h"
#include "project/stale_temporaries.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace project {

namespace {

// One picked file, checked before anything is copied.
struct Source {
    std::string received;
    fs::path canonical;
    std::string name;
};

std::string os_error_now()
{
    return os_error_text(errno);
}

Result<Source> check_source(const std::string& received)
{
    TRY(files::refuse_nul_byte(fs::path(received), "open selected asset"));
    std::error_code error;
    fs::path canonical = fs::canonical(fs::path(received), error);
    if (error) return fail(io_error("open selected asset", fs::path(received), os_error_text(error.value())));
    struct stat status { };
    if (::stat(canonical.c_str(), &status) != 0)
        return fail(io_error("read selected asset", canonical, os_error_now()));
    if (!S_ISREG(status.st_mode) || status.st_size < 1
        || static_cast<uint64_t>(status.st_size) > max_asset_bytes)
        return fail(
            fmt::format("{} is not a non-empty file under the 512 MB asset limit.", canonical.string()));
    const std::string last = canonical.filename().native();
    if (!is_valid_utf8(last)) return fail("Asset name is not valid UTF-8: " + canonical.string());
    std::string name = TRY(sanitize_asset_name(last));
    return Source {received, std::move(canonical), std::move(name)};
}

// The folders an import makes its changes beneath, opened once after its checks (open_folders.h).
struct ImportFolders {
    files::Folder root;
    files::Folder assets;
    // ".kestrovan", where the import's record and its held manifest are kept.
    files::Folder data;
};

// A copy of a picked file under a temporary name in the assets folder as the import opened it: the
// name goes again unless kept once renamed into place. Its bytes' hash and size are taken as they
// are written, so that nothing reads the copy back by a path.
class TemporaryCopy {
public:
    TemporaryCopy(const files::Folder& folder, std::string name)
        : m_folder(folder)
        , m_name(std::move(name))
    {
    }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;
    ~TemporaryCopy()
    {
        if (!m_kept) (void)files::remove_file_at(m_folder.fd(), m_name);
    }

    const std::string& name() const { return m_name; }
    void keep() { m_kept = true; }

    std::string sha256;
    uint64_t size = 0;

private:
    const files::Folder& m_folder;
    std::string m_name;
    bool m_kept = false;
};

// Creates a fresh temporary file in `folder`, exclusively and never through a link.
Result<std::pair<files::FileDescriptor, std::unique_ptr<TemporaryCopy>>> create_temporary_copy(
    const files::Folder& folder, const fs::path& destination)
{
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::string name = temporary_file_name();
        // Its name is flushed with the asset's, once every copy is named.
        files::FileDescriptor fd(files::open_file_at(folder.fd(), name,
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666, files::Flush::Skip));
        if (fd) return std::pair {std::move(fd), std::make_unique<TemporaryCopy>(folder, std::move(name))};
        if (errno != EEXIST && errno != EINTR)
            return fail(io_error("copy selected asset into project", destination, os_error_now()));
    }
    return fail(io_error("copy selected asset into project", destination, os_error_text(EEXIST)));
}

// Copies `source` to a temporary name in the assets folder and forces it to disk. A kill at any
// moment leaves at most the temporary file (which opening removes), never a part of the asset
// under its own name for the next rescan to record. The copy goes again unless it is kept once
// renamed into place.
Result<std::unique_ptr<TemporaryCopy>> copy_to_temporary(
    const fs::path& source, const files::Folder& assets, const fs::path& destination)
{
    const auto failure = [&](int error) {
        return fail(io_error("copy selected asset into project", destination, os_error_text(error)));
    };
    // The picked file's canonical path: the user's own link was followed when it was resolved.
    auto in = files::open_without_following(source);
    if (!in) return failure(errno);
    auto [out, copy] = TRY(create_temporary_copy(assets, destination));

    crypto::Sha256 hash;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(in->get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return failure(errno);
        if (count == 0) break;
        for (ssize_t done = 0; done < count;) {
            const ssize_t written
                = files::write_to(out.get(), buffer + done, static_cast<size_t>(count - done), destination);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return failure(written < 0 ? errno : EIO);
            done += written;
        }
        hash.update(std::string_view(buffer, static_cast<size_t>(count)));
        copy->size += static_cast<uint64_t>(count);
    }
    if (const int error = files::flush_file(out.get(), destination)) return failure(error);
    // A failed close can be the first report of a failed write on network file systems.
    if (::close(out.release()) != 0) return failure(errno);
    copy->sha256 = hash.finish_hex();
    return std::move(copy);
}

const json::Value* metadata_for(const json::Extra& metadata, const Source& source)
{
    const std::string canonical_text = text::to_valid_utf8(source.canonical.native());
    for (const std::string_view key : {std::string_view(source.received), std::string_view(canonical_text),
             std::string_view(source.name)}) {
        if (const auto found = metadata.find(key); found != metadata.end()) return &found->second;
    }
    return nullptr;
}

// A display size member that JSON writes as a plain integer of at least 1, kept to its low 32 bits.
std::optional<uint32_t> display_size(const json::Value& dimensions, std::string_view key)
{
    const json::Value* value = dimensions.find(key);
    if (!value || !value->is_unsigned() || value->as_unsigned() < 1) return std::nullopt;
    return static_cast<uint32_t>(value->as_unsigned());
}

std::optional<model::AssetDimensions> display_dimensions(const json::Value& video)
{
    const json::Value* dimensions = video.find("displayDimensions");
    if (!dimensions || !dimensions->is_object()) return std::nullopt;
    const auto width = display_size(*dimensions, "width");
    const auto height = display_size(*dimensions, "height");
    // 2^32 keeps no bits at all: such a size has no dimensions rather than a zero one.
    if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
    return model::AssetDimensions {*width, *height};
}

model::AssetManifestEntry video_entry(const std::string& relative_path, std::string sha256,
    std::string mime_type, uint64_t byte_length, const json::Value& video)
{
    model::AssetManifestEntry entry;
    entry.id = "asset-" + ids::uuid_v4();
    entry.handle = asset_handle_from_path(relative_path);
    entry.path = relative_path;
    entry.sha256 = std::move(sha256);
    entry.mime_type = std::move(mime_type);
    entry.byte_length = byte_length;
    entry.kind = std::string(asset_kind_video);
    entry.role = "master";
    entry.dimensions = display_dimensions(video);
    entry.video = video;
    return entry;
}

// One checked source, the destination it takes and the entry that records it there.
struct PlannedCopy {
    const Source* source;
    fs::path destination;
    std::string relative_path;
    // A video of a version-2 project is recorded from its metadata by the import itself; every
    // other file by the closing rescan, whose entry this is.
    bool recorded_by_import = false;
    model::AssetManifestEntry entry;
};

// The entry that the import or its closing rescan gives `source` once it is at `destination`: the
// rescan's own record of the file (for a path that a stale entry names, keeping what it keeps of
// it), or for a video of a version-2 project the entry made from its portable metadata.
Result<PlannedCopy> plan_copy(const Source& source, fs::path destination, std::string relative_path,
    bool version2, const std::optional<json::Extra>& video_metadata, const model::AssetsManifest& as_read)
{
    const std::string extension = destination.extension().native();
    const std::string bare = extension.empty() ? std::string() : extension.substr(1);
    const auto mime_type = asset_mime_type(is_valid_utf8(bare) ? std::string_view(bare) : std::string_view());
    if (!mime_type) return fail("Unsupported asset type: " + destination.string());
    PlannedCopy planned {&source, std::move(destination), std::move(relative_path), false, {}};

    if (!version2 || asset_kind_for_mime(*mime_type) != asset_kind_video) {
        const auto stale = std::find_if(as_read.assets.begin(), as_read.assets.end(),
            [&](const model::AssetManifestEntry& entry) { return entry.path == planned.relative_path; });
        const model::AssetManifestEntry* matched = stale == as_read.assets.end() ? nullptr : &*stale;
        planned.entry = TRY(project_asset(source.canonical, planned.relative_path, matched, version2)).entry;
        return planned;
    }
    const json::Value* metadata = video_metadata ? metadata_for(*video_metadata, source) : nullptr;
    if (!metadata)
        return fail(fmt::format(
            "{} needs portable codec metadata before it can be imported as a synchronized video asset.",
            planned.destination.string()));
    struct stat status { };
    if (::stat(source.canonical.c_str(), &status) != 0)
        return fail(io_error("read selected asset", source.canonical, os_error_now()));
    planned.entry = video_entry(planned.relative_path, TRY(hash_file(source.canonical)),
        std::string(*mime_type), static_cast<uint64_t>(status.st_size), *metadata);
    TRY(validate_video_asset_metadata(planned.entry));
    planned.recorded_by_import = true;
    return planned;
}

// Where every source goes, under free names that no two of them share, and the manifest the
// import leaves: checked by the open's own validation (counts, sizes, the byte total) before the
// first copy, so that an import the project cannot take changes nothing on disk.
Result<std::vector<PlannedCopy>> plan_import(const fs::path& root, std::span<const Source> sources,
    bool version2, const std::optional<json::Extra>& video_metadata, const model::AssetsManifest& as_read)
{
    model::AssetsManifest after = as_read;
    std::vector<fs::path> reserved;
    std::vector<PlannedCopy> plan;
    for (const Source& source : sources) {
        fs::path destination = unique_asset_destination(root / assets_folder_name, source.name, reserved);
        reserved.push_back(destination);
        auto relative = relative_asset_path(root, destination);
        if (!relative) return fail("Asset path is not valid UTF-8: " + destination.string());
        plan.push_back(TRY(plan_copy(
            source, std::move(destination), std::move(*relative), version2, video_metadata, as_read)));
        const PlannedCopy& planned = plan.back();
        std::erase_if(after.assets,
            [&](const model::AssetManifestEntry& entry) { return entry.path == planned.relative_path; });
        after.assets.push_back(planned.entry);
    }
    TRY(validate_assets_manifest(after));
    return plan;
}

// One file the import copies: where it goes and its bytes, which tell it from a file that came
// there since.
struct RecordedCopy {
    std::string path;
    std::string sha256;
};

// The record of an import, which tells whoever takes the project after a kill which files the
// import copied; the manifest it replaces is held beside it (asset_import_held). Rewritten, before
// a copy takes its name, when the copy's bytes are not those planned (the picked file changed).
class ImportRecord {
public:
    ImportRecord(const files::Folder& data, std::span<const PlannedCopy> plan)
        : m_change(data, asset_import_record)
    {
        for (const PlannedCopy& planned : plan)
            m_copies.push_back({planned.relative_path, planned.entry.sha256});
    }

    ChangeRecord& change() { return m_change; }
    Result<void> write() { return m_change.write(text()); }
    Result<void> copied(size_t index, const std::string& sha256)
    {
        if (m_copies[index].sha256 == sha256) return {};
        m_copies[index].sha256 = sha256;
        return write();
    }
    void forget() { m_change.forget(); }

private:
    std::string text() const
    {
        json::Array copies;
        for (const RecordedCopy& copy : m_copies)
            copies.push_back(json::Object {{"path", copy.path}, {"sha256", copy.sha256}});
        return json::to_compact(json::Value(json::Object {{"copies", std::move(copies)}})) + "\n";
    }

    ChangeRecord m_change;
    std::vector<RecordedCopy> m_copies;
};

// The copies a record names; none for a record this program cannot have written (it writes them
// whole, by atomic_write). A record that cannot be read is the failure, and stays: taken for one
// without copies, a copy that took its name would stay unlisted beside the manifest put back.
Result<std::vector<RecordedCopy>> read_import_record(const fs::path& root)
{
    const auto text = TRY(read_record_file(root, asset_import_record));
    if (!text) return std::vector<RecordedCopy> {};
    const auto document = json::parse(*text);
    const json::Value* copies = document && document->is_object() ? document->find("copies") : nullptr;
    if (!copies || !copies->is_array()) return {};
    std::vector<RecordedCopy> found;
    for (const json::Value& copy : copies->as_array()) {
        const json::Value* path = copy.is_object() ? copy.find("path") : nullptr;
        const json::Value* sha256 = copy.is_object() ? copy.find("sha256") : nullptr;
        if (path && path->is_string() && sha256 && sha256->is_string())
            found.push_back({path->as_string(), sha256->as_string()});
    }
    return found;
}

// Removes the copy a killed import made at `copy.path`, when it is there with the bytes the import
// copied: a file that came there since (or a path that leads elsewhere) stays. The path is taken
// as the record names it, its folder reached without a link, so that a copy that an undo cut short
// had moved aside is judged again even where nothing stands at the path. Whether a file of other
// bytes stays at the path.
Result<bool> remove_recorded_copy(const fs::path& root, const RecordedCopy& copy)
{
    if (!validate_asset_path(copy.path)) return false;
    const auto file = recorded_project_path(root, copy.path);
    if (!file) return false;
    return remove_own_file(root, asset_import_held, *file, copy.sha256);
}

// Copies plan[index] and, for a video of a version-2 project, records it in `working`. The copy
// is made whole under a temporary name first, and the record names its bytes before it takes its
// name. A video's entry is written to the manifest before its file takes its name, so that no step
// leaves a video that no entry describes (which would stop every later rescan). A copy that took
// its name is handed to `replaced`, whose undo removes it while it still holds the bytes copied; a
// file that another program put at the destination meanwhile fails the copy and is never ours.
Result<fs::path> import_one(std::span<const PlannedCopy> plan, size_t index, model::AssetsManifest& working,
    const ImportFolders& folders, ImportRecord& record, ReplacedFiles& replaced)
{
    const PlannedCopy& planned = plan[index];
    const fs::path& destination = planned.destination;
    const auto copy = TRY(copy_to_temporary(planned.source->canonical, folders.assets, destination));
    // The copy's bytes, whatever became of the picked file since it was planned.
    const std::string& sha256 = copy->sha256;
    TRY(record.copied(index, sha256));

    if (planned.recorded_by_import) {
        model::AssetManifestEntry entry = planned.entry;
        entry.sha256 = sha256;
        entry.byte_length = copy->size;
        std::erase_if(working.assets,
            [&](const model::AssetManifestEntry& e) { return e.path == planned.relative_path; });
        working.assets.push_back(std::move(entry));
        TRY(validate_assets_manifest(working));
        TRY(write_project_json_in(
            ProjectFileKind::AssetsManifest, folders.root, assets_manifest_file_name, working.to_json()));
    }

    // Every copy takes its name in the same folder, which the caller flushes once for all of them.
    if (const files::NameChange named = files::rename_at(folders.assets.fd(), copy->name(),
            folders.assets.fd(), destination.filename(), files::Replace::No, files::Flush::Skip);
        !named)
        return fail(io_error("copy selected asset into project", destination, os_error_text(named.error)));
    copy->keep();
    replaced.made(destination, sha256);
    return destination;
}

// Holds the assets manifest in `replaced` before the import's first change to it, and gives it as
// it stands then. A project without one gets the one a rescan materializes, so that there is one
// to hold; the undo removes it again.
Result<model::AssetsManifest> hold_manifest(const fs::path& root, const ImportFolders& folders,
    std::optional<model::AssetsManifest> stored, ReplacedFiles& replaced)
{
    const fs::path manifest_path = root / assets_manifest_file_name;
    if (!stored) {
        TRY(replaced.replaced(folders.root, assets_manifest_file_name, std::nullopt));
        TRY(list_assets_in(root, folders.root));
        stored = TRY(read_assets_manifest(root));
        if (!stored) return fail("assets.manifest.json could not be materialized.");
    }
    // Held under a second name (a link, or a copy where links are refused) before it changes:
    // putting it back is a rename, which needs no room on a disk that filled up.
    TRY(replaced.replaced(folders.root, assets_manifest_file_name,
        TRY(read_file(manifest_path, max_assets_manifest_file_bytes))));
    return std::move(*stored);
}

// Copies every planned source and leaves the manifest that lists them. Unless it gets to its end,
// `replaced`'s undo removes the copies and then puts the manifest back.
Result<std::vector<model::ProjectAsset>> copy_and_list(const fs::path& root,
    std::span<const PlannedCopy> plan, model::AssetsManifest& working, const model::AssetsManifest& held,
    const ImportFolders& folders, ImportRecord& record, ReplacedFiles& replaced)
{
    fs::path last_copied;
    for (size_t index = 0; index < plan.size(); ++index)
        last_copied = TRY(import_one(plan, index, working, folders, record, replaced));
    // Every copy took its name in the same folder: one flush of it keeps them all after a crash.
    TRY(files::flush_folder_of(folders.assets.fd(), last_copied));

    struct stat status { };
    if (working != held
        || ::fstatat(folders.root.fd(), std::string(assets_manifest_file_name).c_str(), &status, 0) != 0)
        TRY(write_project_json_in(
            ProjectFileKind::AssetsManifest, folders.root, assets_manifest_file_name, working.to_json()));
    return list_assets_in(root, folders.root);
}

} // namespace

Result<std::vector<model::ProjectAsset>> import_assets(ActiveRoot& state,
    std::span<const std::string> source_paths, const std::optional<json::Extra>& video_metadata)
{
    if (source_paths.empty() || source_paths.size() > max_assets_per_import)
        return fail("Choose between 1 and 32 assets at a time.");
    const fs::path root = TRY(active_root(state));

    std::vector<Source> sources;
    sources.reserve(source_paths.size());
    for (const auto& path : source_paths)
        sources.push_back(TRY(check_source(path)));

    // Held from the read of the manifests to the closing rescan, so that the manifest put back on
    // failure is not an older one than another change left.
    const auto lock = lock_project(root);
    // A change a killed process left half-way is settled first, so that its record never stands
    // beside this one's.
    TRY(finish_interrupted_changes(root));

    const ProjectSchemas schemas = TRY(read_project_schemas(root));
    const bool version2 = schemas.project == project_schema_v2;
    auto stored = TRY(read_assets_manifest(root));
    const model::AssetsManifest as_read = stored ? *stored : model::AssetsManifest {schemas.assets, {}};
    const auto plan = TRY(plan_import(root, sources, version2, video_metadata, as_read));

    // Every change below is made beneath the folders opened here, once checked; a missing "assets"
    // is made where the import makes it, below.
    ImportFolders folders;
    folders.root = TRY(open_project_root(root));
    struct stat assets_status { };
    const bool assets_there = ::fstatat(folders.root.fd(), std::string(assets_folder_name).c_str(),
                                  &assets_status, AT_SYMLINK_NOFOLLOW)
        == 0;
    if (assets_there)
        folders.assets = TRY(open_own_folder(folders.root, assets_folder_name, "create assets directory"));
    // The record's folder, made where it is missing as the record's first write made it.
    folders.data = TRY(open_or_make_own_folder(folders.root, ".kestrovan", "create directory"));

    // Before the first change: the record names the copies, and the manifest is held, so that a
    // kill anywhere leaves what the next open settles before its rescan (finish_interrupted_asset_import).
    ImportRecord record(folders.data, plan);
    TRY(record.write());
    ReplacedFiles replaced(folders.root, folders.data, asset_import_held, &record.change());
    const model::AssetsManifest held = TRY(hold_manifest(root, folders, std::move(stored), replaced));
    model::AssetsManifest working = held;
    // Each copy is handed to the undo as it takes its name, after the manifest, so that the undo
    // removes the copies first and puts the manifest back last, as the next open does by the
    // record; an undo stopped half-way leaves the record and the held manifest to that open.
    if (!assets_there) {
        auto made = open_or_make_own_folder(folders.root, assets_folder_name, "create assets directory");
        if (!made) return fail(replaced.undo(made.error()));
        folders.assets = std::move(*made);
    }

    auto listed = copy_and_list(root, plan, working, held, folders, record, replaced);
    if (!listed) {
        std::string failure = replaced.undo(listed.error());
        (void)list_assets_in(root, folders.root);
        return fail(std::move(failure));
    }
    if (auto kept = replaced.keep(); !kept) return fail(replaced.undo(kept.error()));
    record.forget();
    return listed;
}

Result<void> finish_interrupted_asset_import(const fs::path& root)
{
    const fs::path record_file = root / asset_import_record;
    struct stat status { };
    // Without its record an import's held manifest is all there is to go by: it goes back.
    if (::lstat(record_file.c_str(), &status) != 0)
        return settle_held_copies(root, asset_import_held, HeldCopies::TakeBack);
    // The held manifest goes last: while it is there, the record still has copies to remove.
    if (change_still_held(root, asset_import_held)) {
        auto copies = read_import_record(root);
        if (!copies)
            return fail(unreadable_record_text(copies.error(), record_file, "import of assets",
                "the files it copied stay in the assets folder, and the assets manifest goes back to what "
                "it was before it"));
        bool other_file_stays = false;
        for (const RecordedCopy& copy : *copies)
            other_file_stays |= TRY(remove_recorded_copy(root, copy));
        TRY(settle_held_copies(root, asset_import_held, HeldCopies::TakeBack));
        // The manifest back keeps its old time, which may not be older than the file that stays
        // (one clock tick apart): a rescan lists that file now rather than trust the time.
        if (other_file_stays) (void)list_assets_from_root(root);
    } else {
        // The import was on disk, or wholly undone, when it was cut short: only its record is left.
        TRY(settle_held_copies(root, asset_import_held, HeldCopies::Drop));
    }
    (void)files::remove_file(record_file);
    return {};
}

} // namespace project
