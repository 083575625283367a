#include "cloud/sync/revision_download.h"

#include "cloud/account/progress_record.h"
#include "cloud/account/request.h"
#include "cloud/account/transfer_queue.h"
#include "cloud/account/transfer_registry.h"
#include "cloud/sync/asset_file_writer.h"
#include "cloud/sync/cloud_candidate.h"
#include "cloud/sync/prepared_cloud_snapshot.h"
#include "cloud/sync/sync_metadata.h"
#include "model/scene_metadata.h"
#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/http/client.h"
#include "platform/ids.h"
#include "platform/json/record.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/saturating.h"
#include "project/assets_manifest_validation.h"
#include "project/file_limits.h"
#include "project/leftovers.h"
#include "project/load.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace cloud {

namespace fs = std::filesystem;

namespace {

using G = AssetDownloadGrant;
const auto grant_fields = json::record<G>("AssetDownloadGrant", json::required("path", &G::path),
    json::required("sha256", &G::sha256), json::required("mimeType", &G::mime_type),
    json::required("byteLength", &G::byte_length), json::required("downloadUrl", &G::download_url));

using R = AssetDownloadGrantResponse;
const auto response_fields
    = json::record<R>("AssetDownloadGrantResponse", json::required("assets", &R::assets));

constexpr uint64_t max_attempts = 3;
constexpr size_t download_connections = 4;
constexpr auto connect_limit = std::chrono::seconds(10);
constexpr auto get_limit = std::chrono::seconds(300);
constexpr std::string_view downloading_text = "Downloading private source assets";
constexpr std::string_view failed_download_text = "Private source asset download failed.";

// "assets/logo.png" is fetched into "assets/logo.{id}.incoming".
fs::path incoming_path(const fs::path& destination)
{
    fs::path temporary = destination;
    temporary.replace_extension(ids::uuid_v4_simple() + ".incoming");
    return temporary;
}

// The Content-Type's media type up to the first ";", when the header holds only tab and visible
// ASCII; otherwise (or without the header) nothing is compared.
bool acceptable_media_type(const http::PendingResponse& response, std::string_view expected)
{
    const auto header = response.header("Content-Type");
    if (!header) return true;
    for (const unsigned char c : *header)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return true;
    return header->substr(0, header->find(';')) == expected;
}

bool declared_length_is(const http::PendingResponse& response, uint64_t expected)
{
    const auto header = response.header("Content-Length");
    if (!header || header->empty()) return false;
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), length);
    return error == std::errc() && end == header->data() + header->size() && length == expected;
}

// What the downloaders of one revision share: the queue of files, the byte count of every record,
// and the channel (one record at a time).
struct DownloadRun {
    const RevisionDownload& download;
    const std::vector<AssetDownloadGrant>& grants;
    http::Client& client;
    uint64_t total = 0;
    std::mutex mutex;
    uint64_t completed = 0; // bytes received of files installed or still downloading
    // One record per received chunk: only the figure changes, the rest is written once.
    CloudProgressRecord record;
    TransferQueue queue;

    DownloadRun(const RevisionDownload& download, const std::vector<AssetDownloadGrant>& grants,
        http::Client& client, uint64_t total)
        : download(download)
        , grants(grants)
        , client(client)
        , total(total)
        , record(download.operation_id, "downloading", total, true, downloading_text)
        , queue(grants.size(), download.cancel)
    {
    }

    bool superseded(size_t index) const { return queue.superseded(index); }
    void received(uint64_t bytes)
    {
        std::lock_guard lock(mutex);
        completed = numeric::saturating_add(completed, bytes);
        record.report(download.progress, completed);
    }
    // The bytes of an attempt that did not install its file no longer count.
    void dropped(uint64_t bytes)
    {
        std::lock_guard lock(mutex);
        completed -= std::min(completed, bytes);
    }
    Result<void> wait_for_retry(uint64_t attempt)
    {
        {
            std::lock_guard lock(mutex);
            report_cloud_progress(download.progress, download.operation_id, "downloading", completed, total,
                true, retrying_text);
        }
        std::this_thread::sleep_for(transfer_retry_delay(download.operation_id, attempt));
        return check_cloud_operation(download.cancel);
    }
};

constexpr std::string_view superseded_text = "an earlier asset failed";

