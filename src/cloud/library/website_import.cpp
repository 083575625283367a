#include "cloud/library/website_import.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/library/assets_manifest_update.h"
#include "cloud/library/incoming_file.h"
#include "cloud/sync/asset_file_writer.h"
#include "cloud/sync/cloud_candidate.h"
#include "model/assets_manifest.h"
#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/http/client.h"
#include "platform/ids.h"
#include "platform/json/record.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "platform/web_url.h"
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
#include "project/raster_dimensions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace cloud {

namespace {

const auto profile_download_fields = json::record<WebsiteProfileAssetDownload>("WebsiteProfileAssetDownload",
    json::required("assetRef", &WebsiteProfileAssetDownload::asset_ref),
    json::required("path", &WebsiteProfileAssetDownload::path),
    json::required("serveUrl", &WebsiteProfileAssetDownload::serve_url),
    json::required("mimeType", &WebsiteProfileAssetDownload::mime_type),
    json::required("width", &WebsiteProfileAssetDownload::width),
    json::required("height", &WebsiteProfileAssetDownload::height))
                                         .array_form();

constexpr size_t min_handle_bytes = 8;
constexpr size_t max_handle_bytes = 127;

bool is_handle_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

bool valid_handle(std::string_view handle)
{
    if (handle.size() < min_handle_bytes || handle.size() > max_handle_bytes) return false;
    if (!handle.starts_with(project::asset_handle_prefix)) return false;
    const std::string_view rest = handle.substr(project::asset_handle_prefix.size());
    return std::all_of(rest.begin(), rest.end(), is_handle_character);
}

bool has_control_byte(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
    });
}

Result<void> check_download(const WebsiteProfileAssetDownload& download)
{
    if (!valid_handle(download.asset_ref)) return fail("Website asset returned an invalid portable handle.");
    if (text::trim(download.serve_url).empty())
        return fail(fmt::format("Website asset {} is unavailable for download.", download.asset_ref));
    // The media type goes out as the request's Accept header, where a line break would start a
    // header of the cloud's choosing.
    if (!download.mime_type.starts_with("image/") || has_control_byte(download.mime_type)
        || download.width == 0 || download.height == 0)
        return fail(fmt::format("Website asset {} has invalid image metadata.", download.asset_ref));
    return {};
}

std::string size_text(const WebsiteProfileAssetDownload& download)
{
    return fmt::format("Website asset {} must contain between 1 byte and 25MB.", download.asset_ref);
}

// When the whole import must have ended, and the text it ends with once it has passed.
class ImportDeadline {
public:
    explicit ImportDeadline(std::chrono::steady_clock::time_point started)
        : m_limit(website_import_time_limit_now())
        , m_end(started + m_limit)
    {
    }
    bool passed() const { return std::chrono::steady_clock::now() >= m_end; }
    // Whether a request limited to `given`, when that was all the import had left (less than
    // `most`), ended because the import's time ran out. The HTTP client measures its limit on its
    // own clock from its own start, which can end the request a few milliseconds before this clock
    // passes the end: a request that fails that close to the end was cut by the import's limit.
    bool ended(std::chrono::milliseconds given, std::chrono::milliseconds most) const
    {
        constexpr auto clock_slack = std::chrono::milliseconds(100);
        return passed() || (given < most && std::chrono::steady_clock::now() + clock_slack >= m_end);
    }
    // What is left of the limit, at most `most`, in whole milliseconds rounded up: a request limited
    // to it ends no earlier than the import's limit.
    std::chrono::milliseconds left(std::chrono::milliseconds most) const
    {
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(1), most);
    }
    std::string text() const
    {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(m_limit);
        if (minutes.count() > 0 && minutes == m_limit)
            return fmt::format("Website import did not finish within {} minute{}; no image was imported.",
                minutes.count(), minutes.count() == 1 ? "" : "s");
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(m_limit).count();
        return fmt::format("Website import did not finish within {} second{}; no image was imported.",
            seconds, seconds == 1 ? "" : "s");
    }

private:
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_end;
};

// An image received and checked, waiting closed in its file of the import's incoming folder for
// the install to rename it into place: a file per image, but no descriptor.
struct DownloadedAsset {
    WebsiteProfileAssetDownload record;
    fs::path incoming;
    uint64_t byte_length = 0;
    std::string sha256;
    std::optional<model::AssetDimensions> own_dimensions; // what its head says, when it says
};

