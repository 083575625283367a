#include "cloud/sync/cloud_copy.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/account/transfer_registry.h"
#include "cloud/sync/cloud_candidate.h"
#include "cloud/sync/cloud_revision.h"
#include "cloud/sync/prepared_cloud_snapshot.h"
#include "cloud/sync/revision_download.h"
#include "cloud/sync/sync_metadata.h"
#include "cloud/sync/workspace_status.h"
#include "platform/files.h"
#include "platform/ids.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "platform/time.h"
#include "project/file_limits.h"
#include "project/leftovers.h"
#include "project/load.h"
#include "project/project_file_writes.h"
#include "project/project_lock.h"
#include "project/project_store.h"

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <utility>

namespace cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view no_parent_for_copy_text = "Project folder has no parent for a Cloud copy.";
constexpr int max_copy_choices = 10000;

// What both commands check first: the link, the local hash (after the first-sync migration) and
// the sidecar's last synced hash.
struct ConflictSides {
    fs::path root;
    SyncMetadata sidecar;
    model::LoadedProject project;
    std::string local_hash;
    // What the local snapshot holds, for a reply that commits nothing.
    uint64_t canonical_bytes = 0;
    model::AssetsManifest assets_manifest;
};

Result<ConflictSides> read_conflict_sides(const CloudContext& state)
{
    auto root = TRY(project_root(state));
    auto sidecar = TRY(read_sync_metadata(root));
    if (!sidecar) return fail(std::string(sync_before_resolving_text));
    auto project = TRY(project::migrate_project_for_first_sync(root));
    auto local = TRY(snapshot_value(root, project));
    return ConflictSides {std::move(root), std::move(*sidecar), std::move(project),
        std::move(local.snapshot_hash), local.canonical_bytes, std::move(local.assets_manifest)};
}

bool both_changed(const ConflictSides& sides, std::string_view head_hash)
{
    const auto& synced = sides.sidecar.last_synced_snapshot_hash;
    return sides.local_hash != synced && head_hash != synced;
}

// Where a copy stands until the project points at it. A process that ends between the commit and
// that write leaves a workspace in the cloud that nothing local names; the retry asks the cloud
// where that workspace stands and goes on from there instead of making a second copy. The copy and
// what the cloud named of it are kept apart from the keys of the commit in flight: those change
// with every attempt whose files or base differ, and such an attempt may fail.
constexpr std::string_view copy_attempt_file = ".kestrovan/cloud-copy-attempt.json";

// The keys of one commit, which go out again whenever that very commit (these files on this base)
// is sent again, so that the cloud applies it once.
struct CommitKeys {
    std::string reservation_id;
    std::string idempotency_key;
    std::string snapshot_hash;
    std::optional<std::string> base_revision_id;
};

struct CopyAttempt {
    std::string workspace_id;
    // The copy's revision as the cloud named it, from a commit reply or the copy's head: once the
    // project is linked, the revision its sidecar names while nothing has moved it on since.
    std::optional<std::string> cloud_revision_id;
    CommitKeys in_flight;
};

// An attempt as recorded, with the workspace whose conflict it resolves.
struct RecordedAttempt {
    std::string from_workspace;
    CopyAttempt attempt;
};

CommitKeys fresh_keys(std::string snapshot_hash, std::optional<std::string> base)
{
    return {ids::uuid_v4_simple(), ids::uuid_v4_simple(), std::move(snapshot_hash), std::move(base)};
}

// The recorded attempt, whichever workspace it comes from; none when there is none or it cannot be
// read. A record written before the copy's revision and the commit's base were kept has neither:
// its keys were those of a commit without a base. The caller holds the project lock.
std::optional<RecordedAttempt> read_recorded_attempt(const fs::path& root)
{
    const auto bytes = files::read_file(root / copy_attempt_file, project::max_record_file_bytes);
    if (!bytes) return std::nullopt;
    const auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    auto from = text_member(*value, "fromWorkspaceId");
    auto workspace = text_member(*value, "workspaceId");
    auto reservation = text_member(*value, "reservationId");
    auto key = text_member(*value, "idempotencyKey");
    auto hash = text_member(*value, "snapshotHash");
    if (!from || !workspace || !reservation || !key || !hash) return std::nullopt;
    if (workspace->empty() || reservation->empty() || key->empty()) return std::nullopt;
    return RecordedAttempt {std::move(*from),
        {std::move(*workspace), text_member(*value, "cloudRevisionId"),
            {std::move(*reservation), std::move(*key), std::move(*hash),
                text_member(*value, "baseRevisionId")}}};
}