enum class Attempt { Done, Repeatable };

// The body of one successful response into a temporary file, hashed and written on the writer's
// thread, then checked and renamed into place. Every failure here is repeatable unless the
// transfer was canceled.
Result<void> receive_file(DownloadRun& run, AssetFileWriter& writer, http::PendingResponse& response,
    size_t index, const fs::path& destination, const fs::path& temporary)
{
    const AssetDownloadGrant& grant = run.grants[index];
    files::FileDescriptor file(
        files::open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, files::Flush::Skip));
    if (!file) return fail(files::io_error("create", temporary, os_error_text(errno)));
    writer.begin(std::move(file), temporary);

    uint64_t received = 0;
    std::optional<std::string> stopped; // the chunk step's own failure, as opposed to the body's
    auto read = response.read_into([&](std::string_view chunk) -> Result<void> {
        if (chunk.empty()) return {};
        auto step = [&]() -> Result<void> {
            TRY(check_cloud_operation(run.download.cancel));
            if (run.superseded(index)) return fail(std::string(superseded_text));
            if (__builtin_add_overflow(received, chunk.size(), &received))
                return fail("Downloaded asset size overflowed.");
            if (received > grant.byte_length)
                return fail(fmt::format("Cloud asset {} exceeded its declared size.", grant.path));
            TRY(writer.append(chunk));
            run.received(chunk.size());
            return {};
        }();
        if (!step) stopped = step.error();
        return step;
    });
    auto verdict = [&]() -> Result<void> {
        if (!read) {
            writer.abandon();
            if (stopped) return fail(*stopped);
            return fail(fmt::format("Cloud asset {} download stopped: {}", grant.path, read.error()));
        }
        const std::string digest = TRY(writer.finish());
        if (received != grant.byte_length || digest != grant.sha256)
            return fail(fmt::format("Cloud asset {} failed its SHA-256 check.", grant.path));
        // The staging folder goes to disk as a whole before it is installed.
        if (const auto moved = files::rename(temporary, destination, files::Replace::Yes, files::Flush::Skip);
            !moved)
            return fail(files::io_error("install", destination, moved.code().message()));
        return {};
    }();
    if (!verdict) run.dropped(received);
    return verdict;
}

Result<Attempt> try_once(DownloadRun& run, AssetFileWriter& writer, size_t index, const fs::path& destination,
    std::string& last_failure)
{
    const AssetDownloadGrant& grant = run.grants[index];
    const auto& cancel = run.download.cancel;
    TRY(check_cloud_operation(cancel));
    http::Request request;
    request.url = grant.download_url;
    // Storage gets nothing of ours: no authorisation, no "Accept".
    request.without_headers = {"Accept"};
    auto response = send_cancelable_asset_request(run.client, std::move(request), cancel);
    if (!response) {
        TRY(check_cloud_operation(cancel));
        last_failure = fmt::format("Could not download {}: {}", grant.path, response.error());
        return Attempt::Repeatable;
    }
    const long status = response->status();
    if (!http::is_success(status)) {
        last_failure = fmt::format(
            "Cloud rejected download {} with status {}.", grant.path, http::status_text(status));
        if (http::is_retryable_status(status)) return Attempt::Repeatable;
        return fail(last_failure);
    }
    if (!declared_length_is(*response, grant.byte_length))
        return fail(fmt::format("Cloud asset {} has an unexpected byte length.", grant.path));
    if (!acceptable_media_type(*response, grant.mime_type))
        return fail(fmt::format("Cloud asset {} has an unexpected MIME type.", grant.path));

    const fs::path temporary = incoming_path(destination);
    auto received = receive_file(run, writer, *response, index, destination, temporary);
    if (received) return Attempt::Done;
    (void)files::remove_file(temporary);
    TRY(check_cloud_operation(cancel));
    last_failure = std::move(received).error();
    return Attempt::Repeatable;
}

