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
#include "project/leftovers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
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

// The manifest validation's text for the same limit, which the install would reply with.
constexpr std::string_view assets_limit_text = "Declared project assets exceed the 2 GB technical limit.";

// A declared Content-Length above `limit`; a header that is not a plain number is left to the
// count of the bytes that arrive.
bool declares_more_than(const http::PendingResponse& response, uint64_t limit)
{
    const auto declared = response.header("Content-Length");
    if (!declared) return false;
    const std::string_view digits = text::trim(*declared);
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error == std::errc::result_out_of_range) return true;
    return error == std::errc() && end == digits.data() + digits.size() && length > limit;
}

// An image received and checked, waiting closed in its file of the import's incoming folder for
// the install to rename it into place: a file per image, but no descriptor.
struct DownloadedAsset {
    WebsiteProfileAssetDownload record;
    fs::path incoming;
    uint64_t byte_length = 0;
    std::string sha256;
};

// Where the images arrive: a folder "website-import.{id}.incoming" at the top of the project's
// "assets", held while the import runs, so that a project opened meanwhile leaves it and the
// images in it alone, and a project opened after a kill removes it (project/leftovers.h). It goes
// with what is left in it when the import ends: images that were not installed, and the files
// that installed images replaced, whose manifest entries are on disk by then. "assets" is made
// for the import when missing and removed again, while empty, unless an install kept what is in it.
struct IncomingFolder {
    fs::path assets;
    std::unique_ptr<project::HeldFolder> held;
    bool made = false;
    bool kept = false;

    IncomingFolder() = default;
    IncomingFolder(IncomingFolder&& other) noexcept
        : assets(std::move(other.assets))
        , held(std::move(other.held))
        , made(std::exchange(other.made, false))
        , kept(other.kept)
    {
    }
    IncomingFolder& operator=(IncomingFolder&&) = delete;
    ~IncomingFolder()
    {
        held.reset();
        if (made && !kept) (void)files::remove_folder(assets);
    }
    const fs::path& path() const { return held->path(); }
};

// `first` names the first image, which a refused "assets" is reported for.
Result<IncomingFolder> open_incoming_folder(const fs::path& root, const WebsiteProfileAssetDownload& first)
{
    IncomingFolder folder;
    std::error_code ignored;
    const bool missing = !fs::exists(fs::symlink_status(root / project::assets_folder_name, ignored));
    // Checked as an image's own folder is: a link in its place never sends a file elsewhere.
    const std::string top_file
        = fmt::format("{}/{}", project::assets_folder_name, fs::path(first.path).filename().string());
    folder.assets = TRY(contained_assets_folder(root, top_file));
    folder.made = missing;
    folder.held = std::make_unique<project::HeldFolder>(folder.assets / incoming_name("website-import"));
    if (const int error = folder.held->create())
        return fail(files::io_error("create", folder.held->path(), os_error_text(error)));
    return folder;
}