// Where the images arrive: a folder "website-import.{id}.incoming" at the top of the project's
// "assets", held while the import runs, so that a project opened meanwhile leaves it and the
// images in it alone. It carries the import's record from the start (project/held_import.h), so
// that a project opened after a kill settles it by that record and then removes it
// (project/leftovers.h). It goes, its record last, with what is left in it when the import ends:
// images that were not installed, and the files that installed images replaced, whose manifest
// entries are on disk by then; it stays, held no more, while it holds an original that could not
// be put back, for the next open to put back. "assets" is made for the import when missing and
// removed again, while empty, unless an install kept what is in it.
// Every change of the import, and of its undo, is made beneath the project folder, its "assets"
// and the held folder as they were opened and checked once, so that a folder swapped for a link
// since reaches nothing outside.
struct IncomingFolder {
    files::Folder root;
    files::Folder assets;
    std::unique_ptr<HeldIncomingFolder> held;
    bool made = false;
    bool kept = false;

    IncomingFolder() = default;
    IncomingFolder(IncomingFolder&& other) noexcept
        : root(std::move(other.root))
        , assets(std::move(other.assets))
        , held(std::move(other.held))
        , made(std::exchange(other.made, false))
        , kept(other.kept)
    {
    }
    IncomingFolder& operator=(IncomingFolder&&) = delete;
    ~IncomingFolder()
    {
        if (held && !project::empty_held_import(held->folder())) held->keep();
        held.reset();
        if (made && !kept) (void)files::remove_folder_at(root.fd(), std::string(project::assets_folder_name));
    }
    const fs::path& path() const { return held->path(); }
    const files::Folder& folder() const { return held->folder(); }
    // Left for the next open, which puts back what its record says.
    void leave_for_the_next_open()
    {
        held->keep();
        held.reset();
        kept = true;
    }
};