// File `index`, every attempt, until it is installed or fails for good. A file whose result no
// longer counts (an earlier one failed for good) ends after its current attempt.
Result<void> download_one(DownloadRun& run, AssetFileWriter& writer, size_t index)
{
    const auto& download = run.download;
    const AssetDownloadGrant& grant = run.grants[index];
    TRY(check_cloud_operation(download.cancel));
    const fs::path destination = TRY(validated_candidate_path(download.staging, grant.path, "assets/"));
    TRY(check_handed_over_url(grant.download_url, download.endpoints));
    std::string last_failure(failed_download_text);
    for (uint64_t attempt = 0; attempt < max_attempts; ++attempt) {
        if (run.superseded(index)) return fail(std::string(superseded_text));
        if (TRY(try_once(run, writer, index, destination, last_failure)) == Attempt::Done) return {};
        if (attempt + 1 < max_attempts && !run.superseded(index)) TRY(run.wait_for_retry(attempt));
    }
    return fail(last_failure);
}

// One connection's share: files taken in the grants' order until none is left or one failed.
void download_files(DownloadRun& run)
{
    AssetFileWriter writer;
    run.queue.drain([&](size_t index) { return download_one(run, writer, index); });
}

// The first entry of `scenes` whose metadata id is `id`.
const json::Value* scene_entry(const json::Value& scenes, std::string_view id)
{
    for (const json::Value& entry : scenes.as_array()) {
        const json::Value* metadata = entry.is_object() ? entry.find("metadata") : nullptr;
        const json::Value* found = metadata && metadata->is_object() ? metadata->find("id") : nullptr;
        if (found && found->is_string() && found->as_string() == id) return &entry;
    }
    return nullptr;
}

// The files of a revision's snapshot, checked and rendered, and where each goes.
struct SnapshotPlan {
    RevisionSnapshotFiles files;
    std::vector<fs::path> targets; // beside `files.tree`, entry by entry
    void add(std::string path, fs::path target, std::string bytes)
    {
        files.tree.push_back({std::move(path), std::move(bytes)});
        targets.push_back(std::move(target));
    }
};

// `value` as pretty JSON with a final newline, within the limit of its kind of file: the open
// would refuse it anyway, and refused now, nothing of the revision reaches the disk.
Result<void> add_json(SnapshotPlan& plan, std::string path, fs::path target, const json::Value& value,
    project::ProjectFileKind kind)
{
    std::string bytes = json::to_pretty(value);
    bytes += '\n';
    TRY(project::check_file_size(kind, path, bytes.size(), "install"));
    plan.add(std::move(path), std::move(target), std::move(bytes));
    return {};
}

Result<void> plan_scene(
    const fs::path& staging, const model::SceneRef& reference, const json::Value& scenes, SnapshotPlan& plan)
{
    const json::Value* entry = scene_entry(scenes, reference.id);
    if (!entry) return fail(fmt::format("Cloud revision is missing scene {}.", reference.id));
    const json::Value& metadata = *entry->find("metadata");
    if (auto typed = json::from_value<model::SceneMetadata>(metadata); !typed)
        return fail(fmt::format("Cloud scene {} is invalid: {}", reference.id, typed.error()));
    const json::Value* code = entry->find("code");
    if (!code || !code->is_string())
        return fail(fmt::format("Cloud revision scene {} has no UTF-8 source.", reference.id));
    fs::path scene_file = TRY(validated_candidate_path(staging, reference.scene_path, "scenes/"));
    fs::path code_file = TRY(validated_candidate_path(staging, reference.code_path, "code/"));
    TRY(add_json(plan, reference.scene_path, std::move(scene_file), metadata,
        project::ProjectFileKind::SceneMetadata));
    TRY(project::check_file_size(
        project::ProjectFileKind::SceneCode, reference.code_path, code->as_string().size(), "install"));
    plan.add(reference.code_path, std::move(code_file), code->as_string());
    return {};
}