// How many bytes the images may bring before the project's assets pass their limit: the limit less
// the listed assets that no image replaces. A manifest that cannot be read leaves the refusal to
// the install, which reads it again.
uint64_t assets_room(const fs::path& root, const std::vector<WebsiteProfileAssetDownload>& downloads)
{
    const auto read = project::read_assets_manifest(root);
    if (!read || !*read) return project::max_project_asset_bytes;
    uint64_t kept = 0;
    for (const model::AssetManifestEntry& entry : (*read)->assets) {
        const bool replaced = std::any_of(downloads.begin(), downloads.end(), [&](const auto& download) {
            return download.asset_ref == entry.handle || download.path == entry.path;
        });
        if (!replaced) kept += entry.byte_length;
    }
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

// Streams one image into a new file of `folder`, within `room` bytes, which it takes from.
Result<DownloadedAsset> download_asset(http::Client& client, const WebsiteProfileAssetDownload& download,
    std::string url, const IncomingFolder& folder, AssetFileWriter& writer, uint64_t& room)
{
    http::Request request;
    request.url = std::move(url);
    request.headers = {{"Accept", download.mime_type}};
    auto response = client.open(std::move(request));
    if (!response)
        return fail(fmt::format("Could not download {}: {}", download.asset_ref, response.error()));
    if (!http::is_success(response->status()))
        return fail(fmt::format("Could not download {}: Cloud returned {}.", download.asset_ref,
            http::status_text(response->status())));
    if (declares_more_than(*response, max_website_asset_bytes))
        return fail(
            fmt::format("Website asset {} exceeds the 25MB Desktop reference limit.", download.asset_ref));
    if (declares_more_than(*response, room)) return fail(std::string(assets_limit_text));

    // The folder is the import's own and held: nothing else makes or removes files in it.
    DownloadedAsset asset {
        download, folder.path() / incoming_name(fs::path(download.path).filename()), 0, {}};
    // Its name goes to disk with the name it is installed under.
    files::FileDescriptor file(files::open_file(
        asset.incoming, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666, files::Flush::Skip));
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
    if (too_large) return fail(size_text(download));
    if (past_room) return fail(std::string(assets_limit_text));
    if (unwritten) return fail(*unwritten);
    if (!read) return fail(fmt::format("Could not read {}: {}", download.asset_ref, read.error()));
    asset.sha256 = TRY(writer.finish());
    if (asset.byte_length == 0) return fail(size_text(download));
    // On disk before a rename gives it its name, as an atomic write's bytes are.
    TRY(files::flush_file_for(flushed.get(), asset.incoming));
    if (flushed.close() != 0)
        return fail(files::io_error("flush temporary file for", asset.incoming, os_error_text(errno)));
    room -= asset.byte_length;
    return asset;
}

// The failure of a change at `target` that was made, but whose folder could not go to disk.
std::string unflushed(const fs::path& target, const files::NameChange& change)
{
    return files::io_error("flush directory of", target, os_error_text(change.error));
}

// The file changes of one install, undone newest first unless the install is kept. The files that
// images replaced wait in the import's incoming folder, which goes only after the install.
class InstallUndo {
public:
    explicit InstallUndo(const AssetsManifestUpdate& manifest)
        : m_manifest(manifest)
    {
    }
    InstallUndo(const InstallUndo&) = delete;
    InstallUndo& operator=(const InstallUndo&) = delete;
    ~InstallUndo() { (void)roll_back(); }

    void made_folder(fs::path folder) { m_folders.push_back(std::move(folder)); }
    // An image renamed from `incoming` to `target`, where nothing stood.
    void placed(fs::path target, fs::path incoming)
    {
        m_files.push_back({std::move(target), std::move(incoming), How::placed});
    }
    // An image and the file at `target` swapped: that file now waits at `incoming`.
    void exchanged(fs::path target, fs::path incoming)
    {
        m_files.push_back({std::move(target), std::move(incoming), How::exchanged});
    }
    // An image renamed over `target`, whose file was given the second name `displaced` first.
    void replaced(fs::path target, fs::path displaced)
    {
        m_files.push_back({std::move(target), std::move(displaced), How::replaced});
    }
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
        std::string left;
        for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
            const files::NameChange undone = undo(*it);
            if (!undone && !undone.made)
                left += fmt::format(" Could not put back {}: {}; it holds the website's image.",
                    it->target.string(), os_error_text(undone.error));
            else if (!undone)
                left += " " + unflushed(it->target, undone);
        }
        for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it)
            (void)files::remove_folder(*it); // only while empty
        return left.empty() ? left : left.substr(1);
    }