// The attempt left for the workspace the project is still linked to; anything else there (none,
// another link's, unreadable) starts afresh. The caller holds the project lock.
std::optional<CopyAttempt> read_copy_attempt(const fs::path& root, std::string_view from_workspace)
{
    auto recorded = read_recorded_attempt(root);
    if (!recorded || recorded->from_workspace != from_workspace) return std::nullopt;
    return std::move(recorded->attempt);
}

// What an attempt whose project follows its copy published, when the project is still linked as
// the attempt left it: at the revision the attempt linked it to. Nothing once a push, a pull or
// another link moved it on, or when the record never named that revision.
std::optional<CloudPushResult> finished_attempt(const CopyAttempt& attempt, const SyncMetadata& sidecar,
    const model::ProjectManifest& manifest, const CloudEndpoints& endpoints)
{
    if (manifest.workspace_id != sidecar.workspace_id) return std::nullopt;
    if (!attempt.cloud_revision_id || attempt.cloud_revision_id != sidecar.last_synced_revision_id)
        return std::nullopt;
    return CloudPushResult {sidecar.workspace_id, sidecar.last_synced_revision_id,
        sidecar.last_synced_snapshot_hash, sidecar.cloud_project_id,
        workspace_open_url(endpoints, sidecar.workspace_id)};
}

// A record whose copy the project already follows is done with: the attempt finished, though a
// kill took it before it removed its record. Such a record goes; when the project is still linked
// as that attempt left it, what it published is the answer. A record of the conflict still open,
// or of a copy the project does not follow, stays. Under the project lock, so that no window's
// attempt is recorded or linked between the look and the removal.
Result<std::optional<CloudPushResult>> settle_finished_attempt(
    const fs::path& root, const CloudEndpoints& endpoints)
{
    const auto lock = project::lock_project(root);
    const auto recorded = read_recorded_attempt(root);
    const auto sidecar = TRY(read_sync_metadata(root));
    if (!recorded || !sidecar || recorded->attempt.workspace_id != sidecar->workspace_id
        || recorded->from_workspace == sidecar->workspace_id)
        return std::nullopt;
    const auto manifest = TRY(project::read_project_manifest(root / "project.json"));
    auto finished = finished_attempt(recorded->attempt, *sidecar, manifest, endpoints);
    // As after a finished attempt: a record that cannot go is read the same way next time.
    (void)files::remove_file(root / copy_attempt_file);
    return finished;
}

json::Value optional_text(const std::optional<std::string>& text)
{
    return text ? json::Value(*text) : json::Value();
}

// The caller holds the project lock.
Result<void> write_copy_attempt(
    const fs::path& root, std::string_view from_workspace, const CopyAttempt& attempt)
{
    const auto& keys = attempt.in_flight;
    const json::Value record = json::Object {{"fromWorkspaceId", std::string(from_workspace)},
        {"workspaceId", attempt.workspace_id}, {"reservationId", keys.reservation_id},
        {"idempotencyKey", keys.idempotency_key}, {"snapshotHash", keys.snapshot_hash},
        {"baseRevisionId", optional_text(keys.base_revision_id)},
        {"cloudRevisionId", optional_text(attempt.cloud_revision_id)}};
    std::string bytes = json::to_pretty(record);
    bytes += '\n';
    return files::atomic_write(root / copy_attempt_file, bytes);
}

enum class EarlierAttempt { None, Recorded };

struct CopyClaim {
    std::string workspace_id;
    EarlierAttempt earlier = EarlierAttempt::None;
};

// The copy this conflict goes to: the one an earlier attempt chose, or a new one recorded now,
// under the project lock, so that two windows keeping the local project at once choose one copy.
Result<CopyClaim> claim_copy(const fs::path& root, std::string_view from_workspace)
{
    const auto lock = project::lock_project(root);
    if (auto earlier = read_copy_attempt(root, from_workspace))
        return CopyClaim {std::move(earlier->workspace_id), EarlierAttempt::Recorded};
    const CopyAttempt fresh {ids::uuid_v4(), std::nullopt, fresh_keys({}, std::nullopt)};
    TRY(write_copy_attempt(root, from_workspace, fresh));
    return CopyClaim {fresh.workspace_id, EarlierAttempt::None};
}