// `first` names the first image, which a refused "assets" is reported for.
Result<IncomingFolder> open_incoming_folder(const fs::path& root, const WebsiteProfileAssetDownload& first)
{
    IncomingFolder folder;
    folder.root = TRY(project::open_project_root(root));
    const fs::path assets = root / project::assets_folder_name;
    struct stat status { };
    const bool missing
        = ::fstatat(folder.root.fd(), assets.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
        && errno == ENOENT;
    if (missing) {
        // Flushed into its parent, so that a file named in it later is not lost with it.
        const files::NameChange made = files::make_folder_at(folder.root.fd(), assets.filename());
        if (!made && made.error != EEXIST)
            return fail(files::io_error("create", assets, os_error_text(made.error)));
        folder.made = made.made;
    }
    // Checked as an image's own folder is: a link in its place never sends a file elsewhere.
    const std::string top_file
        = fmt::format("{}/{}", project::assets_folder_name, fs::path(first.path).filename().string());
    TRY(contained_assets_folder(root, top_file));
    folder.assets = TRY(project::open_own_folder(folder.root, project::assets_folder_name, "create"));
    folder.held = TRY(HeldIncomingFolder::create(folder.assets, incoming_name("website-import")));
    // Nothing planned yet: a kill from here to the install leaves a folder the next open removes.
    TRY(project::start_held_import_record(folder.folder()));
    return folder;
}

// Whether the listed `entry` is one that an image of the profile takes the place of.
bool replaced_by(
    const model::AssetManifestEntry& entry, const std::vector<WebsiteProfileAssetDownload>& downloads)
{
    return std::any_of(downloads.begin(), downloads.end(), [&](const auto& download) {
        return download.asset_ref == entry.handle || download.path == entry.path;
    });
}

// How many bytes the images may bring before the project's assets pass their limit: the limit less
// the listed assets that no image replaces. Refused, before any image is asked for, when the images
// that replace no listed asset would take the project past its count of assets. A manifest that
// cannot be read leaves the refusals to the install, which reads it again.
Result<uint64_t> assets_room(const fs::path& root, const std::vector<WebsiteProfileAssetDownload>& downloads)
{
    const auto read = project::read_assets_manifest(root);
    const std::vector<model::AssetManifestEntry> none;
    const auto& listed = read && *read ? (*read)->assets : none;
    const auto added = std::count_if(downloads.begin(), downloads.end(), [&](const auto& download) {
        return std::none_of(listed.begin(), listed.end(), [&](const model::AssetManifestEntry& entry) {
            return download.asset_ref == entry.handle || download.path == entry.path;
        });
    });
    TRY(project::check_asset_count(listed.size() + static_cast<size_t>(added)));
    uint64_t kept = 0;
    for (const model::AssetManifestEntry& entry : listed)
        if (!replaced_by(entry, downloads)) kept += entry.byte_length;
    return kept >= project::max_project_asset_bytes ? 0 : project::max_project_asset_bytes - kept;
}

// The image URL as a browser reads it, when the cloud's URL rule allows fetching it.
Result<std::string> image_url(const WebsiteProfileAssetDownload& download, const CloudEndpoints& endpoints)
{
    const auto parsed = web_url::parse(text::trim(download.serve_url));
    if (!parsed) return fail("Website asset URL is invalid: " + parsed.error());
    std::string url = web_url::serialize(*parsed);
    if (!check_handed_over_url(url, endpoints))
        return fail("Website assets must use a secure Cloud download URL.");
    return url;
}

// Streams one image into a new file of `folder`, within `room` bytes, which it takes from, and
// within what is left of the import's time.
Result<DownloadedAsset> download_asset(http::Client& client, const WebsiteProfileAssetDownload& download,
    std::string url, const IncomingFolder& folder, AssetFileWriter& writer, uint64_t& room,
    const ImportDeadline& deadline)
{
    if (deadline.passed()) return fail(deadline.text());
    http::Request request;
    request.url = std::move(url);
    request.headers = {{"Accept", download.mime_type}};
    const std::chrono::milliseconds given = deadline.left(website_asset_time_limit);
    request.timeout = given;
    auto response = client.open(std::move(request));
    if (!response && deadline.ended(given, website_asset_time_limit)) return fail(deadline.text());
    if (!response)
        return fail(fmt::format("Could not download {}: {}", download.asset_ref, response.error()));
    if (!http::is_success(response->status()))
        return fail(fmt::format("Could not download {}: Cloud returned {}.", download.asset_ref,
            http::status_text(response->status())));
    if (declared_length_exceeds(*response, max_website_asset_bytes))
        return fail(
            fmt::format("Website asset {} exceeds the 25MB Desktop reference limit.", download.asset_ref));
    if (declared_length_exceeds(*response, room)) return fail(std::string(project::assets_total_limit_text));

    // The folder is the import's own and held: nothing else makes or removes files in it.
    DownloadedAsset asset {
        download, folder.path() / incoming_name(fs::path(download.path).filename()), 0, {}, std::nullopt};
    // Its name goes to disk with the name it is installed under.
    files::FileDescriptor file(files::open_file_at(folder.folder().fd(), asset.incoming.filename(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666, files::Flush::Skip));
    if (!file) return fail(files::io_error("create", asset.incoming, os_error_text(errno)));
    // The writer closes its own descriptor; this one forces the bytes to disk once they are written.
    files::FileDescriptor flushed(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!flushed) return fail(files::io_error("create", asset.incoming, os_error_text(errno)));
    writer.begin(std::move(file), asset.incoming);

    // Without a declared length the server decides how much arrives: stop at the first byte past
    // a limit instead of writing whatever it sends.
    bool too_large = false;
    bool past_room = false;
    std::optional<std::string> unwritten; // the file's own failure, as opposed to the body's
    auto read = response->read_into([&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > max_website_asset_bytes - asset.byte_length) {
            too_large = true;
            return fail("the body passed the size limit");
        }
        if (chunk.size() > room - asset.byte_length) {
            past_room = true;
            return fail("the body passed the project's assets limit");
        }
        asset.byte_length += chunk.size();
        auto written = writer.append(chunk);
        if (!written) unwritten = written.error();
        return written;
    });
    if (!read) writer.abandon();
    if (!read && deadline.ended(given, website_asset_time_limit)) return fail(deadline.text());
    if (too_large) return fail(size_text(download));
    if (past_room) return fail(std::string(project::assets_total_limit_text));
    if (unwritten) return fail(*unwritten);
    if (!read) return fail(fmt::format("Could not read {}: {}", download.asset_ref, read.error()));
    asset.sha256 = TRY(writer.finish());
    if (asset.byte_length == 0) return fail(size_text(download));
    // On disk before a rename gives it its name, as an atomic write's bytes are.
    TRY(files::flush_file_for(flushed.get(), asset.incoming));
    if (flushed.close() != 0)
        return fail(files::io_error("flush temporary file for", asset.incoming, os_error_text(errno)));
    room -= asset.byte_length;
    const std::string extension = fs::path(download.path).extension().native();
    if (auto own = project::raster_asset_dimensions(
            asset.incoming, extension.empty() ? extension : std::string_view(extension).substr(1)))
        asset.own_dimensions = *own;
    return asset;
}

// The failure of a change at `target` that was made, but whose folder could not go to disk.
std::string unflushed(const fs::path& target, const files::NameChange& change)
{
    return files::io_error("flush directory of", target, os_error_text(change.error));
}

// The first entry with that handle or path, as an index.
std::optional<size_t> first_with(const model::AssetsManifest& manifest, std::string_view handle, bool by_path)
{
    for (size_t i = 0; i < manifest.assets.size(); ++i)
        if ((by_path ? manifest.assets[i].path : manifest.assets[i].handle) == handle) return i;
    return std::nullopt;
}

Result<void> check_conflicts(
    const model::AssetsManifest& manifest, const std::vector<DownloadedAsset>& assets)
{
    for (const DownloadedAsset& asset : assets) {
        const auto by_handle = first_with(manifest, asset.record.asset_ref, false);
        const auto by_path = first_with(manifest, asset.record.path, true);
        if (by_handle && by_path && *by_handle != *by_path)
            return fail(fmt::format(
                "Website asset {} conflicts with an existing local asset path.", asset.record.asset_ref));
        // An entry at the image's path holding exactly the image's bytes is one an earlier import
        // left for the rescan to record when it stopped before its manifest write: taking it over
        // loses nothing.
        if (by_path && !by_handle && manifest.assets[*by_path].sha256 == asset.sha256) continue;
        if (by_handle.has_value() != by_path.has_value())
            return fail(fmt::format("Website asset {} conflicts with an unsynchronized local asset. Sync the "
                                    "project and import the website again.",
                asset.record.asset_ref));
    }
    return {};
}

model::AssetManifestEntry manifest_entry(const DownloadedAsset& asset, std::string id)
{
    model::AssetManifestEntry entry;
    entry.id = std::move(id);
    entry.handle = asset.record.asset_ref;
    entry.path = asset.record.path;
    entry.sha256 = asset.sha256;
    entry.mime_type = asset.record.mime_type;
    entry.byte_length = asset.byte_length;
    entry.kind = std::string(project::asset_kind_image);
    entry.role = "master";
    // The size the listing reads from the image itself wins over the one the site declared, as the
    // listing would write it: the manifest the record names is then the one that lands.
    entry.dimensions = asset.own_dimensions
        ? asset.own_dimensions
        : std::optional(model::AssetDimensions {asset.record.width, asset.record.height});
    entry.metadata.emplace("source", json::Value(website_reference_source));
    return entry;
}

// The manifest the install writes: the one re-read with each image's entry in place of the entry
// with its handle, or else its path (keeping that entry's id), or added. Checked as an open checks
// it before anything of the project changes.
Result<void> add_entries(model::AssetsManifest& manifest, const std::vector<DownloadedAsset>& assets)
{
    for (const DownloadedAsset& asset : assets) {
        auto at = first_with(manifest, asset.record.asset_ref, false);
        if (!at) at = first_with(manifest, asset.record.path, true);
        if (at)
            manifest.assets[*at] = manifest_entry(asset, manifest.assets[*at].id);
        else
            manifest.assets.push_back(manifest_entry(asset, "asset-" + ids::uuid_v4()));
    }
    sort_entries_by_handle(manifest);
    if (auto valid = project::validate_assets_manifest(manifest); !valid)
        return fail("Downloaded website assets did not pass local validation: " + valid.error());
    return {};
}

// Adds the folders of `relative` ("assets/…") that are missing to `folders`, parents first.
void add_missing_folders(const fs::path& root, std::string_view relative, std::vector<std::string>& folders)
{
    fs::path folder;
    for (const fs::path& component : fs::path(relative).parent_path()) {
        folder /= component;
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(root / folder, ignored))) continue;
        if (std::find(folders.begin(), folders.end(), folder.generic_string()) == folders.end())
            folders.push_back(folder.generic_string());
    }
}

