#include "cloud/sync/project_asset_upload.h"

#include "cloud/account/progress_record.h"
#include "cloud/account/request.h"
#include "cloud/account/transfer_queue.h"
#include "cloud/account/transfer_registry.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/http/client.h"
#include "platform/json/record.h"
#include "platform/os_error.h"
#include "platform/saturating.h"
#include "project/assets_store.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cloud {

namespace fs = std::filesystem;

namespace {

using G = AssetUploadGrant;
const auto grant_fields = json::record<G>("AssetUploadGrant", json::required("sha256", &G::sha256),
    json::required("uploadUrl", &G::upload_url), json::required("headers", &G::headers))
                              .array_form();

using R = AssetUploadGrantResponse;
const auto response_fields
    = json::record<R>("AssetUploadGrantResponse", json::required("missing", &R::missing));

constexpr uint64_t max_attempts = 3;
constexpr size_t upload_connections = 4;
constexpr std::string_view uploading_text = "Uploading private source assets";

const model::AssetManifestEntry* entry_for(const model::AssetsManifest& assets, std::string_view sha256)
{
    for (const auto& entry : assets.assets)
        if (entry.sha256 == sha256) return &entry;
    return nullptr;
}

JsonCall cloud_call(
    const ProjectAssetUpload& upload, std::string_view path, json::Value body, size_t reply_limit)
{
    return {"POST", upload.endpoints.api_base + std::string(path), std::move(body),
        upload.session->access_token.duplicate(), reply_limit};
}

// The uploads of one push, several at once (the queue hands out the files and keeps the first
// failure), and their records in the order that one upload after another would send them: the first
// unfinished file's records go out as they happen, a later file's wait until every file before it has
// finished. A file's figures do not depend on the others (the bytes of the files before it plus its own), so
// only their order needs keeping.
class UploadRun {
public:
    UploadRun(const ProjectAssetUpload& upload, size_t files)
        : m_upload(upload)
        , m_record(upload.operation_id, "uploading", upload.total_bytes, true, uploading_text)
        , m_queue(files, upload.cancel)
        , m_waiting(files)
        , m_finished(files, false)
    {
    }

    const ProjectAssetUpload& upload() const { return m_upload; }
    TransferQueue& queue() { return m_queue; }
    bool superseded(size_t index) const { return m_queue.superseded(index); }

    void chunk(size_t index, uint64_t completed) { add(index, {false, completed}); }
    void retrying(size_t index, uint64_t completed) { add(index, {true, completed}); }
    void finished(size_t index)
    {
        std::lock_guard lock(m_mutex);
        m_finished[index] = true;
        while (m_head < m_finished.size() && m_finished[m_head]) {
            ++m_head;
            if (m_head == m_finished.size()) break;
            for (const Event& event : m_waiting[m_head])
                send(event);
            m_waiting[m_head] = {};
        }
    }

private:
    struct Event {
        bool retrying = false;
        uint64_t completed = 0;
    };
    void add(size_t index, Event event)
    {
        std::lock_guard lock(m_mutex);
        if (index == m_head)
            send(event);
        else
            m_waiting[index].push_back(event);
    }
    void send(const Event& event)
    {
        if (event.retrying)
            report_cloud_progress(m_upload.progress, m_upload.operation_id, "uploading", event.completed,
                m_upload.total_bytes, true, retrying_text);
        else
            m_record.report(m_upload.progress, event.completed);
    }

    const ProjectAssetUpload& m_upload;
    const CloudProgressRecord m_record; // "uploading" with the upload's total
    TransferQueue m_queue;
    std::mutex m_mutex;
    size_t m_head = 0; // the first file not finished: its records go out at once
    std::vector<std::vector<Event>> m_waiting; // the records of later files, in their order
    std::vector<bool> m_finished;
};

constexpr std::string_view superseded_text = "an earlier asset failed";

// The chunk step around one open file. libcurl asks for a whole buffer at a time: the file is read
// into it with one call, and every piece of at most 4 KiB of what was read is then checked against
// the cancel flag, counted and reported in order, before the buffer goes back to libcurl.
class ChunkedFileSource {
public:
    ChunkedFileSource(
        UploadRun& run, size_t index, files::FileDescriptor file, uint64_t length, uint64_t done_before)
        : m_run(run)
        , m_index(index)
        , m_file(std::make_shared<files::FileDescriptor>(std::move(file)))
        , m_remaining(length)
        , m_done_before(done_before)
    {
    }