// Every check of the snapshot, before anything is written.
Result<SnapshotPlan> plan_revision_snapshot(const fs::path& staging, const json::Value& snapshot)
{
    const json::Value* manifest = snapshot.is_object() ? snapshot.find("manifest") : nullptr;
    if (!manifest) return fail("Cloud revision is missing project.json.");
    const json::Value* assets = snapshot.find("assetsManifest");
    if (!assets) return fail("Cloud revision is missing assets.manifest.json.");
    const json::Value* scenes = snapshot.find("scenes");
    if (!scenes || !scenes->is_array()) return fail("Cloud revision is missing its scene files.");

    auto typed_manifest = json::from_value<model::ProjectManifest>(*manifest);
    if (!typed_manifest) return fail("Cloud project manifest is invalid: " + typed_manifest.error());
    auto typed_assets = json::from_value<model::AssetsManifest>(*assets);
    if (!typed_assets) return fail("Cloud asset manifest is invalid: " + typed_assets.error());

    SnapshotPlan plan;
    plan.files.manifest = std::move(*typed_manifest);
    plan.files.assets_manifest = std::move(*typed_assets);
    const size_t count = 2 + 2 * plan.files.manifest.scenes.size();
    plan.files.tree.reserve(count);
    plan.targets.reserve(count);
    TRY(add_json(plan, "project.json", staging / "project.json", *manifest,
        project::ProjectFileKind::ProjectManifest));
    TRY(add_json(plan, "assets.manifest.json", staging / "assets.manifest.json", *assets,
        project::ProjectFileKind::AssetsManifest));
    for (const auto& reference : plan.files.manifest.scenes)
        TRY(plan_scene(staging, reference, *scenes, plan));
    return plan;
}

Result<void> write_snapshot_files(const SnapshotPlan& plan)
{
    for (size_t i = 0; i < plan.targets.size(); ++i)
        TRY(write_staged_file(plan.targets[i], plan.files.tree[i].bytes));
    return {};
}

Result<std::vector<AssetDownloadGrant>> request_download_grants(const RevisionDownload& download,
    std::string_view workspace_id, const CloudRevisionResponse& revision, const CloudSession& session)
{
    JsonCall call {"POST", download.endpoints.api_base + "/desktop/v1/workspaces/assets/download",
        json::Object {
            {"workspaceId", std::string(workspace_id)}, {"revisionId", revision.revision.revision_id}},
        session.access_token.duplicate(), grant_reply_limit};
    auto reply = TRY(send_json<AssetDownloadGrantResponse>(call, download.cancel));
    return std::move(reply.assets);
}

// The folders the granted files go into, each made once before the downloads begin: connections
// that each made their own file's folder would race to make the same one.
Result<void> make_asset_folders(const fs::path& staging, const std::vector<AssetDownloadGrant>& grants)
{
    std::set<fs::path> folders;
    for (const auto& grant : grants)
        folders.insert(TRY(validated_candidate_path(staging, grant.path, "assets/")).parent_path());
    for (const auto& folder : folders)
        TRY(files::create_directories(folder, "create"));
    return {};
}

// The downloads, with `meanwhile` run on the calling thread while they go on: its failure is
// reported before any download's, as that work came first. Each granted file goes through a
// temporary "{stem}.{id}.incoming" file renamed into place once its length and SHA-256 match
// (three attempts each); the failure reported is that of the first file in the grants' order that
// failed for good, and no new file is begun once one has failed.
Result<void> download_assets(const RevisionDownload& download, const std::vector<AssetDownloadGrant>& grants,
    const std::function<Result<void>()>& meanwhile)
{
    uint64_t total = 0;
    for (const auto& grant : grants)
        if (__builtin_add_overflow(total, grant.byte_length, &total))
            return fail("Cloud asset byte total overflowed.");
    report_cloud_progress(
        download.progress, download.operation_id, "downloading", 0, total, true, downloading_text);
    auto client = http::Client::create({.timeout = get_limit, .connect_timeout = connect_limit});
    if (!client) return fail("Private Cloud download client could not start: " + client.error());
    TRY(make_asset_folders(download.staging, grants));
    DownloadRun run(download, grants, *client, total);
    // A few connections at once: one alone waits on the server for each file's first bytes and on
    // its own hashing and writing; without other work the calling thread is one.
    run.queue.run(
        download_connections, [&run] { download_files(run); }, meanwhile);
    TRY(check_cloud_operation(download.cancel));
    if (auto failure = run.queue.failure()) return fail(std::move(*failure));
    return {};
}

} // namespace

JSON_DEFINE_READ(AssetDownloadGrant, grant_fields)
JSON_DEFINE_READ(AssetDownloadGrantResponse, response_fields)

