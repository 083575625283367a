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
#include "platform/file_guard.h"
#include "platform/files.h"
#include "platform/http/client.h"
#include "platform/ids.h"
#include "platform/json/record.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "platform/web_url.h"
#include "project/active.h"
#include "project/asset_files.h"
#include "project/asset_refs.h"
#include "project/assets_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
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

// A declared Content-Length above the limit; a header that is not a plain number is left to the
// count of the bytes that arrive.
bool declares_too_many_bytes(const http::PendingResponse& response)
{
    const auto declared = response.header("Content-Length");
    if (!declared) return false;
    const std::string_view digits = text::trim(*declared);
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error == std::errc::result_out_of_range) return true;
    return error == std::errc() && end == digits.data() + digits.size() && length > max_website_asset_bytes;
}

// An image received into its incoming file at the top of "assets" and checked, waiting there for
// the install. The file goes again unless the install renames it into place, and stays held until
// then: a project opened meanwhile leaves it alone.
struct DownloadedAsset {
    WebsiteProfileAssetDownload record;
    files::FileDescriptor hold;
    files::FileGuard incoming; // after the hold, so that the file goes before it is let go
    uint64_t byte_length = 0;
    std::string sha256;
};

// Where the images arrive: the top of the project's "assets", open, made for them when missing
// and then removed again, while empty, unless an install kept what is in it.
struct IncomingFolder {
    fs::path path;
    files::FileDescriptor fd;
    bool made = false;
    bool kept = false;

    IncomingFolder() = default;
    IncomingFolder(IncomingFolder&& other) noexcept
        : path(std::move(other.path))
        , fd(std::move(other.fd))
        , made(std::exchange(other.made, false))
        , kept(other.kept)
    {
    }
    IncomingFolder& operator=(IncomingFolder&&) = delete;
    ~IncomingFolder()
    {
        if (made && !kept) ::rmdir(path.c_str());
    }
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
    folder.path = TRY(contained_assets_folder(root, top_file));
    folder.made = missing;
    folder.fd
        = files::FileDescriptor(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.fd) return fail(files::io_error("open", folder.path, os_error_text(errno)));
    return folder;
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

Result<DownloadedAsset> download_asset(http::Client& client, const WebsiteProfileAssetDownload& download,
    std::string url, const IncomingFolder& folder, AssetFileWriter& writer)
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
    if (declares_too_many_bytes(*response))
        return fail(
            fmt::format("Website asset {} exceeds the 25MB Desktop reference limit.", download.asset_ref));

    const fs::path incoming = folder.path / incoming_name(fs::path(download.path).filename());
    files::FileDescriptor file = TRY(create_held_incoming(folder.fd.get(), incoming));
    DownloadedAsset asset {download, files::FileDescriptor(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0)),
        files::FileGuard(incoming), 0, {}};
    if (!asset.hold) return fail(files::io_error("create", incoming, os_error_text(errno)));
    writer.begin(std::move(file), incoming);

    // Without a declared length the server decides how much arrives: stop at the first byte past
    // the limit instead of writing whatever it sends.
    bool too_large = false;
    std::optional<std::string> unwritten; // the file's own failure, as opposed to the body's
    auto read = response->read_into([&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > max_website_asset_bytes - asset.byte_length) {
            too_large = true;
            return fail("the body passed the size limit");
        }
        asset.byte_length += chunk.size();
        auto written = writer.append(chunk);
        if (!written) unwritten = written.error();
        return written;
    });
    if (!read) writer.abandon();
    if (too_large) return fail(size_text(download));
    if (unwritten) return fail(*unwritten);
    if (!read) return fail(fmt::format("Could not read {}: {}", download.asset_ref, read.error()));
    asset.sha256 = TRY(writer.finish());
    if (asset.byte_length == 0) return fail(size_text(download));
    // On disk before a rename gives it its name, as an atomic write's bytes are.
    TRY(files::flush_file_for(asset.hold.get(), incoming));
    return asset;
}