    Result<size_t> operator()(std::span<char> buffer)
    {
        if (m_remaining == 0 || buffer.empty()) return size_t(0);
        const auto& cancel = m_run.upload().cancel;
        if (cancel->load(std::memory_order_relaxed)) return fail(std::string(sync_canceled_text));
        if (m_run.superseded(m_index)) return fail(std::string(superseded_text));
        const size_t want = std::min<uint64_t>(buffer.size(), m_remaining);
        ssize_t count = 0;
        do {
            count = ::read(m_file->get(), buffer.data(), want);
        } while (count < 0 && errno == EINTR);
        if (count < 0) return fail(fmt::format("the file could not be read: {}", os_error_text(errno)));
        // Zero: shorter than announced, and the request fails on its length.
        const size_t got = static_cast<size_t>(count);
        for (size_t piece = 0; piece < got; piece += upload_chunk_bytes) {
            if (piece > 0 && cancel->load(std::memory_order_relaxed))
                return fail(std::string(sync_canceled_text));
            const size_t length = std::min(upload_chunk_bytes, got - piece);
            m_remaining -= length;
            m_streamed += length;
            m_run.chunk(m_index, numeric::saturating_add(m_done_before, m_streamed));
        }
        return got;
    }

private:
    UploadRun& m_run;
    size_t m_index;
    std::shared_ptr<files::FileDescriptor> m_file; // shared: the client copies its body source
    uint64_t m_remaining;
    uint64_t m_done_before;
    uint64_t m_streamed = 0;
};

enum class Attempt { Done, Repeatable };

struct AssetFile {
    size_t index;
    const model::AssetManifestEntry* entry;
    fs::path path;
};

Result<Attempt> put_once(http::Client& client, UploadRun& run, const AssetUploadGrant& grant,
    const AssetFile& asset, uint64_t done, std::string& last_failure)
{
    const ProjectAssetUpload& upload = run.upload();
    TRY(check_cloud_operation(upload.cancel));
    auto opened = files::open_without_following(asset.path);
    files::FileDescriptor file = opened ? std::move(*opened) : files::FileDescriptor();
    if (!file)
        return fail(
            fmt::format("Could not open {} for upload: {}", asset.path.string(), os_error_text(errno)));

    http::Request request;
    request.method = "PUT";
    request.url = grant.upload_url;
    TRY(add_grant_headers(request, grant));
    const uint64_t length = asset.entry->byte_length;
    request.streamed_body
        = http::StreamedBody {ChunkedFileSource(run, asset.index, std::move(file), length, done), length};

    auto response = send_cancelable_asset_request(client, std::move(request), upload.cancel);
    if (!response) {
        if (upload.cancel->load(std::memory_order_relaxed)) return fail(std::string(sync_canceled_text));
        last_failure
            = fmt::format("Could not upload source asset {}: {}", asset.entry->path, response.error());
        return Attempt::Repeatable;
    }
    const long status = response->status();
    if (http::is_success(status)) return Attempt::Done;
    last_failure = fmt::format(
        "Cloud rejected source asset {} with status {}.", asset.entry->path, http::status_text(status));
    if (http::is_retryable_status(status)) return Attempt::Repeatable;
    return fail(last_failure);
}

Result<void> upload_one(http::Client& client, UploadRun& run, const AssetUploadGrant& grant,
    const model::AssetManifestEntry& entry, size_t index, uint64_t done)
{
    const ProjectAssetUpload& upload = run.upload();
    TRY(check_cloud_operation(upload.cancel));
    TRY(check_handed_over_url(grant.upload_url, upload.endpoints));
    // The same containment rule as every other asset read: a link at a manifest path cannot send a
    // file from outside the project's "assets" folder.
    const fs::path path = TRY(project::resolve_project_asset_file(upload.root, entry.path));
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        return fail(
            fmt::format("Could not inspect {} before upload: {}", path.string(), os_error_text(errno)));
    if (static_cast<uint64_t>(status.st_size) != entry.byte_length)
        return fail(fmt::format("Source asset {} changed before upload.", entry.path));

    std::string last_failure;
    for (uint64_t attempt = 0; attempt < max_attempts; ++attempt) {
        if (run.superseded(index)) return fail(std::string(superseded_text));
        if (TRY(put_once(client, run, grant, {index, &entry, path}, done, last_failure)) == Attempt::Done)
            return {};
        if (attempt + 1 < max_attempts && !run.superseded(index)) {
            run.retrying(index, done);
            std::this_thread::sleep_for(transfer_retry_delay(upload.operation_id, attempt));
            TRY(check_cloud_operation(upload.cancel));
        }
    }
    return fail(last_failure);
}

// One connection's share: files taken in the grants' order until none is left or one failed.
void upload_files(http::Client& client, UploadRun& run, const std::vector<AssetUploadGrant>& grants,
    const std::vector<const model::AssetManifestEntry*>& entries, const std::vector<uint64_t>& done_before)
{
    run.queue().drain([&](size_t index) -> Result<void> {
        TRY(upload_one(client, run, grants[index], *entries[index], index, done_before[index]));
        run.finished(index);
        return {};
    });
}

} // namespace

