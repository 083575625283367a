/*
 * Builds and sends the cloud's revision requests and turns the replies into records. Reads go
 * through api_url and get_call, then send_json parses the reply with the field tables at the top.
 * The listing and the restore first take the workspace id and session from linked_workspace; a
 * restore then reads the current head, posts the new revision and finds it again through the
 * listing. The size check and the fetch share the same limits and refusal text, so a project too
 * large to read back is refused with the same words on both sides.
 */
#include "cloud/sync/cloud_revision.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/sync/sync_metadata.h"
#include "cloud/sync/workspace_status.h"
#include "platform/ids.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/web_url.h"

#include <fmt/format.h>

namespace cloud {

namespace {

using S = CloudRevisionSummary;
const auto summary_fields = json::record<S>("CloudRevisionSummary",
    json::required("revisionId", &S::revision_id), json::optional("parentRevisionId", &S::parent_revision_id),
    json::required("snapshotHash", &S::snapshot_hash), json::required("source", &S::source),
    json::optional("revisionNumber", &S::revision_number),
    json::optional("restoredFromRevisionId", &S::restored_from_revision_id),
    json::optional("actorLabel", &S::actor_label), json::optional("changeSummary", &S::change_summary),
    json::required("createdAt", &S::created_at), json::required("isHead", &S::is_head));

using L = CloudRevisionListResponse;
const auto list_fields = json::record<L>("CloudRevisionListResponse",
    json::required("headRevisionId", &L::head_revision_id), json::required("revisions", &L::revisions));

using F = CloudRevisionResponse;
const auto fetch_fields = json::record<F>("CloudRevisionResponse", json::required("revision", &F::revision),
    json::required("snapshot", &F::snapshot));

// The API base and `path` parsed as a URL, with the query pairs appended in order.
Result<std::string> api_url(const CloudEndpoints& endpoints, std::string_view path,
    const web_url::FormPairs& query, std::string_view invalid_prefix)
{
    // A bad API base surfaces here as the caller's prefix, a colon and the parser's reason, before
    // any request is made.
    auto url = web_url::parse(endpoints.api_base + std::string(path));
    if (!url) return fail(fmt::format("{}: {}", invalid_prefix, url.error()));
    // The query is assigned, so one already present in the API base would be replaced. Form
    // encoding keeps an id in one piece: an "&" inside it becomes "%26" and cannot start another
    // pair.
    url->has_query = true;
    url->query = web_url::serialize_form_urlencoded(query);
    return web_url::serialize(*url);
}

// The call owns a duplicate of the access token, so the session stays usable for later requests.
JsonCall get_call(std::string url, const CloudSession& session, size_t reply_limit)
{
    return {"GET", std::move(url), std::nullopt, session.access_token.duplicate(), reply_limit};
}

// fetch_cloud_revision compares error texts against this prefix. If it stops matching the wording
// of a failed reply, a reply with too many values keeps its raw parser error.
constexpr std::string_view invalid_response_prefix = "Cloud returned an invalid response: ";

// The bytes and values of a value's compact JSON text, counted without writing it. A string is
// written piece by piece into one small scratch text: the writer escapes bytes one at a time (a
// control character, a quotation mark, a backslash), never a sequence, so its pieces' escaped
// lengths add up to its own.
struct CompactMeasure {
    // Bounds the scratch text however long the string is: 150,000 bytes are measured as pieces of
    // 65,536, 65,536 and 18,928.
    static constexpr size_t piece = 64 * 1024;
    uint64_t bytes = 0;
    uint64_t values = 0;
    std::string scratch;

    void add_text(std::string_view text)
    {
        bytes += 2; // the quotation marks
        for (size_t at = 0; at < text.size(); at += piece) {
            scratch.clear();
            json::write_string(text.substr(at, piece), scratch);
            // write_string puts its own quotation marks around every piece; they are taken off
            // here because the pair was counted once above. The text a"b is written as 6 bytes,
            // adds 4 here and comes to 6 in total.
            bytes += scratch.size() - 2;
        }
    }