// The recorded attempt at the copy, changed by `change` and written back under the project lock
// (recreated when another window's finished copy removed it meanwhile).
template<class Change>
Result<CopyAttempt> update_copy_attempt(
    const fs::path& root, std::string_view from_workspace, const std::string& workspace_id, Change change)
{
    const auto lock = project::lock_project(root);
    auto attempt = read_copy_attempt(root, from_workspace);
    if (!attempt || attempt->workspace_id != workspace_id)
        attempt = CopyAttempt {workspace_id, std::nullopt, fresh_keys({}, std::nullopt)};
    change(*attempt);
    TRY(write_copy_attempt(root, from_workspace, *attempt));
    return std::move(*attempt);
}

// A file of the project replaced whole, whose undo needs no new space on disk: its new bytes and a
// copy of its old ones are written under temporary names in its folder before anything is
// replaced, so that putting it back is one rename, also on a full disk. A temporary name that a
// kill leaves goes with the next open (project/stale_temporaries.h).
class PreparedReplacement {
public:
    static Result<PreparedReplacement> prepare(
        const fs::path& target, std::string_view old_bytes, std::string_view new_bytes)
    {
        PreparedReplacement prepared(target);
        prepared.m_new = target.parent_path() / files::temporary_file_name();
        TRY(files::atomic_write(prepared.m_new, new_bytes));
        prepared.m_old = target.parent_path() / files::temporary_file_name();
        TRY(files::atomic_write(prepared.m_old, old_bytes));
        return prepared;
    }
    PreparedReplacement(PreparedReplacement&& other) noexcept
        : m_target(std::move(other.m_target))
        , m_new(std::exchange(other.m_new, {}))
        , m_old(std::exchange(other.m_old, {}))
    {
    }
    PreparedReplacement(const PreparedReplacement&) = delete;
    PreparedReplacement& operator=(const PreparedReplacement&) = delete;
    PreparedReplacement& operator=(PreparedReplacement&&) = delete;
    ~PreparedReplacement()
    {
        for (const fs::path* left : {&m_new, &m_old})
            if (!left->empty()) (void)files::remove_file(*left);
    }

    // The new bytes at the target: the failure's text, with the target put back where the rename
    // was made before its flush failed.
    Result<void> place()
    {
        const auto placed = files::rename(m_new, m_target);
        if (placed || placed.made) m_new.clear();
        if (placed) return {};
        if (placed.made) put_back();
        return fail(files::io_error("replace", m_target, os_error_text(placed.error)));
    }
    // The old bytes back at the target, by a rename.
    void put_back()
    {
        if (m_old.empty()) return;
        if (const auto moved = files::rename(m_old, m_target); moved || moved.made) m_old.clear();
    }

private:
    explicit PreparedReplacement(fs::path target)
        : m_target(std::move(target))
    {
    }
    fs::path m_target;
    fs::path m_new;
    fs::path m_old;
};

// After the commit: "project.json" as it is now, not as it was before the upload, with only its
// workspace id changed, and the sidecar for the new workspace, under the project lock so no save
// slips between the read and the writes. Both files, new and old, are written before the first is
// replaced. The attempt is dropped last: a retry after a kill before that finds the project already
// linked to the copy. A failure puts both back by renames, also a file that took its new name
// before its folder's flush failed: a failure reply leaves the project linked as it was, even on a
// full disk, and the attempt's record lets the retry link it to the same copy.
Result<void> point_project_at(const fs::path& root, const CloudPushResult& pushed, timeutil::TimePoint now)
{
    const auto lock = project::lock_project(root);
    const auto manifest_path = root / "project.json";
    const auto sidecar_path = root / fs::path(std::string(sync_metadata_file));
    const auto old_manifest = TRY(files::read_file(manifest_path, project::max_project_manifest_file_bytes));
    const auto old_sidecar = TRY(files::read_file(sidecar_path, project::max_record_file_bytes));
    auto manifest = TRY(project::read_project_manifest(manifest_path));
    manifest.workspace_id = pushed.workspace_id;
    const auto bytes = TRY(project::project_manifest_text(manifest_path, manifest));
    std::string sidecar = json::to_pretty(synced_metadata(
        pushed.workspace_id, pushed.cloud_project_id, pushed.revision_id, pushed.snapshot_hash, now)
                                              .to_json());
    sidecar += '\n';
    auto manifest_change = TRY(PreparedReplacement::prepare(manifest_path, old_manifest, bytes));
    auto sidecar_change = TRY(PreparedReplacement::prepare(sidecar_path, old_sidecar, sidecar));
    TRY(manifest_change.place());
    if (auto placed = sidecar_change.place(); !placed) {
        manifest_change.put_back();
        return placed;
    }
    (void)files::remove_file(root / copy_attempt_file);
    return {};
}

