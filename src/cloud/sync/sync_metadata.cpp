/*
 * Reads, checks and stores the record that ties a project folder to a cloud workspace, and writes
 * the files of staging folders. A sync command gets its folder from project_root, loads the record
 * with read_sync_metadata and can hold it against the manifest with check_link_identity;
 * synced_metadata then builds the new record for write_sync_metadata. The record is replaced
 * atomically under the project lock, whereas staged files are truncated and filled in place, so a
 * failed write can leave a partial one.
 */
#include "cloud/sync/sync_metadata.h"

#include "platform/files.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/time.h"
#include "project/file_limits.h"
#include "project/project_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace cloud {

namespace fs = std::filesystem;

namespace {

using M = SyncMetadata;
// Binds each JSON key to its member for both reading and writing. As every key is required,
// renaming or adding one here makes sidecars already on disk fail to parse.
const auto sync_fields = json::record<M>("SyncMetadata", json::required("schema", &M::schema),
    json::required("workspaceId", &M::workspace_id), json::required("cloudProjectId", &M::cloud_project_id),
    json::required("lastSyncedRevisionId", &M::last_synced_revision_id),
    json::required("lastSyncedSnapshotHash", &M::last_synced_snapshot_hash),
    json::required("lastSyncedAt", &M::last_synced_at));

} // namespace

JSON_DEFINE_RECORD(SyncMetadata, sync_fields)

Result<fs::path> project_root(const CloudContext& state)
{
    auto root = state.project_root.lock();
    if (!root) return fail("Project state is unavailable.");
    // Each star peels one layer: the lock result, the guarded optional, then the path. This check
    // needs two, the copy below three.
    if (!**root) return fail(std::string(open_project_first_text));
    return ***root;
}

Result<std::optional<SyncMetadata>> read_sync_metadata(const fs::path& root)
{
    const fs::path path = root / sync_metadata_file;
    // Only a file that is not there means "not linked"; a folder, a link or an unreadable file is an
    // error. Reached below the root without a link, within the limit of records.
    const auto read
        = TRY(files::read_beneath_if_present(root, sync_metadata_file, project::max_record_file_bytes));
    if (!read) return std::nullopt;
    auto metadata = json::from_text<SyncMetadata>(read->bytes);
    if (!metadata) return fail(fmt::format("Could not parse {}: {}", path.string(), metadata.error()));
    return std::optional<SyncMetadata>(std::move(*metadata));
}

Result<void> write_sync_metadata(const fs::path& root, const SyncMetadata& metadata)
{
    std::string bytes = json::to_pretty(metadata.to_json());
    bytes += '\n';
    // Taken after the JSON is built, so the lock covers only the replacement, and held until the
    // write has returned.
    const auto lock = project::lock_project(root);
    return files::atomic_write(root / sync_metadata_file, bytes);
}

SyncMetadata synced_metadata(std::string workspace_id, std::string cloud_project_id, std::string revision_id,
    std::string snapshot_hash, timeutil::TimePoint now)
{
    return {std::string(sync_schema), std::move(workspace_id), std::move(cloud_project_id),
        std::move(revision_id), std::move(snapshot_hash), timeutil::format_rfc3339_offset(now)};
}

Result<std::string> check_link_identity(
    const model::ProjectManifest& manifest, const std::optional<SyncMetadata>& sidecar)
{
    if (!manifest.workspace_id) return fail(std::string(no_workspace_id_text));
    // A missing sidecar passes, which lets a first push link the folder.
    if (sidecar && (sidecar->schema != sync_schema || sidecar->workspace_id != *manifest.workspace_id))
        return fail(std::string(other_workspace_text));
    return *manifest.workspace_id;
}

Result<std::string> pretty_json_bytes(const model::ProjectManifest& manifest, std::string_view label)
{
    // Turns a serialiser exception into a Result, so callers handle one kind of failure.
    try {
        std::string bytes = json::to_pretty(manifest.to_json());
        bytes += '\n';
        return bytes;
    } catch (const std::exception& error) {
        return fail(fmt::format("Could not serialize {}: {}", label, error.what()));
    }
}

Result<void> write_pretty_json(const fs::path& file, const json::Value& value)
{
    std::string bytes = json::to_pretty(value);
    bytes += '\n';
    return write_staged_file(file, bytes);
}

Result<void> write_staged_file(const fs::path& file, std::string_view bytes)
{
    TRY(files::create_directories(file.parent_path(), "create"));
    TRY(files::refuse_nul_byte(file, "write"));
    // No flush per file here; flush_staged_files can force a whole staging folder to disk at once.
    const int fd = files::open_file(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, files::Flush::Skip)
                       .release();
    if (fd < 0) return fail(files::io_error("write", file, os_error_text(errno)));
    size_t written = 0;
    // A write may take fewer bytes than offered: if 6 of 10 are taken, the next call offers the
    // remaining 4 from offset 6.
    while (written < bytes.size()) {
        const ssize_t count = files::write_to(fd, bytes.data() + written, bytes.size() - written, file);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return fail(files::io_error("write", file, os_error_text(error)));
        }
        written += static_cast<size_t>(count);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return fail(files::io_error("write", file, os_error_text(errno)));
    return {};
}

} // namespace cloud