// The record of the install: the manifest it writes, the folders it makes and each image whose
// bytes are not at its path yet, with the name in the held folder that the file standing there
// takes. Reads, and changes nothing.
Result<project::HeldImportRecord> plan_install(
    const fs::path& root, const std::vector<DownloadedAsset>& assets, std::string_view manifest_bytes)
{
    project::HeldImportRecord record;
    record.manifest_sha256 = crypto::sha256_hex(manifest_bytes);
    for (const DownloadedAsset& asset : assets) {
        const fs::path target = root / asset.record.path;
        project::HeldImportFile file {asset.record.path, asset.incoming.filename().string(), std::string(),
            asset.sha256, project::fresh_aside_name(), std::nullopt};
        std::error_code error;
        const auto status = fs::symlink_status(target, error);
        if (fs::exists(status)) {
            // The bytes behind a link are compared only when it points inside "assets".
            const fs::path existing = fs::is_symlink(status)
                ? TRY(project::resolve_project_asset_file(root, asset.record.path))
                : target;
            auto previous = crypto::sha256_file_hex(existing, project::max_asset_bytes, "read", "read");
            if (!previous)
                return fail(fmt::format(
                    "Could not read existing website asset {}: {}", target.string(), previous.error()));
            if (*previous == asset.sha256) continue;
            file.original = incoming_name(target.filename()).string();
            file.original_sha256 = std::move(*previous);
        }
        add_missing_folders(root, asset.record.path, record.folders);
        record.files.push_back(std::move(file));
    }
    return record;
}