    void add(const json::Value& value)
    {
        // Containers count as values too, keys do not: [1,[]] is three values and 6 bytes.
        ++values;
        if (value.is_object()) {
            const auto& members = value.as_object().members();
            // Two braces and a comma between members. The empty case needs its own branch, since
            // size() - 1 would wrap around at zero. {"a":1,"b":true} makes 3 here, 8 for keys and
            // colons and 5 for the values, 16 in all.
            bytes += 2 + (members.empty() ? 0 : members.size() - 1);
            for (const auto& member : members) {
                add_text(member.key);
                bytes += 1; // the colon
                add(member.value);
            }
        } else if (value.is_array()) {
            const auto& items = value.as_array();
            bytes += 2 + (items.empty() ? 0 : items.size() - 1);
            for (const auto& item : items)
                add(item);
        } else if (value.is_string()) {
            add_text(value.as_string());
        } else if (value.is_null()) {
            bytes += 4;
        } else if (value.is_bool()) {
            bytes += value.as_bool() ? 4 : 5;
        } else {
            // The real writer formats the number, so the length counted is that of the text it
            // produces.
            scratch.clear();
            json::write_number(value, scratch);
            bytes += scratch.size();
        }
    }
};

} // namespace

std::string revision_too_large_text()
{
    return fmt::format("The project is larger than a Cloud revision may be ({} MiB or {} JSON values).",
        revision_reply_limit >> 20, revision_reply_values);
}

Result<void> check_revision_snapshot_size(const json::Value& snapshot)
{
    CompactMeasure measure;
    measure.add(snapshot);
    // Both limits were built by adding the framing, so subtracting it cannot underflow and leaves
    // the share meant for the project's files. A snapshot exactly at either bound still passes.
    if (measure.bytes > revision_reply_limit - revision_framing_bytes
        || measure.values > revision_reply_values - revision_framing_values)
        return fail(revision_too_large_text());
    return {};
}

JSON_DEFINE_RECORD(CloudRevisionSummary, summary_fields)
JSON_DEFINE_READ(CloudRevisionListResponse, list_fields)
JSON_DEFINE_READ(CloudRevisionResponse, fetch_fields)

Result<CloudRevisionResponse> fetch_cloud_revision(const CloudSession& session,
    const CloudEndpoints& endpoints, std::string_view workspace_id, std::string_view revision_id,
    const TransferFlag& cancel)
{
    auto url = TRY(api_url(endpoints, "/desktop/v1/workspaces/revision",
        {{"workspaceId", std::string(workspace_id)}, {"revisionId", std::string(revision_id)}},
        "Invalid Cloud revision URL"));
    JsonCall call = get_call(std::move(url), session, revision_reply_limit);
    call.reply_values = revision_reply_values;
    auto revision = send_json<CloudRevisionResponse>(call, cancel);
    if (revision) return revision;
    // Past either limit the reply says what a push of the same project says before it uploads.
    const std::string_view error = revision.error();
    // The failure is recognised by its text alone, so the limit named here must be the one given
    // to get_call above. Any other error, a cancel included, is returned unchanged.
    if (error == reply_too_large_text(revision_reply_limit)
        || (error.starts_with(invalid_response_prefix)
            && json::is_too_many_values(error.substr(invalid_response_prefix.size()))))
        return fail(revision_too_large_text());
    return revision;
}

Result<void> check_revision_id(std::string_view revision_id)
{
    if (revision_id.size() < 16 || revision_id.size() > 512)
        return fail(std::string(invalid_revision_id_text));
    return {};
}

Result<std::string> head_revision_id(const CloudSession& session, const CloudEndpoints& endpoints,
    std::string_view workspace_id, const TransferFlag& cancel)
{
    const auto head = TRY(fetch_workspace_head(endpoints, session, workspace_id, cancel));
    auto revision_id = head.text("headRevisionId");
    if (!revision_id) return fail(std::string(no_active_revision_text));
    return std::move(*revision_id);
}

Result<LinkedWorkspace> linked_workspace(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view no_sidecar_text)
{
    const auto root = TRY(project_root(state));
    // A sidecar that cannot be read returns its own error; only an absent one gives the caller's
    // text.
    auto sidecar = TRY(read_sync_metadata(root));
    if (!sidecar) return fail(std::string(no_sidecar_text));
    return LinkedWorkspace {std::move(sidecar->workspace_id), TRY(current_session(state, endpoints))};
}

Result<std::vector<CloudRevisionSummary>> cloud_list_revisions(
    const CloudContext& state, const CloudEndpoints& endpoints)
{
    const auto linked
        = TRY(linked_workspace(state, endpoints, "Sync this project before opening Cloud version history."));
    auto url = TRY(api_url(endpoints, "/desktop/v1/workspaces/revisions",
        {{"workspaceId", linked.workspace_id}, {"limit", "100"}}, "Invalid Cloud revisions URL"));
    auto listing = TRY(
        send_json<CloudRevisionListResponse>(get_call(std::move(url), linked.session, listing_reply_limit)));
    return std::move(listing.revisions);
}

Result<CloudRevisionSummary> cloud_restore_revision(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view selected_revision_id)
{
    // Comes first, so a malformed id fails before the disk or the network is touched.
    TRY(check_revision_id(selected_revision_id));
    const auto linked
        = TRY(linked_workspace(state, endpoints, "Sync this project before restoring Cloud history."));
    // A restore belongs to no transfer, so nothing cancels its status call.
    const std::string base
        = TRY(head_revision_id(linked.session, endpoints, linked.workspace_id, TransferFlag {}));
    // The new revision's id is chosen here rather than taken from the reply, which is what lets
    // the loop below find it in the listing. Matching by id still works if another revision has
    // become the head meanwhile. Each call makes a fresh pair of ids.
    const std::string revision_id = ids::uuid_v4_simple();
    const std::string idempotency_key = ids::uuid_v4_simple();
    JsonCall call {"POST", endpoints.api_base + "/desktop/v1/workspaces/revisions/restore",
        json::Object {{"workspaceId", linked.workspace_id},
            {"selectedRevisionId", std::string(selected_revision_id)}, {"baseRevisionId", base},
            {"revisionId", revision_id}, {"idempotencyKey", idempotency_key}},
        linked.session.access_token.duplicate(), small_reply_limit};
    // Only success matters, the reply's content is dropped. An error after this line does not mean
    // that the restore was refused: the listing may fail, or not show the revision, although the
    // request succeeded.
    TRY(send_json<json::Value>(call));

    // The whole listing again, project and session included: the reply is the cloud's own record.
    for (auto& revision : TRY(cloud_list_revisions(state, endpoints)))
        if (revision.revision_id == revision_id) return std::move(revision);
    return fail("Restored Cloud revision was committed but is not yet visible in history.");
}

} // namespace cloud