JSON_DEFINE_READ(AssetUploadGrant, grant_fields)
JSON_DEFINE_READ(AssetUploadGrantResponse, response_fields)

bool valid_upload_header_name(std::string_view name)
{
    if (name.empty()) return false;
    for (const unsigned char c : name) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

bool valid_upload_header_value(std::string_view value)
{
    for (const unsigned char c : value) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

Result<void> add_grant_headers(http::Request& request, const AssetUploadGrant& grant)
{
    for (const auto& [name, value] : grant.headers) {
        if (!valid_upload_header_name(name)) return fail("Cloud returned an invalid upload header name.");
        if (!valid_upload_header_value(value)) return fail("Cloud returned an invalid upload header value.");
        // Header names are case-insensitive; the grant's are sent in lower case, as HTTP/2 would.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
            [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        request.headers.emplace_back(std::move(lower), value);
    }
    request.without_headers = {"Accept"};
    return {};
}

Result<void> upload_project_assets(const ProjectAssetUpload& upload)
{
    const auto& assets = upload.assets->assets;
    if (assets.empty()) return {};

    json::Array records;
    json::Array hashes;
    for (const auto& entry : assets) {
        records.push_back(json::Object {
            {"sha256", entry.sha256}, {"mimeType", entry.mime_type}, {"byteLength", entry.byte_length}});
        hashes.push_back(entry.sha256);
    }
    auto grants = TRY(send_json_with_network_retry<AssetUploadGrantResponse>(
        cloud_call(upload, "/desktop/v1/workspaces/assets/prepare",
            json::Object {{"workspaceId", upload.workspace_id}, {"reservationId", upload.reservation_id},
                {"assets", std::move(records)}},
            grant_reply_limit),
        upload.cancel, upload.operation_id)
                          .get());
    const auto held = hold_url_secrets(grants.missing, &AssetUploadGrant::upload_url);

    uint64_t granted_bytes = 0;
    std::vector<const model::AssetManifestEntry*> entries;
    for (const auto& grant : grants.missing) {
        const auto* entry = entry_for(*upload.assets, grant.sha256);
        if (!entry) return fail("Cloud requested an asset that is not in the canonical manifest.");
        if (__builtin_add_overflow(granted_bytes, entry->byte_length, &granted_bytes))
            return fail("Source asset byte total overflowed.");
        entries.push_back(entry);
    }

    uint64_t done = upload.asset_bytes > granted_bytes ? upload.asset_bytes - granted_bytes : 0;
    report_cloud_progress(
        upload.progress, upload.operation_id, "uploading", done, upload.total_bytes, true, uploading_text);

    if (!grants.missing.empty()) {
        auto client = http::Client::create(
            {.timeout = storage_request_limit, .connect_timeout = storage_connect_limit});
        if (!client) return fail("Private Cloud upload client could not start: " + client.error());
        // Each file's figures start from the bytes of the files before it, as one after another.
        std::vector<uint64_t> done_before;
        done_before.reserve(entries.size());
        for (const auto* entry : entries) {
            done_before.push_back(done);
            done = numeric::saturating_add(done, entry->byte_length);
        }
        UploadRun run(upload, entries.size());
        // A few connections at once: one alone waits on the server's reply after each file, and
        // the records of every piece cost as much as sending it; the calling thread is one of them.
        run.queue().run(
            upload_connections, [&] { upload_files(*client, run, grants.missing, entries, done_before); });
        TRY(check_cloud_operation(upload.cancel));
        if (auto failure = run.queue().failure()) return fail(std::move(*failure));
    }

    TRY(check_cloud_operation(upload.cancel));
    TRY(send_json_with_network_retry<json::Value>(
        cloud_call(upload, "/desktop/v1/workspaces/assets/verify",
            json::Object {{"workspaceId", upload.workspace_id}, {"reservationId", upload.reservation_id},
                {"hashes", std::move(hashes)}},
            small_reply_limit),
        upload.cancel, upload.operation_id)
            .get());
    TRY(check_cloud_operation(upload.cancel));
    report_cloud_progress(upload.progress, upload.operation_id, "uploading", upload.asset_bytes,
        upload.total_bytes, true, "Private source assets ready");
    return {};
}

} // namespace cloud