std::string install_error(const fs::path& target, int error)
{
    return files::io_error("install", target, os_error_text(error));
}

// Puts the new file at `target` (named `name` in the folder open as `to`), where another file
// stands, so that the other waits in the held folder: swapped with it in one step, or, on a file
// system that cannot swap (exFAT, FAT), renamed to `original` there and the new file renamed into
// its place after it.
Result<void> swap_in(const files::Folder& held, const std::string& incoming, const files::Folder& to,
    const std::string& name, const std::string& original)
{
    const fs::path target = to / name;
    const files::NameChange swapped = files::exchange_at(held.fd(), incoming, to.fd(), name);
    if (swapped) return {};
    if (swapped.made) return fail(unflushed(target, swapped));
    if (!files::cannot_exchange(swapped)) return fail(install_error(target, swapped.error));
    const files::NameChange aside = files::rename_at(to.fd(), name, held.fd(), original, files::Replace::No);
    if (aside.made && !aside) return fail(unflushed(held / original, aside));
    if (!aside) return fail(install_error(target, aside.error));
    const files::NameChange placed = files::rename_at(held.fd(), incoming, to.fd(), name, files::Replace::No);
    if (placed) return {};
    if (placed.made) return fail(unflushed(target, placed));
    return fail(install_error(target, placed.error));
}

// Installs the record's files in its order; each new folder's name is on disk before anything is
// put in it. A name changed counts as changed even when its flush fails: the record undoes it.
Result<void> install_files(const IncomingFolder& folder, const project::HeldImportRecord& record)
{
    const files::Folder& held = folder.folder();
    for (const project::HeldImportFile& file : record.files) {
        // Each folder it makes is flushed into its parent there. The file goes into the folder
        // reached beneath "assets" under its own name: a link at that name is replaced, never
        // followed.
        const files::Folder to = TRY(contained_assets_folder_in(folder.assets, file.path));
        const std::string name = fs::path(file.path).filename().native();
        if (!file.original.empty()) {
            TRY(swap_in(held, file.incoming, to, name, file.original));
            continue;
        }
        const files::NameChange placed
            = files::rename_at(held.fd(), file.incoming, to.fd(), name, files::Replace::No);
        if (placed) continue;
        if (placed.made) return fail(unflushed(to / name, placed));
        return fail(install_error(to / name, placed.error));
    }
    return {};
}

