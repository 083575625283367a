#include "cloud/library/library_download.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/library/assets_manifest_update.h"
#include "cloud/library/incoming_file.h"
#include "cloud/sync/asset_file_writer.h"
#include "cloud/sync/project_asset_upload.h"
#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/http/client.h"
#include "platform/ids.h"
#include "platform/json/record.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/active.h"
#include "project/asset_files.h"
#include "project/asset_refs.h"
#include "project/assets_manifest_validation.h"
#include "project/assets_store.h"
#include "project/change_guards.h"
#include "project/file_limits.h"
#include "project/held_import.h"
#include "project/leftovers.h"
#include "project/open_folders.h"
#include "project/project_paths.h"
#include "project/raster_dimensions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cloud {

namespace fs = std::filesystem;

namespace {

const auto list_fields = json::record<CloudLibraryAssetListResponse>(
    "CloudLibraryAssetListResponse", json::required("assets", &CloudLibraryAssetListResponse::assets));

// The asset's keys stand beside "downloadUrl" at the top level of the reply.
const auto download_fields = json::record<CloudLibraryAssetDownload>(
    "CloudLibraryAssetDownload", json::required("downloadUrl", &CloudLibraryAssetDownload::download_url))
                                 .flatten_others(&CloudLibraryAssetDownload::asset);

constexpr uint64_t max_download_attempts = 3;
constexpr std::string_view identity_invalid_text = "My Library asset identity is invalid.";

bool valid_identity(std::string_view sha256)
{
    return sha256.size() == 64
        && std::all_of(sha256.begin(), sha256.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A declared length must be the record's; without one the body's own count decides.
bool declared_length_differs(const http::PendingResponse& response, uint64_t expected)
{
    const auto header = response.header("Content-Length");
    if (!header) return false;
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), length);
    return error != std::errc() || end != header->data() + header->size() || length != expected;
}

// The media type before the first ";", white space trimmed, must be the record's exactly. A header
// with bytes other than visible ASCII, space and tab is not compared.
bool media_type_differs(const http::PendingResponse& response, std::string_view expected)
{
    const auto header = response.header("Content-Type");
    if (!header) return false;
    for (const unsigned char c : *header)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    std::string_view type = header->substr(0, header->find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    return type != expected;
}

// A received asset: its bytes checked and on disk in an incoming file that is still held, so that
// a project opened elsewhere meanwhile leaves it alone, waiting in the folder it was received in
// until it is placed. Removed, and only then let go, unless placed.
class ReceivedFile {
public:
    ReceivedFile(int folder, fs::path incoming, files::FileDescriptor held)
        : m_folder(folder)
        , m_incoming(std::move(incoming))
        , m_held(std::move(held))
    {
    }
    ReceivedFile(ReceivedFile&& other) noexcept
        : m_folder(other.m_folder)
        , m_incoming(std::move(other.m_incoming))
        , m_held(std::move(other.m_held))
        , m_placed(std::exchange(other.m_placed, true))
    {
    }
    ReceivedFile& operator=(ReceivedFile&&) = delete;
    ~ReceivedFile()
    {
        if (!m_placed) (void)files::remove_file_at(m_folder, m_incoming.filename());
    }

    int held() const { return m_held.get(); }

    // The width and height that the listing reads from the file's head for a file of `extension`,
    // read in the folder it was received in; none when the head holds none or cannot be read.
    std::optional<model::AssetDimensions> dimensions(std::string_view extension) const
    {
        const auto format = project::raster_format_for_extension(extension);
        if (!format) return std::nullopt;
        const files::FileDescriptor file = files::open_in_folder(m_folder, m_incoming.filename());
        if (!file) return std::nullopt;
        std::vector<std::uint8_t> head(project::raster_head_limit);
        size_t filled = 0;
        while (filled < head.size()) {
            const ssize_t count = ::read(file.get(), head.data() + filled, head.size() - filled);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return std::nullopt;
            if (count == 0) break;
            filled += static_cast<size_t>(count);
        }
        return project::raster_dimensions_from_head(std::span(head.data(), filled), *format);
    }

    // Gives the file `destination`'s name in the folder open as `to`, which need not be the folder
    // it was received in (a project folder swapped meanwhile leaves that one behind), and makes
    // the name last. An existing file is never replaced. When the name cannot be made to last it
    // goes again, so that a failure leaves nothing of the download behind.
    Result<void> place(int to, const fs::path& destination)
    {
        const std::string name = destination.filename().native();
        const files::NameChange moved
            = files::rename_at(m_folder, m_incoming.filename(), to, name, files::Replace::No);
        if (moved.made) m_placed = true;
        if (moved) return {};
        if (!moved.made) return fail(files::io_error("install", destination, os_error_text(moved.error)));
        (void)files::remove_file_at(to, name);
        return fail(files::io_error("flush directory of", destination, os_error_text(moved.error)));
    }

private:
    int m_folder;
    fs::path m_incoming;
    files::FileDescriptor m_held;
    bool m_placed = false;
};

// One transfer into one folder, held open so that every file operation happens in the folder the
// caller checked, whatever is renamed or linked on the way to it meanwhile. `room` is what the
// project's other assets leave of its 2 GB total: no byte past it is written.
struct Transfer {
    const CloudLibraryAssetDownload& record;
    http::Client& client;
    int folder;
    fs::path destination;
    fs::path incoming;
    uint64_t room;
};

// A received file, or a failure to repeat (kept in `last_failure`), or a failure to stop at.
using DownloadAttempt = std::optional<ReceivedFile>;

// The stream stage, which leaves no incoming file when it fails. A body that passes the project's
// room stops at its first byte past it, for good; any other failure here is repeated by the caller.
Result<DownloadAttempt> receive_body(
    const Transfer& transfer, http::PendingResponse& response, std::string& last_failure)
{
    const auto& asset = transfer.record.asset;
    // Held while it is written and until it is placed: opening the project elsewhere meanwhile
    // leaves it alone, and removes it once a kill has left it behind.
    files::FileDescriptor file = TRY(create_held_incoming(transfer.folder, transfer.incoming));
    // Kept past the writer, which closes its own: the hold lasts until the file is placed, and the
    // bytes are forced to disk through it before the file takes its name.
    files::FileDescriptor held(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!held) {
        (void)files::remove_file_at(transfer.folder, transfer.incoming.filename());
        return fail(files::io_error("create", transfer.incoming, os_error_text(errno)));
    }
    ReceivedFile received(transfer.folder, transfer.incoming, std::move(held));
    AssetFileWriter writer;
    writer.begin(std::move(file), transfer.incoming);

    uint64_t count = 0;
    bool past_room = false;
    std::optional<std::string> stopped; // the chunk step's own failure, as opposed to the body's
    auto read = response.read_into([&](std::string_view chunk) -> Result<void> {
        auto step = [&]() -> Result<void> {
            if (chunk.size() > transfer.room - count) {
                past_room = true;
                return fail(std::string(project::assets_total_limit_text));
            }
            if (__builtin_add_overflow(count, chunk.size(), &count))
                return fail("Downloaded asset size overflowed.");
            if (count > asset.size_bytes) return fail("My Library asset exceeded its declared size.");
            return writer.append(chunk);
        }();
        if (!step) stopped = step.error();
        return step;
    });
    if (past_room) return fail(std::string(project::assets_total_limit_text));
    auto checked = [&]() -> Result<void> {
        if (!read) return fail(stopped ? *stopped : "My Library download stopped: " + read.error());
        const std::string digest = TRY(writer.finish());
        if (count != asset.size_bytes || digest != asset.sha256)
            return fail("My Library asset failed its SHA-256 check.");
        return files::flush_file_for(received.held(), transfer.destination);
    }();
    if (!checked) {
        last_failure = std::move(checked).error();
        return std::nullopt;
    }
    return DownloadAttempt(std::move(received));
}

Result<DownloadAttempt> download_once(const Transfer& transfer, std::string& last_failure)
{
    const auto& asset = transfer.record.asset;
    http::Request request;
    request.url = transfer.record.download_url;
    // Storage gets nothing of ours: no authorisation, no "Accept".
    request.without_headers = {"Accept"};
    auto response = transfer.client.open(std::move(request));
    if (!response) {
        last_failure = fmt::format("Could not download {}: {}", asset.name, response.error());
        return std::nullopt;
    }
    const long status = response->status();
    if (!http::is_success(status)) {
        last_failure = fmt::format(
            "Cloud rejected the My Library download with status {}.", http::status_text(status));
        if (http::is_retryable_status(status)) return std::nullopt;
        return fail(last_failure);
    }
    if (declared_length_exceeds(*response, transfer.room))
        return fail(std::string(project::assets_total_limit_text));
    if (declared_length_differs(*response, asset.size_bytes))
        return fail("My Library asset has an unexpected byte length.");
    if (media_type_differs(*response, asset.mime_type))
        return fail("My Library asset has an unexpected MIME type.");
    return receive_body(transfer, *response, last_failure);
}

// The folder `path` opened for the renames into it, without following a link at its last name.
Result<files::FileDescriptor> open_folder(const fs::path& path, const fs::path& file)
{
    files::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return fail(files::io_error("create", file, os_error_text(errno)));
    return folder;
}

Result<void> check_library_asset_size(const model::ProjectAsset& asset)
{
    if (asset.size_bytes < 1 || asset.size_bytes > max_library_asset_bytes)
        return fail("My Library asset exceeds the local 512 MB asset limit.");
    return {};
}

// The checks, then up to three attempts, each streamed into the folder open as `folder` under the
// same incoming name: "photo.png" is received as "photo.{id}.incoming" beside it. No more than
// `room` bytes are written.
Result<ReceivedFile> receive_library_asset(const CloudLibraryAssetDownload& record, int folder,
    const fs::path& destination, const CloudEndpoints& endpoints, uint64_t room)
{
    const auto& asset = record.asset;
    TRY(check_library_asset_size(asset));
    TRY(check_handed_over_url(record.download_url, endpoints));
    const auto held = crypto::url_secrets(record.download_url);
    auto client
        = http::Client::create({.timeout = storage_request_limit, .connect_timeout = storage_connect_limit});
    if (!client) return fail("My Library download client could not start: " + client.error());

    const fs::path incoming = destination.parent_path() / incoming_name(destination);
    const Transfer transfer {record, *client, folder, destination, incoming, room};
    std::string last_failure;
    for (uint64_t attempt = 0; attempt < max_download_attempts; ++attempt) {
        if (auto received = TRY(download_once(transfer, last_failure))) return std::move(*received);
        if (attempt + 1 < max_download_attempts)
            std::this_thread::sleep_for(transfer_retry_delay(asset.sha256, attempt));
    }
    return fail(last_failure);
}

// The file a downloaded asset lands in, and its project-relative path.
struct LibraryDestination {
    fs::path file;
    std::string relative;
};

bool is_utf8(std::string_view text)
{
    return text::to_valid_utf8(text) == text;
}

// A free sanitized name in "assets"; when its handle is already taken by an entry of the project's
// manifest, the stem gets eight hexadecimal digits of a fresh id instead.
Result<LibraryDestination> library_destination(
    const fs::path& root, std::string_view name, const std::vector<model::AssetManifestEntry>& entries)
{
    const std::string sanitized = TRY(project::sanitize_asset_name(name));
    const fs::path assets_folder = root / project::assets_folder_name;
    fs::path destination = project::unique_asset_destination(assets_folder, sanitized);
    std::string chosen = destination.filename().native();
    if (chosen.empty() || !is_utf8(chosen)) chosen = "asset.png";
    const std::string handle = project::asset_handle_from_path("assets/" + chosen);
    const bool taken = std::any_of(entries.begin(), entries.end(),
        [&](const model::AssetManifestEntry& entry) { return entry.handle == handle; });
    if (taken) {
        const fs::path parts(sanitized);
        std::string stem = parts.stem().native();
        std::string extension = parts.extension().native();
        if (stem.empty()) stem = "asset";
        extension = extension.size() > 1 ? extension.substr(1) : std::string("png");
        destination
            = assets_folder / fmt::format("{}-{}.{}", stem, ids::uuid_v4_simple().substr(0, 8), extension);
    }
    const std::string file_name = destination.filename().native();
    if (!is_utf8(file_name)) return fail("Downloaded My Library asset name is not valid UTF-8.");
    std::string relative = "assets/" + file_name;
    const fs::path folder = TRY(contained_assets_folder(root, relative));
    return LibraryDestination {folder / file_name, std::move(relative)};
}

model::AssetManifestEntry library_entry(const model::ProjectAsset& asset, const std::string& relative)
{
    model::AssetManifestEntry entry;
    entry.id = "asset-" + ids::uuid_v4();
    entry.handle = project::asset_handle_from_path(relative);
    entry.path = relative;
    entry.sha256 = asset.sha256;
    entry.mime_type = asset.mime_type;
    entry.byte_length = asset.size_bytes;
    entry.kind = asset.kind;
    entry.role = asset.role.value_or("master");
    entry.dimensions = asset.dimensions;
    entry.video = asset.video;
    return entry;
}

// Where a download goes, and what the project's other assets leave of the 2 GB total for it.
struct RecordedDownload {
    LibraryDestination destination;
    uint64_t room = 0;
};

// Records `asset` in `manifest` under a free name in "assets", in place of an entry left at that
// path by a file since removed, and checks the result as the open checks a manifest: this is the
// manifest the install writes, so a download the project cannot take is refused before its first
// change.
Result<RecordedDownload> record_download(
    const fs::path& root, model::AssetsManifest& manifest, const model::ProjectAsset& asset)
{
    auto destination = TRY(library_destination(root, asset.name, manifest.assets));
    std::erase_if(manifest.assets,
        [&](const model::AssetManifestEntry& entry) { return entry.path == destination.relative; });
    const uint64_t room = project::assets_room(manifest.assets);
    manifest.assets.push_back(library_entry(asset, destination.relative));
    sort_entries_by_handle(manifest);
    TRY(project::validate_assets_manifest(manifest));
    return RecordedDownload {std::move(destination), room};
}

// The room the project at `root`, as it is now, leaves for `asset`; refused with the open's own
// sentence when the manifest with its entry would not open.
Result<uint64_t> room_for_download(const fs::path& root, const model::ProjectAsset& asset)
{
    auto update = TRY(AssetsManifestUpdate::begin(root));
    return TRY(record_download(root, update.manifest(), asset)).room;
}

// Whether the manifest file at `path`, as it is now, has an entry at `relative`.
bool manifest_lists(const fs::path& path, std::string_view relative)
{
    const auto bytes = files::read_file(path, project::max_assets_manifest_file_bytes);
    if (!bytes) return false;
    const auto manifest = json::from_text<model::AssetsManifest>(*bytes);
    return manifest
        && std::any_of(manifest->assets.begin(), manifest->assets.end(),
            [&](const model::AssetManifestEntry& entry) { return entry.path == relative; });
}

// The record of an install (project/held_import.h), in a held folder "library-download.{id}.incoming"
// in the project's ".kestrovan", on disk before the file takes its name: it names the file, by its
// path and bytes, and the manifest the install writes, so that an open after a kill anywhere in the
// install or in its undo keeps both when that manifest is on disk, and otherwise takes the file back
// out, and nothing else (project/leftovers.h). It is marked installed before the reply, so that an
// open keeps the download whatever changed the manifest since. It goes, record last, once the disk
// matches the reply; it stays for the next open while the file could not be taken back, or could
// not go.
// The folders an install makes its changes beneath, opened once after its checks: the project
// folder (its manifest), its "assets" (the file) and its ".kestrovan" (the held folder).
struct InstallFolders {
    files::Folder root;
    files::Folder assets;
    files::Folder data;
};

Result<InstallFolders> open_install_folders(const fs::path& root)
{
    // The held folder goes into ".kestrovan": one that became a link since the open would have the
    // record written, and later removed, wherever it leads.
    TRY(project::check_own_project_folders(root));
    InstallFolders folders;
    folders.root = TRY(project::open_project_root(root));
    folders.assets = TRY(project::open_own_folder(folders.root, project::assets_folder_name, "create"));
    folders.data
        = TRY(project::open_own_folder(folders.root, project::library_download_held_parent, "create"));
    return folders;
}

class InstallRecord {
public:
    static Result<std::unique_ptr<InstallRecord>> write(const fs::path& root, const InstallFolders& folders,
        const LibraryDestination& destination, std::string_view sha256, std::string_view manifest_bytes)
    {
        auto record = std::unique_ptr<InstallRecord>(new InstallRecord(root, folders));
        record->m_record.manifest_sha256 = crypto::sha256_hex(manifest_bytes);
        // The file goes back under a name no listing takes for an asset, then with the folder.
        record->m_record.files.push_back(
            {destination.relative, incoming_name(destination.file.filename()).string(), std::string(),
                std::string(sha256), project::fresh_aside_name(), std::nullopt});
        record->m_held = TRY(HeldIncomingFolder::create(folders.data, incoming_name("library-download")));
        TRY(project::start_held_import_record(record->m_held->folder(), record->m_record));
        return record;
    }
    InstallRecord(const InstallRecord&) = delete;
    InstallRecord& operator=(const InstallRecord&) = delete;
    ~InstallRecord()
    {
        if (m_held && (m_left || !project::empty_held_import(m_held->folder()))) m_held->keep();
    }

    // Names the manifest now on disk as the one the install wrote, when it is another (a listing
    // rewrote it). Best effort: an open finds a download whose file and entry both landed whole
    // even under the record's first manifest.
    void holds_manifest_on_disk()
    {
        const auto bytes = files::read_file(
            m_root / project::assets_manifest_file_name, project::max_assets_manifest_file_bytes);
        if (!bytes) return;
        const std::string sha256 = crypto::sha256_hex(*bytes);
        if (sha256 == m_record.manifest_sha256) return;
        m_record.manifest_sha256 = sha256;
        (void)project::write_held_import_record(m_held->folder(), m_record);
    }

    Result<void> mark_installed() { return project::mark_held_import_installed(m_held->folder()); }

    // Takes the file back out of the project, unless another file stands at its path by now: empty
    // when it is out, or was never in; otherwise what stays, with the record, for the next open.
    std::vector<project::NotPutBack> take_file_back()
    {
        auto left = project::put_back_held_import(m_folders.assets, m_held->folder(), m_record);
        m_left = !left.empty();
        return left;
    }

private:
    InstallRecord(const fs::path& root, const InstallFolders& folders)
        : m_root(root)
        , m_folders(folders)
    {
    }

    fs::path m_root;
    const InstallFolders& m_folders;
    std::unique_ptr<HeldIncomingFolder> m_held;
    project::HeldImportRecord m_record;
    bool m_left = false;
};

// Whether the install got as far as its manifest write, which its undo then writes back first.
enum class ManifestWrite { NotTried, Tried };

// Takes a placed download back out after a step of its install failed, still under the lock, so
// that no listing sees the file without its entry. A write whose folder flush failed has put the
// new manifest in place already: the bytes re-read under the lock go back first, and the file goes
// once the manifest no longer lists it. Should it still list the file, both stay, and the reply
// says so. Whatever a kill cuts short here, the record settles at the next open.
Result<std::vector<model::ProjectAsset>> take_back(const fs::path& root, const InstallFolders& folders,
    const AssetsManifestUpdate& update, ManifestWrite manifest, InstallRecord& record,
    const LibraryDestination& destination, std::string error)
{
    if (manifest == ManifestWrite::Tried) {
        (void)update.restore_in(folders.root);
        if (manifest_lists(update.path(), destination.relative))
            return fail(fmt::format(
                "{}; the downloaded asset stays in the project as {}.", error, destination.relative));
    }
    if (const auto left = record.take_file_back(); !left.empty())
        return fail(fmt::format("{} Could not put back {}: {}; it holds the downloaded asset until the "
                                "project is opened again.",
            error, destination.file.string(), left.front().error));
    // The listing sees the folder as it is again.
    (void)project::list_assets_in(root, folders.root);
    return fail(std::move(error));
}

// Places the received file and records it, under the project lock taken on the folder now at
// `root`: when a pull or a managed install swapped another folder into the project's place while
// the bytes arrived, the file goes into that one, under a name free there, beside its manifest as
// it is now. The listing of the project is the reply.
Result<std::vector<model::ProjectAsset>> install_download(
    const fs::path& root, ReceivedFile& received, const model::ProjectAsset& asset)
{
    auto update = TRY(AssetsManifestUpdate::begin(root));
    // Another change may have taken room while the bytes arrived: checked again before the file
    // takes its name.
    const auto destination = TRY(record_download(root, update.manifest(), asset)).destination;
    // The entry takes the size that the listing reads from the file, as the listing would write
    // it, so that the manifest the record names is the one that lands.
    const std::string extension = destination.file.extension().native();
    if (const auto own = received.dimensions(extension.empty() ? extension : extension.substr(1)))
        for (auto& entry : update.manifest().assets)
            if (entry.path == destination.relative) entry.dimensions = own;
    const std::string manifest_bytes = TRY(update.checked_bytes());
    // Every change below, and its undo, is made beneath the folders opened here, once checked.
    const InstallFolders folders = TRY(open_install_folders(root));
    const auto record = TRY(InstallRecord::write(root, folders, destination, asset.sha256, manifest_bytes));

    ManifestWrite manifest = ManifestWrite::NotTried;
    auto installed = [&]() -> Result<std::vector<model::ProjectAsset>> {
        TRY(received.place(folders.assets.fd(), destination.file));
        manifest = ManifestWrite::Tried;
        TRY(update.write_in(folders.root));
        auto listed = TRY(project::list_assets_in(root, folders.root));
        // Should the listing have rewritten the manifest still, the record names the one on disk.
        record->holds_manifest_on_disk();
        // The reply says done from here on: an open keeps the download whatever changes the
        // manifest after it.
        TRY(record->mark_installed());
        return listed;
    }();
    if (!installed)
        return take_back(root, folders, update, manifest, *record, destination, std::move(installed).error());
    return installed;
}

} // namespace

JSON_DEFINE_READ(CloudLibraryAssetListResponse, list_fields)
JSON_DEFINE_READ(CloudLibraryAssetDownload, download_fields)

Result<std::vector<model::ProjectAsset>> cloud_list_library_assets(
    const CloudContext& state, const CloudEndpoints& endpoints)
{
    const auto session = TRY(current_session(state, endpoints));
    auto reply = TRY(
        send_json<CloudLibraryAssetListResponse>({"GET", endpoints.api_base + "/desktop/v1/assets/library",
            std::nullopt, session.access_token.duplicate(), listing_reply_limit}));
    return std::move(reply.assets);
}

Result<std::vector<model::ProjectAsset>> cloud_download_library_asset(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view sha256)
{
    if (!valid_identity(sha256)) return fail(std::string(identity_invalid_text));
    const auto root = TRY(project::active_root(state.project_root));
    auto assets = TRY(project::list_assets_from_root(root));
    const bool held = std::any_of(assets.begin(), assets.end(),
        [&](const model::ProjectAsset& asset) { return asset.sha256 == sha256; });
    if (held) return assets;

    const auto session = TRY(current_session(state, endpoints));
    const std::string requested = text::to_lower_ascii(sha256);
    const auto record = TRY(send_json<CloudLibraryAssetDownload>(
        {"POST", endpoints.api_base + "/desktop/v1/assets/library/download",
            json::Object {{"sha256", requested}}, session.access_token.duplicate(), small_reply_limit}));
    if (record.asset.sha256 != requested) return fail("Cloud returned the wrong My Library asset.");

    TRY(check_library_asset_size(record.asset));
    // A manifest that cannot be read, or that would not open with the asset's entry (512 assets
    // already, or its size past the 2 GB total), fails before anything reaches the disk; the copy
    // that counts is read again under the lock once the bytes are there.
    const uint64_t room = TRY(room_for_download(root, record.asset));

    // The folder the bytes arrive in is made, when missing, and opened beneath the project folder
    // as it is now: no link followed, whatever the path holds later.
    const files::Folder root_folder = TRY(project::open_project_root(root));
    const fs::path assets_folder = root / project::assets_folder_name;
    struct stat assets_status { };
    if (::fstatat(root_folder.fd(), assets_folder.filename().c_str(), &assets_status, 0) != 0) {
        if (errno != ENOENT) return fail(files::io_error("create", assets_folder, os_error_text(errno)));
        const files::NameChange made = files::make_folder_at(root_folder.fd(), assets_folder.filename());
        if (!made && made.error != EEXIST)
            return fail(files::io_error("create", assets_folder, os_error_text(made.error)));
    }
    // The bytes arrive in the project's "assets" as it is now; where the file finally goes is
    // chosen under the lock, once they are all there.
    const auto destination = TRY(library_destination(root, record.asset.name, {}));
    const files::Folder folder
        = TRY(project::open_own_folder(root_folder, project::assets_folder_name, "create"));
    auto received = TRY(receive_library_asset(record, folder.fd(), destination.file, endpoints, room));
    return install_download(root, received, record.asset);
}

Result<void> download_library_asset_file(
    const CloudLibraryAssetDownload& record, const fs::path& destination, const CloudEndpoints& endpoints)
{
    const files::FileDescriptor folder = TRY(open_folder(destination.parent_path(), destination));
    // Not a project's asset: only the 512 MB limit of one asset applies.
    auto received = TRY(receive_library_asset(
        record, folder.get(), destination, endpoints, std::numeric_limits<uint64_t>::max()));
    return received.place(folder.get(), destination);
}

} // namespace cloud