struct CopyCommit {
    const ConflictSides& sides;
    const CloudEndpoints& endpoints;
    const CloudSession& session;
    std::string_view operation_id;
    const TransferFlags& flags;
    const bridge::ChannelPtr& progress;
};

// Where the copy stands in the cloud, if it already holds the files being published: then the
// project links to it without another commit.
std::optional<CloudPushResult> copy_holding(const CopyCommit& copy, const std::string& workspace_id,
    const WorkspaceHead& head, const std::string& snapshot_hash)
{
    const auto revision_id = head.text("headRevisionId");
    const auto cloud_project_id = head.text("cloudProjectId");
    if (!revision_id || head.text("headSnapshotHash") != snapshot_hash || !cloud_project_id)
        return std::nullopt;
    return CloudPushResult {workspace_id, *revision_id, snapshot_hash, *cloud_project_id,
        workspace_open_url(copy.endpoints, workspace_id)};
}

// The local project published as the claimed copy. A copy an earlier attempt may have reached is
// asked where it stands first, and the commit goes on top of that. A commit refused because the
// copy moved on meanwhile (another window publishing the same copy) asks once more.
Result<CloudPushResult> publish_copy(const CopyCommit& copy, const CopyClaim& claim, uint64_t& total_bytes)
{
    const auto& root = copy.sides.root;
    const auto& from = copy.sides.sidecar.workspace_id;
    auto manifest = copy.sides.project.manifest;
    manifest.workspace_id = claim.workspace_id;
    const auto snapshot = TRY(prepare_cloud_snapshot(root, copy.sides.project, manifest));
    const uint64_t asset_bytes = TRY(asset_byte_total(snapshot.assets_manifest));
    total_bytes = TRY(sync_byte_total(snapshot.canonical_bytes, asset_bytes));

    bool ask = claim.earlier == EarlierAttempt::Recorded;
    for (int round = 0;; ++round) {
        std::optional<std::string> base;
        if (ask) {
            const auto head = TRY(
                fetch_workspace_head(copy.endpoints, copy.session, claim.workspace_id, copy.flags.cancel));
            if (auto held = copy_holding(copy, claim.workspace_id, head, snapshot.snapshot_hash)) {
                // The revision the project is linked to next, as a commit's would be.
                TRY(update_copy_attempt(root, from, claim.workspace_id,
                    [&](CopyAttempt& a) { a.cloud_revision_id = held->revision_id; }));
                return std::move(*held);
            }
            base = head.text("headRevisionId");
        }
        const auto attempt = TRY(update_copy_attempt(root, from, claim.workspace_id, [&](CopyAttempt& a) {
            if (base) a.cloud_revision_id = base;
            if (a.in_flight.snapshot_hash != snapshot.snapshot_hash || a.in_flight.base_revision_id != base)
                a.in_flight = fresh_keys(snapshot.snapshot_hash, base);
        }));
        auto committed
            = commit_prepared_snapshot({snapshot, root, &copy.session, copy.endpoints, claim.workspace_id,
                base, std::string(copy.operation_id), copy.flags.cancel, copy.flags.cancellable,
                copy.progress, attempt.in_flight.reservation_id, attempt.in_flight.idempotency_key});
        if (committed) {
            TRY(update_copy_attempt(root, from, claim.workspace_id,
                [&](CopyAttempt& a) { a.cloud_revision_id = committed->revision_id; }));
            return committed;
        }
        if (committed.error() != conflict_text || round > 0) return committed;
        ask = true;
    }
}