// The install's changes, undone unless it is kept: the manifest written back, then what the record
// lists. Where something cannot be put back, the held folder stays with it for the next open.
class InstallUndo {
public:
    InstallUndo(const fs::path& root, IncomingFolder& folder, const project::HeldImportRecord& record,
        const AssetsManifestUpdate& manifest)
        : m_root(root)
        , m_folder(folder)
        , m_record(record)
        , m_manifest(manifest)
    {
    }
    InstallUndo(const InstallUndo&) = delete;
    InstallUndo& operator=(const InstallUndo&) = delete;
    ~InstallUndo() { (void)roll_back(); }

    void writing_manifest() { m_manifest_attempted = true; }
    void keep() { m_done = true; }

    // Puts the project back as it was. Nothing when it is; otherwise sentences that say what the
    // project holds instead.
    std::string roll_back()
    {
        if (std::exchange(m_done, true)) return {};
        if (m_manifest_attempted && !manifest_put_back()) {
            // The manifest on disk lists the new files: they stay with it, so the two agree.
            return "The website images stay in the project with the manifest that lists them.";
        }
        const auto left = project::put_back_held_import(m_folder.assets, m_folder.folder(), m_record);
        if (left.empty()) return {};
        m_folder.leave_for_the_next_open();
        std::string text;
        for (const project::NotPutBack& file : left)
            text += fmt::format(" Could not put back {}: {}; it holds the website's image until the project "
                                "is opened again.",
                (m_root / file.path).string(), file.error);
        return text.substr(1);
    }

private:
    // True when the manifest on disk holds the bytes read before the install, after writing them back.
    bool manifest_put_back() const
    {
        (void)m_manifest.restore_in(m_folder.root);
        // A file larger than the bytes cannot hold them, and is not read.
        auto stored = files::read_file(m_manifest.path(), m_manifest.previous_bytes().size());
        return stored && *stored == m_manifest.previous_bytes();
    }

    const fs::path& m_root;
    IncomingFolder& m_folder;
    const project::HeldImportRecord& m_record;
    const AssetsManifestUpdate& m_manifest;
    bool m_manifest_attempted = false;
    bool m_done = false;
};

// Steps from the manifest read to the validation. The manifest is read again under the project's
// lock after every download has arrived and the lock is held until the validation, so an asset
// import or another download that finishes meanwhile is never lost between the read and the write.
// Everything it will write is checked before its first change, and its record is on disk before
// that change. `root` is canonical. A failure puts the files and the manifest back; where that
// fails too, the reply says what the project holds.
Result<std::vector<std::string>> install_assets(
    const fs::path& root, std::vector<DownloadedAsset>& assets, IncomingFolder& folder)
{
    auto update = TRY(AssetsManifestUpdate::begin(root));
    TRY(check_conflicts(update.manifest(), assets));
    TRY(add_entries(update.manifest(), assets));
    const project::HeldImportRecord record = TRY(plan_install(root, assets, TRY(update.checked_bytes())));
    TRY(project::write_held_import_record(folder.folder(), record));

    InstallUndo undo(root, folder, record, update);
    auto installed = [&]() -> Result<void> {
        TRY(install_files(folder, record));
        undo.writing_manifest();
        TRY(update.write_in(folder.root));
        if (auto listed = project::list_assets_in(root, folder.root); !listed)
            return fail("Downloaded website assets did not pass local validation: " + listed.error());
        // Should the listing have rewritten the manifest still, the record names the one on disk
        // before any file it replaced goes. Best effort: an open finds an import whose files and
        // entries all landed even under the record's first manifest.
        if (const auto landed = files::read_file(update.path(), project::max_assets_manifest_file_bytes);
            landed) {
            project::HeldImportRecord final_record = record;
            final_record.manifest_sha256 = crypto::sha256_hex(*landed);
            if (final_record.manifest_sha256 != record.manifest_sha256)
                (void)project::write_held_import_record(folder.folder(), final_record);
        }
        // The reply says done from here on: an open finishes the install whatever changes the
        // manifest after it, even while the files it replaced still wait in the held folder.
        return project::mark_held_import_installed(folder.folder());
    }();
    if (!installed) {
        const std::string left = undo.roll_back();
        return fail(left.empty() ? installed.error() : installed.error() + " " + left);
    }
    undo.keep();
    // The files the images replaced go with the incoming folder, after this.
    std::vector<std::string> local_paths;
    for (const DownloadedAsset& asset : assets)
        local_paths.push_back(asset.record.path);
    return local_paths;
}

