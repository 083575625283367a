#include "project/asset_import.h"

#include "platform/file_descriptor.h"
#include "platform/file_guard.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/asset_files.h"
#include "project/asset_refs.h"
#include "project/asset_store_support.h"
#include "project/assets_manifest_validation.h"
#include "project/assets_store.h"
#include "project/files.h"
#include "project/manifest_validation.h"
#include "project/project_lock.h"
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

// Creates a fresh temporary file in `folder`, exclusively and never through a link.
Result<std::pair<files::FileDescriptor, fs::path>> create_temporary_copy(
    const fs::path& folder, const fs::path& destination)
{
    for (int attempt = 0; attempt < 65536; ++attempt) {
        fs::path candidate = folder / temporary_file_name();
        // Its name is flushed with the asset's, once every copy is named.
        files::FileDescriptor fd(files::open_file(
            candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666, files::Flush::Skip));
        if (fd) return std::pair {std::move(fd), std::move(candidate)};
        if (errno != EEXIST && errno != EINTR)
            return fail(io_error("copy selected asset into project", destination, os_error_now()));
    }
    return fail(io_error("copy selected asset into project", destination, os_error_text(EEXIST)));
}

// Copies `source` to a temporary name in the destination's folder and forces it to disk. A kill
// at any moment leaves at most the temporary file (which opening removes), never a part of the
// asset under its own name for the next rescan to record. The copy goes again unless it is kept
// once renamed into place.
Result<std::unique_ptr<files::FileGuard>> copy_to_temporary(
    const fs::path& source, const fs::path& destination)
{
    const auto failure = [&](int error) {
        return fail(io_error("copy selected asset into project", destination, os_error_text(error)));
    };
    files::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return failure(errno);
    auto [out, path] = TRY(create_temporary_copy(destination.parent_path(), destination));
    auto copy = std::make_unique<files::FileGuard>(std::move(path));

    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(in.get(), buffer, sizeof buffer);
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
    }
    if (const int error = files::flush_file(out.get(), destination)) return failure(error);
    // A failed close can be the first report of a failed write on network file systems.
    if (::close(out.release()) != 0) return failure(errno);
    return copy;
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

// The assets manifest as this call read it and as it goes on disk, and the files the call copied.
// Unless the call gets to its end, a manifest this call wrote is written back as it was read, and
// only then do the copies go: a kill between the two leaves files that no entry lists, which the
// project opens with, never entries whose files are gone. Where the manifest cannot go back (a
// full disk), the copies it lists stay. Other failures are ignored: the call already reports why it
// gave up.
class ManifestWrites {
public:
    ManifestWrites(fs::path path, const model::AssetsManifest& as_read, files::FileGuards& copies)
        : m_path(std::move(path))
        , m_as_read(as_read)
        , m_copies(copies)
    {
    }
    ManifestWrites(const ManifestWrites&) = delete;
    ManifestWrites& operator=(const ManifestWrites&) = delete;
    ~ManifestWrites()
    {
        if (!m_kept) undo();
    }

    Result<void> write(const model::AssetsManifest& manifest)
    {
        m_written = true;
        return atomic_json(m_path, manifest.to_json());
    }
    void undo()
    {
        m_kept = true;
        if (m_written && !atomic_json(m_path, m_as_read.to_json())) {
            m_copies.keep();
            return;
        }
        m_copies.remove();
    }
    void keep() { m_kept = true; }

private:
    fs::path m_path;
    const model::AssetsManifest& m_as_read;
    files::FileGuards& m_copies;
    bool m_written = false;
    bool m_kept = false;
};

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

// Copies one planned source and, for a video of a version-2 project, records it in `working`. The
// copy is made whole under a temporary name first. A video's entry is written to the manifest
// before its file takes its name, so that a kill never leaves a video that no entry describes
// (which would stop every later rescan); an entry whose file never arrived is dropped by the
// rescan after opening removed the temporary file. On failure the destination is gone again;
// earlier copies are the caller's to remove.
Result<fs::path> import_one(
    const PlannedCopy& planned, model::AssetsManifest& working, ManifestWrites& manifest)
{
    const fs::path& destination = planned.destination;
    const auto copy = TRY(copy_to_temporary(planned.source->canonical, destination));
    const fs::path& temporary = copy->path();

    if (planned.recorded_by_import) {
        // The entry describes the copy, whatever became of the picked file since it was planned.
        model::AssetManifestEntry entry = planned.entry;
        entry.sha256 = TRY(hash_file(temporary));
        struct stat status { };
        if (::stat(temporary.c_str(), &status) != 0)
            return fail(io_error("read asset metadata", destination, os_error_now()));
        entry.byte_length = static_cast<uint64_t>(status.st_size);
        std::erase_if(working.assets,
            [&](const model::AssetManifestEntry& e) { return e.path == planned.relative_path; });
        working.assets.push_back(std::move(entry));
        TRY(validate_assets_manifest(working));
        TRY(manifest.write(working));
    }

    // Every copy takes its name in the same folder, which the caller flushes once for all of them.
    if (const files::NameChange named
        = files::rename(temporary, destination, files::Replace::No, files::Flush::Skip);
        !named)
        return fail(io_error("copy selected asset into project", destination, os_error_text(named.error)));
    copy->keep();
    return destination;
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

    // Held from the read of the manifests to the closing rescan, so that the manifest written back
    // on failure is not an older one than another change left.
    const auto lock = lock_project(root);

    const ProjectSchemas schemas = TRY(read_project_schemas(root));
    const bool version2 = schemas.project == project_schema_v2;
    auto stored = TRY(read_assets_manifest(root));
    const model::AssetsManifest as_read
        = stored ? std::move(*stored) : model::AssetsManifest {schemas.assets, {}};
    model::AssetsManifest working = as_read;
    const auto plan = TRY(plan_import(root, sources, version2, video_metadata, as_read));
    TRY(create_directories(root / assets_folder_name, "create assets directory"));

    const fs::path manifest_path = root / assets_manifest_file_name;
    // The files copied so far go again when the import does not finish, whatever way the call
    // leaves, after the manifest is back (ManifestWrites).
    files::FileGuards copied;
    ManifestWrites manifest(manifest_path, as_read, copied);
    fs::path last_copied;
    for (const PlannedCopy& planned : plan) {
        last_copied = TRY(import_one(planned, working, manifest));
        copied.add(last_copied);
    }
    // Every copy took its name in the same folder: one flush of it keeps them all after a crash.
    TRY(files::flush_folder_of(last_copied));

    struct stat status { };
    if (working != as_read || ::stat(manifest_path.c_str(), &status) != 0) {
        if (auto written = manifest.write(working); !written) {
            manifest.undo();
            return fail(written.error());
        }
    }

    auto listed = list_assets_from_root(root);
    if (!listed) {
        manifest.undo();
        (void)list_assets_from_root(root);
        return listed;
    }
    copied.keep();
    manifest.keep();
    return listed;
}

} // namespace project