Result<CloudKeepLocalCopyResult> keep_local_proper(const CloudContext& state, const CloudEndpoints& endpoints,
    const CloudSession& session, std::string_view operation_id, const TransferFlags& flags,
    const bridge::ChannelPtr& progress)
{
    const auto sides = TRY(read_conflict_sides(state));
    // A retry after a kill that came only after the project was pointed at its copy.
    if (auto finished = TRY(settle_finished_attempt(sides.root, endpoints))) {
        const uint64_t total_bytes
            = TRY(sync_byte_total(sides.canonical_bytes, TRY(asset_byte_total(sides.assets_manifest))));
        auto project = TRY(project::load_project_from_root(sides.root));
        report_cloud_progress(progress, operation_id, "complete", total_bytes, total_bytes, false,
            "Separate Cloud project committed");
        return CloudKeepLocalCopyResult {std::move(*finished), std::move(project)};
    }
    const auto head = TRY(fetch_workspace_head(endpoints, session, sides.sidecar.workspace_id, flags.cancel));
    const auto head_hash = head.text("headSnapshotHash");
    if (!head_hash) return fail(std::string(no_snapshot_hash_text));
    if (!both_changed(sides, *head_hash))
        return fail("A separate Cloud project is only needed when both Desktop and Cloud changed.");
    TRY(check_cloud_operation(flags.cancel));

    const auto claim = TRY(claim_copy(sides.root, sides.sidecar.workspace_id));
    uint64_t total_bytes = 0;
    auto pushed
        = TRY(publish_copy({sides, endpoints, session, operation_id, flags, progress}, claim, total_bytes));

    TRY(point_project_at(sides.root, pushed, state.clock->now()));
    auto project = TRY(project::load_project_from_root(sides.root));
    report_cloud_progress(progress, operation_id, "complete", total_bytes, total_bytes, false,
        "Separate Cloud project committed");
    return CloudKeepLocalCopyResult {std::move(pushed), std::move(project)};
}

constexpr std::string_view head_moved_text
    = "Cloud head changed while preparing the copy. Review the newer revision and retry.";

Result<CloudLocalCopyResult> download_proper(const CloudContext& state, const CloudEndpoints& endpoints,
    const CloudSession& session, std::string_view operation_id, const TransferFlags& flags,
    const bridge::ChannelPtr& progress)
{
    const auto sides = TRY(read_conflict_sides(state));
    const auto head = TRY(fetch_workspace_head(endpoints, session, sides.sidecar.workspace_id, flags.cancel));
    const auto head_revision = TRY(head.head_revision());
    if (!both_changed(sides, head_revision.snapshot_hash))
        return fail("A separate local folder is only needed when both Desktop and Cloud changed.");
    TRY(check_cloud_operation(flags.cancel));

    const auto revision = TRY(fetch_cloud_revision(
        session, endpoints, sides.sidecar.workspace_id, head_revision.revision_id, flags.cancel));
    if (revision.revision.snapshot_hash != head_revision.snapshot_hash || !revision.revision.is_head)
        return fail(std::string(head_moved_text));
    const uint64_t total_bytes = listed_asset_bytes(revision.snapshot);

    const auto& root = sides.root;
    if (!has_parent_folder(root)) return fail(std::string(no_parent_for_copy_text));
    const auto name = project_folder_name(root).value_or("project");
    const auto staging_path = root.parent_path()
        / fmt::format(".{}.kestrovan-cloud-copy-{}", project::sibling_name_part(name), ids::uuid_v4_simple());
    project::HeldFolder staging(staging_path);
    if (const int code = staging.create(); code != 0)
        return fail("Could not create Cloud-copy staging folder: " + os_error_text(code));

    auto staged = TRY(materialize_cloud_revision_candidate(
        {staging.path(), std::string(operation_id), endpoints, flags.cancel, progress},
        sides.sidecar.workspace_id, revision, session));
    auto manifest = std::move(staged.manifest);
    manifest.workspace_id = ids::uuid_v4();
    manifest.name = suffixed_project_name(manifest.name, cloud_copy_suffix);
    manifest.updated_at = timeutil::format_rfc3339_offset(state.clock->now());
    TRY(project::write_project_manifest(staging.path() / "project.json", manifest));
    TRY(project::load_project_from_root(staging.path()));
    TRY(check_cloud_operation(flags.cancel));

    const auto destination = TRY(available_cloud_copy_path(root));
    // The point of no return: from here the cancel command refuses this transfer.
    flags.cancellable->store(false, std::memory_order_relaxed);
    report_cloud_progress(progress, operation_id, "installing", total_bytes, total_bytes, false,
        "Installing the validated Cloud copy");
    // A crash just after the rename must not leave a copy of files whose bytes never reached the
    // disk.
    TRY(flush_staged_files(staging.path()));
    // A copy whose name could not be forced to disk goes back to staging, to go with it: its reply
    // is a failure, and a copy the user was told nothing of must not stay.
    if (const auto moved = files::rename(staging.path(), destination); !moved) {
        if (moved.made) (void)files::rename(destination, staging.path());
        return fail("Could not install the Cloud copy: " + os_error_text(moved.error));
    }
    staging.keep();

    auto project = TRY(project::load_project_from_root(destination));
    report_cloud_progress(progress, operation_id, "complete", total_bytes, total_bytes, false,
        "Cloud copy saved in a separate local folder");
    return CloudLocalCopyResult {destination.string(), std::move(project)};
}