// The file changes of one install, undone in reverse order unless the install is kept. Undo steps
// that fail are ignored: the error of the step that failed is the reply.
class InstallUndo {
public:
    explicit InstallUndo(const AssetsManifestUpdate& manifest)
        : m_manifest(manifest)
    {
    }
    InstallUndo(const InstallUndo&) = delete;
    InstallUndo& operator=(const InstallUndo&) = delete;
    ~InstallUndo()
    {
        if (m_kept) {
            for (const File& file : m_files)
                if (file.previous) ::unlink(file.previous->c_str());
            return;
        }
        // A manifest already written names the new files: put it back before they go.
        if (m_manifest_written) (void)m_manifest.restore();
        for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
            std::error_code ignored;
            if (it->previous)
                fs::rename(*it->previous, it->target, ignored);
            else
                fs::remove(it->target, ignored);
        }
        for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) {
            std::error_code ignored;
            fs::remove(*it, ignored); // only while empty
        }
        // A failed manifest write leaves the file as it was; the re-read bytes still have the last
        // word, after the files.
        if (m_manifest_attempted && !m_manifest_written) (void)m_manifest.restore();
    }

    void made_folder(fs::path folder) { m_folders.push_back(std::move(folder)); }
    // `previous`: where the file that stood at `target` was moved aside, to come back on an undo
    // and to go once the install is kept.
    void wrote(fs::path target, std::optional<fs::path> previous)
    {
        m_files.push_back({std::move(target), std::move(previous)});
    }
    void writing_manifest() { m_manifest_attempted = true; }
    void wrote_manifest() { m_manifest_written = true; }
    void keep() { m_kept = true; }

private:
    struct File {
        fs::path target;
        std::optional<fs::path> previous;
    };

    const AssetsManifestUpdate& m_manifest;
    std::vector<File> m_files;
    std::vector<fs::path> m_folders;
    bool m_manifest_attempted = false;
    bool m_manifest_written = false;
    bool m_kept = false;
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
// handed to the undo first, so that a failure halfway still removes them.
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
    return contained_assets_folder(root, relative);
}

// Renames the image's incoming file to `target`, which no longer exists, and makes the name last.
Result<void> place(DownloadedAsset& asset, const fs::path& target)
{
    if (const int error
        = files::rename_without_replacing(AT_FDCWD, asset.incoming.path().c_str(), AT_FDCWD, target.c_str()))
        return fail(files::io_error("install", target, os_error_text(error)));
    asset.incoming.keep();
    return files::flush_folder_of(target);
}

// Installs one image unless the same bytes are already there, recording how to undo it.
Result<void> install_file(const fs::path& root, DownloadedAsset& asset, InstallUndo& undo)
{
    const fs::path folder = TRY(image_folder(root, asset.record.path, undo));
    // The file goes into the resolved folder under its own name: a link at that name is replaced
    // by the install, never followed.
    const fs::path target = folder / fs::path(asset.record.path).filename();
    std::error_code error;
    const auto status = fs::symlink_status(target, error);
    if (!fs::exists(status)) {
        TRY(place(asset, target));
        undo.wrote(target, std::nullopt);
        return {};
    }
    // The bytes behind a link are compared only when it points inside "assets".
    const fs::path existing
        = fs::is_symlink(status) ? TRY(project::resolve_project_asset_file(root, asset.record.path)) : target;
    auto previous = crypto::sha256_file_hex(existing, "read", "read");
    if (!previous)
        return fail(
            fmt::format("Could not read existing website asset {}: {}", target.string(), previous.error()));
    if (*previous == asset.sha256) return {};
    // What stood there waits beside it, under a name like an atomic write's temporary file, until
    // the install is kept or undone.
    const fs::path aside = folder / files::temporary_file_name();
    if (const int moved = files::rename_without_replacing(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str()))
        return fail(files::io_error("install", target, os_error_text(moved)));
    undo.wrote(target, aside);
    return place(asset, target);
}

// Steps from the manifest read to the validation. The manifest is read again under the project's
// lock after every download has arrived and the lock is held until the validation, so an asset
// import or another download that finishes meanwhile is never lost between the read and the write.
// `root` is canonical.
Result<std::vector<std::string>> install_assets(const fs::path& root, std::vector<DownloadedAsset>& assets)
{
    auto update = TRY(AssetsManifestUpdate::begin(root));
    model::AssetsManifest& manifest = update.manifest();
    TRY(check_conflicts(manifest, assets));

    InstallUndo undo(update);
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
    undo.wrote_manifest();
    if (auto listed = project::list_assets_from_root(root); !listed)
        return fail("Downloaded website assets did not pass local validation: " + listed.error());
    undo.keep();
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
    AssetFileWriter writer;
    std::vector<DownloadedAsset> assets;
    assets.reserve(downloads.size());
    for (const auto& download : downloads) {
        TRY(validated_candidate_path(root, download.path, "assets/"));
        std::string url = TRY(image_url(download, endpoints));
        assets.push_back(TRY(download_asset(*client, download, std::move(url), folder, writer)));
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