Result<void> match_download_grants(const fs::path& staging, const model::AssetsManifest& assets,
    const std::vector<AssetDownloadGrant>& grants)
{
    for (const auto& grant : grants)
        TRY(validated_candidate_path(staging, grant.path, "assets/"));
    if (grants.size() != assets.assets.size()) return fail(std::string(ungranted_assets_text));
    std::map<std::string_view, const model::AssetManifestEntry*> entries;
    for (const auto& entry : assets.assets)
        entries.emplace(entry.path, &entry);
    std::map<std::string_view, bool> granted;
    for (const auto& grant : grants) {
        const auto entry = entries.find(grant.path);
        if (entry == entries.end() || !granted.emplace(grant.path, true).second)
            return fail(std::string(ungranted_assets_text));
        const auto& wanted = *entry->second;
        if (wanted.sha256 != grant.sha256 || wanted.byte_length != grant.byte_length
            || wanted.mime_type != grant.mime_type)
            return fail(std::string(ungranted_assets_text));
    }
    // As many distinct granted paths as entries, each an entry's: every entry is granted (a
    // manifest that names one path twice cannot be granted whole).
    if (granted.size() != entries.size()) return fail(std::string(ungranted_assets_text));
    return {};
}

Result<model::LoadedProject> materialize_cloud_revision_candidate(const RevisionDownload& download,
    std::string_view workspace_id, const CloudRevisionResponse& revision, const CloudSession& session)
{
    TRY(check_cloud_operation(download.cancel));
    auto plan = TRY(plan_revision_snapshot(download.staging, revision.snapshot));
    auto& files = plan.files;
    if (files.manifest.workspace_id != workspace_id)
        return fail("Cloud revision belongs to another portable workspace.");
    if (files.assets_manifest.assets.empty()) {
        TRY(write_snapshot_files(plan));
    } else {
        // The staged load refuses an entry over the size limit anyway; refused now, its bytes are
        // not fetched first.
        for (const auto& entry : files.assets_manifest.assets)
            TRY(project::check_asset_entry_size(entry));
        const auto grants = TRY(request_download_grants(download, workspace_id, revision, session));
        const auto held = hold_url_secrets(grants, &AssetDownloadGrant::download_url);
        TRY(match_download_grants(download.staging, files.assets_manifest, grants));
        // Checked already, the snapshot's files are written while the assets download.
        TRY(download_assets(download, grants, [&] { return write_snapshot_files(plan); }));
        // Every file now matches its entry, so the manifest is current: written after the last
        // asset, it is newer than "assets" and the staged load does not hash the revision again.
        TRY(write_pretty_json(
            download.staging / "assets.manifest.json", *revision.snapshot.find("assetsManifest")));
    }
    TRY(check_cloud_operation(download.cancel));
    report_cloud_progress(download.progress, download.operation_id, "validating", 0, 0, true,
        "Validating the staged Cloud project");
    auto project = TRY(project::load_project_from_root(download.staging));
    // The staged tree is what was just written: its bytes are hashed as kept, not read back, with
    // "project.json" as the staged manifest writes it, as for any other snapshot hash.
    for (auto& entry : files.tree)
        if (entry.path == "project.json")
            entry.bytes = TRY(pretty_json_bytes(project.manifest, "Cloud project manifest"));
    if (TRY(project_format::canonical_snapshot_hash(std::move(files.tree)))
        != revision.revision.snapshot_hash)
        return fail("Downloaded Cloud project failed its canonical snapshot check.");
    TRY(flush_staged_files(download.staging));
    return project;
}

Result<void> flush_staged_files(const fs::path& folder)
{
    files::FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle || ::syncfs(handle.get()) != 0)
        return fail(files::io_error("flush", folder, os_error_text(errno)));
    return {};
}

uint64_t listed_asset_bytes(const json::Value& snapshot)
{
    const json::Value* manifest = snapshot.is_object() ? snapshot.find("assetsManifest") : nullptr;
    const json::Value* assets = manifest && manifest->is_object() ? manifest->find("assets") : nullptr;
    if (!assets || !assets->is_array()) return 0;
    uint64_t total = 0;
    for (const json::Value& entry : assets->as_array()) {
        const json::Value* length = entry.is_object() ? entry.find("byteLength") : nullptr;
        uint64_t bytes = 0;
        if (length && length->is_unsigned())
            bytes = length->as_unsigned();
        else if (length && length->is_signed() && length->as_signed() >= 0)
            bytes = static_cast<uint64_t>(length->as_signed());
        if (__builtin_add_overflow(total, bytes, &total)) return UINT64_MAX;
    }
    return total;
}

} // namespace cloud