struct CopyMessages {
    std::string_view validating;
    std::string_view canceled;
};

// The frame both copies share as transfers: the session before anything is registered, the
// registration, the first record, the "canceled" record after a failure while cancel was
// requested, and the release on every path.
template<class Body>
auto run_copy_transfer(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view operation_id, const bridge::ChannelPtr& progress, CopyMessages messages, Body&& body)
    -> decltype(body(std::declval<const CloudSession&>(), std::declval<const TransferFlags&>()))
{
    const auto session = TRY(current_session(state, endpoints));
    const auto flags = TRY(begin_cloud_operation(state, operation_id));
    report_cloud_progress(progress, operation_id, "validating", 0, 0, true, messages.validating);
    auto result = std::forward<Body>(body)(session, flags);
    if (!result && flags.cancel->load(std::memory_order_relaxed))
        report_cloud_progress(progress, operation_id, "canceled", 0, 0, false, messages.canceled);
    finish_cloud_operation(state, operation_id);
    return result;
}

} // namespace

json::Value CloudLocalCopyResult::to_json() const
{
    return json::Object {{"projectPath", project_path}, {"project", project.to_json()}};
}

json::Value CloudKeepLocalCopyResult::to_json() const
{
    return json::Object {{"workspace", workspace.to_json()}, {"project", project.to_json()}};
}

Result<fs::path> available_cloud_copy_path(const fs::path& project)
{
    if (!has_parent_folder(project)) return fail(std::string(no_parent_for_copy_text));
    const auto name = TRY(project_folder_name(project));
    for (int n = 1; n <= max_copy_choices; ++n) {
        const auto candidate = project.parent_path()
            / (n == 1 ? fmt::format("{}-cloud-copy", name) : fmt::format("{}-cloud-copy-{}", name, n));
        // Whatever takes the name, even a dangling link, makes it unavailable.
        std::error_code error;
        std::ignore = fs::symlink_status(candidate, error);
        if (error) return candidate;
    }
    return fail("Could not choose an unused folder name for the Cloud copy.");
}

std::string suffixed_project_name(std::string_view name, std::string_view suffix)
{
    const std::size_t suffix_scalars = text::scalar_count(suffix);
    const std::size_t room
        = suffix_scalars < max_project_name_scalars ? max_project_name_scalars - suffix_scalars : 0;
    std::string out(text::trim_end(text::take_scalars(text::trim(name), room)));
    out += suffix;
    return out;
}

Result<CloudLocalCopyResult> cloud_download_cloud_copy(const CloudContext& state,
    const CloudEndpoints& endpoints, std::string_view operation_id, bridge::ChannelPtr progress)
{
    return run_copy_transfer(state, endpoints, operation_id, progress,
        {"Checking the Cloud conflict version", "Cloud copy download canceled; no folder was installed"},
        [&](const CloudSession& session, const TransferFlags& flags) {
            return download_proper(state, endpoints, session, operation_id, flags, progress);
        });
}

Result<CloudKeepLocalCopyResult> cloud_keep_local_as_cloud_copy(const CloudContext& state,
    const CloudEndpoints& endpoints, std::string_view operation_id, bridge::ChannelPtr progress)
{
    return run_copy_transfer(state, endpoints, operation_id, progress,
        {"Validating the conflict copy", "Cloud copy canceled before commit"},
        [&](const CloudSession& session, const TransferFlags& flags) {
            return keep_local_proper(state, endpoints, session, operation_id, flags, progress);
        });
}

} // namespace cloud