private:
    enum class How { placed, exchanged, replaced };
    struct File {
        fs::path target;
        fs::path other; // the incoming file, or the displaced one
        How how;
    };

    // True when the manifest on disk holds the bytes read before the install, after writing them back.
    bool manifest_put_back() const
    {
        (void)m_manifest.restore();
        auto stored = files::read_file(m_manifest.path());
        return stored && *stored == m_manifest.previous_bytes();
    }

    static files::NameChange undo(const File& file)
    {
        switch (file.how) {
        case How::placed:
            return files::rename(file.target, file.other);
        case How::exchanged:
            return files::exchange(file.other, file.target);
        case How::replaced:
            return files::rename(file.other, file.target);
        }
        return {};
    }

    const AssetsManifestUpdate& m_manifest;
    std::vector<File> m_files;
    std::vector<fs::path> m_folders;
    bool m_manifest_attempted = false;
    bool m_done = false;
};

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
    entry.dimensions = model::AssetDimensions {asset.record.width, asset.record.height};
    entry.metadata.emplace("source", json::Value(website_reference_source));
    return entry;
}

// The folder of the image's file, made inside "assets" where missing; the folders it makes are
// handed to the undo first, so that a failure halfway still removes them, and each new one's name
// is on disk before anything is put in it.
Result<fs::path> image_folder(const fs::path& root, std::string_view relative, InstallUndo& undo)
{
    fs::path folder = root;
    bool missing = false;
    for (const fs::path& component : fs::path(relative).parent_path()) {
        folder /= component;
        std::error_code ignored;
        missing = missing || !fs::exists(fs::symlink_status(folder, ignored));
        if (missing) undo.made_folder(folder);
    }
    // Each folder it makes is flushed into its parent there.
    return contained_assets_folder(root, relative);
}

// Puts the image at `target`, where a different file stands, so that `target` always names one of
// the two: swapped with it, or on a file system that cannot swap, renamed over it once it has a
// second name. Either way the old file waits in the incoming folder for an undo.
Result<void> swap_in(const DownloadedAsset& asset, const fs::path& target, InstallUndo& undo)
{
    const files::NameChange swapped = files::exchange(asset.incoming, target);
    if (swapped.made) undo.exchanged(target, asset.incoming);
    if (swapped) return {};
    if (swapped.made) return fail(unflushed(target, swapped));
    if (!files::cannot_exchange(swapped))
        return fail(files::io_error("install", target, os_error_text(swapped.error)));
    const fs::path displaced = asset.incoming.parent_path() / incoming_name(target.filename());
    if (const files::NameChange linked = files::make_link_at(AT_FDCWD, target, AT_FDCWD, displaced);
        !linked) {
        if (linked.made) (void)files::remove_file(displaced);
        return fail(files::io_error("install", target, os_error_text(linked.error)));
    }
    const files::NameChange replaced = files::rename(asset.incoming, target);
    if (replaced.made) undo.replaced(target, displaced);
    if (replaced) return {};
    if (replaced.made) return fail(unflushed(target, replaced));
    (void)files::remove_file(displaced);
    return fail(files::io_error("install", target, os_error_text(replaced.error)));
}

// Installs one image unless the same bytes are already there, recording how to undo it before its
// folder is flushed: a name changed counts as changed even when its flush fails.
Result<void> install_file(const fs::path& root, const DownloadedAsset& asset, InstallUndo& undo)
{
    const fs::path folder = TRY(image_folder(root, asset.record.path, undo));
    // The file goes into the resolved folder under its own name: a link at that name is replaced
    // by the install, never followed.
    const fs::path target = folder / fs::path(asset.record.path).filename();
    std::error_code error;
    const auto status = fs::symlink_status(target, error);
    if (!fs::exists(status)) {
        const files::NameChange placed = files::rename(asset.incoming, target, files::Replace::No);
        if (placed.made) undo.placed(target, asset.incoming);
        if (placed) return {};
        if (placed.made) return fail(unflushed(target, placed));
        return fail(files::io_error("install", target, os_error_text(placed.error)));
    }
    // The bytes behind a link are compared only when it points inside "assets".
    const fs::path existing
        = fs::is_symlink(status) ? TRY(project::resolve_project_asset_file(root, asset.record.path)) : target;
    auto previous = crypto::sha256_file_hex(existing, "read", "read");
    if (!previous)
        return fail(
            fmt::format("Could not read existing website asset {}: {}", target.string(), previous.error()));
    if (*previous == asset.sha256) return {};
    return swap_in(asset, target, undo);
}