void set_profile_members(json::Value& answer, std::vector<std::string> local_paths, size_t count)
{
    json::Array paths;
    paths.reserve(local_paths.size());
    for (auto& path : local_paths)
        paths.push_back(std::move(path));
    json::Object& profile = answer.find("profile")->as_object();
    profile.set("localAssetPaths", json::Value(std::move(paths)));
    profile.set("downloadedAssetCount", json::Value(uint64_t(count)));
}

} // namespace

JSON_DEFINE_READ(WebsiteProfileAssetDownload, profile_download_fields)

Result<std::vector<WebsiteProfileAssetDownload>> website_profile_asset_downloads(const json::Value& answer)
{
    const json::Value* profile = answer.is_object() ? answer.find("profile") : nullptr;
    if (!profile || !profile->is_object()) return fail("Website import did not return a profile.");
    std::vector<WebsiteProfileAssetDownload> downloads;
    if (const json::Value* logo = profile->find("logo")) {
        auto read = json::from_value<WebsiteProfileAssetDownload>(*logo);
        if (!read) return fail("Website logo download metadata is invalid: " + read.error());
        downloads.push_back(std::move(*read));
    }
    if (const json::Value* images = profile->find("images"); images && images->is_array()) {
        for (const json::Value& image : images->as_array()) {
            auto read = json::from_value<WebsiteProfileAssetDownload>(image);
            if (!read) return fail("Website image download metadata is invalid: " + read.error());
            downloads.push_back(std::move(*read));
        }
    }
    for (const auto& download : downloads)
        TRY(check_download(download));
    return downloads;
}

Result<void> hydrate_desktop_website_assets(const fs::path& given_root, json::Value& answer,
    const CloudEndpoints& endpoints, std::chrono::steady_clock::time_point started)
{
    const ImportDeadline deadline(started);
    const auto downloads = TRY(website_profile_asset_downloads(answer));
    if (downloads.empty()) {
        set_profile_members(answer, {}, 0);
        return {};
    }
    // The folder checks compare resolved paths, so the root they start from is resolved too.
    std::error_code error;
    const fs::path root = fs::canonical(given_root, error);
    if (error) return fail(files::io_error("resolve", given_root, os_error_text(error)));
    http::ClientOptions options;
    options.timeout = website_asset_time_limit;
    auto client = http::Client::create(options);
    if (!client) return fail("Website asset downloader could not start: " + client.error());

    // Each image streams to a file of its own: what the import holds in memory does not grow with
    // the images' number or size.
    TRY(validated_candidate_path(root, downloads.front().path, "assets/"));
    uint64_t room = TRY(assets_room(root, downloads));
    IncomingFolder folder = TRY(open_incoming_folder(root, downloads.front()));
    AssetFileWriter writer;
    std::vector<DownloadedAsset> assets;
    assets.reserve(downloads.size());
    for (const auto& download : downloads) {
        TRY(validated_candidate_path(root, download.path, "assets/"));
        std::string url = TRY(image_url(download, endpoints));
        assets.push_back(
            TRY(download_asset(*client, download, std::move(url), folder, writer, room, deadline)));
    }
    auto local_paths = TRY(install_assets(root, assets, folder));
    // The install took the images in, and their folder with them.
    folder.kept = true;
    set_profile_members(answer, std::move(local_paths), downloads.size());
    return {};
}

Result<json::Value> cloud_import_website(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view workspace_id, std::string_view url)
{
    const auto started = std::chrono::steady_clock::now();
    const CloudSession session = TRY(current_session(state, endpoints));
    JsonCall call {"POST", endpoints.api_base + std::string(website_import_path),
        json::Object {{"workspaceId", std::string(workspace_id)}, {"url", std::string(url)}},
        session.access_token.duplicate(), grant_reply_limit};
    json::Value answer = TRY(send_json<json::Value>(call));
    // Taken only once the cloud has answered: the user may have switched projects meanwhile.
    const fs::path root = TRY(project::active_root(state.project_root));
    TRY(hydrate_desktop_website_assets(root, answer, endpoints, started));
    return answer;
}

} // namespace cloud