// The files and the manifest of an install, recorded in `undo` as they change.
Result<std::vector<std::string>> install_into(const fs::path& root, std::vector<DownloadedAsset>& assets,
    AssetsManifestUpdate& update, InstallUndo& undo)
{
    model::AssetsManifest& manifest = update.manifest();
    std::vector<std::string> local_paths;
    for (DownloadedAsset& asset : assets) {
        TRY(install_file(root, asset, undo));
        auto at = first_with(manifest, asset.record.asset_ref, false);
        if (!at) at = first_with(manifest, asset.record.path, true);
        if (at)
            manifest.assets[*at] = manifest_entry(asset, manifest.assets[*at].id);
        else
            manifest.assets.push_back(manifest_entry(asset, "asset-" + ids::uuid_v4()));
        local_paths.push_back(asset.record.path);
    }
    sort_entries_by_handle(manifest);

    undo.writing_manifest();
    TRY(update.write());
    if (auto listed = project::list_assets_from_root(root); !listed)
        return fail("Downloaded website assets did not pass local validation: " + listed.error());
    // The files the images replaced go with the incoming folder, after this.
    return local_paths;
}

// Steps from the manifest read to the validation. The manifest is read again under the project's
// lock after every download has arrived and the lock is held until the validation, so an asset
// import or another download that finishes meanwhile is never lost between the read and the write.
// `root` is canonical. A failure puts the files and the manifest back; where that fails too, the
// reply says what the project holds.
Result<std::vector<std::string>> install_assets(const fs::path& root, std::vector<DownloadedAsset>& assets)
{
    auto update = TRY(AssetsManifestUpdate::begin(root));
    TRY(check_conflicts(update.manifest(), assets));
    InstallUndo undo(update);
    auto installed = install_into(root, assets, update, undo);
    if (installed) {
        undo.keep();
        return installed;
    }
    const std::string left = undo.roll_back();
    if (left.empty()) return installed;
    return fail(installed.error() + " " + left);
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

Result<void> hydrate_desktop_website_assets(
    const fs::path& given_root, json::Value& answer, const CloudEndpoints& endpoints)
{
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
    IncomingFolder folder = TRY(open_incoming_folder(root, downloads.front()));
    uint64_t room = assets_room(root, downloads);
    AssetFileWriter writer;
    std::vector<DownloadedAsset> assets;
    assets.reserve(downloads.size());
    for (const auto& download : downloads) {
        TRY(validated_candidate_path(root, download.path, "assets/"));
        std::string url = TRY(image_url(download, endpoints));
        assets.push_back(TRY(download_asset(*client, download, std::move(url), folder, writer, room)));
    }
    auto local_paths = TRY(install_assets(root, assets));
    // The install took the images in, and their folder with them.
    folder.kept = true;
    set_profile_members(answer, std::move(local_paths), downloads.size());
    return {};
}

Result<json::Value> cloud_import_website(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view workspace_id, std::string_view url)
{
    const CloudSession session = TRY(current_session(state, endpoints));
    JsonCall call {"POST", endpoints.api_base + std::string(website_import_path),
        json::Object {{"workspaceId", std::string(workspace_id)}, {"url", std::string(url)}},
        session.access_token.duplicate(), grant_reply_limit};
    json::Value answer = TRY(send_json<json::Value>(call));
    // Taken only once the cloud has answered: the user may have switched projects meanwhile.
    const fs::path root = TRY(project::active_root(state.project_root));
    TRY(hydrate_desktop_website_assets(root, answer, endpoints));
    return answer;
}

} // namespace cloud
