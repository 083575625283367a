/*
 * Turns the media of an agent request into contracts the cloud can store and points the request at
 * the stored copies. The entry point runs local checks first, so a bad reference or mention fails
 * before a session is fetched. The checks yield copies of the listed assets, from which both the
 * contract array and the uploads are derived. One request body then serves two calls, prepare and
 * finalize, with the uploads between them. The request is written to only after the last call that
 * can fail.
 */
#include "cloud/managed_runs/managed_agent_staging.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/library/private_asset_upload.h"
#include "cloud/sync/project_asset_upload.h"
#include "cloud/sync/workspace_status.h"
#include "platform/ids.h"
#include "project/active.h"
#include "project/assets_store.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <vector>

namespace cloud {

namespace {

constexpr size_t max_suffix_length = 12;
// Only the handle is cut to 24 digits; the staged path carries the whole hash.
constexpr size_t staged_handle_digits = 24;

// One attached reference that passed its checks.
struct StagedReference {
    // Index into the request's references, used at the end to write the staged path back, so that
    // list must not be reordered while staging runs.
    size_t position;
    model::ProjectAsset asset;
    std::string path;
    std::string handle;
};

bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The extension of the file name (text after its last dot), when it is safe to keep in a name the
// cloud stores: 1 to 12 ASCII letters and digits. ASCII bytes only, so it is valid UTF-8 as well.
std::string_view kept_extension(std::string_view relative_path)
{
    // "media/clip.final.MP4" gives "MP4", while "media/clip" and "media/clip." give nothing. The
    // result is a view into the argument, so the caller's string must outlive it.
    const size_t slash = relative_path.rfind('/');
    const std::string_view name
        = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > max_suffix_length) return {};
    if (!std::all_of(extension.begin(), extension.end(), is_ascii_alphanumeric)) return {};
    return extension;
}

// Types other than "video" and "image" pass with whatever MIME type they have.
bool is_media_family(std::string_view type, std::string_view mime_type)
{
    if (type == "video") return mime_type.starts_with("video/");
    if (type == "image") return mime_type.starts_with("image/");
    return true;
}

// Stops at the first reference that fails. A file attached twice yields two entries, since each
// position in the request needs its own path rewritten; the duplicate contract is dropped later,
// in contract_list.
Result<std::vector<StagedReference>> check_references(
    const model::MotionAgentRequest& request, const std::vector<model::ProjectAsset>& assets)
{
    std::vector<StagedReference> staged;
    staged.reserve(request.references.size());
    for (size_t position = 0; position < request.references.size(); ++position) {
        const model::MotionAgentReference& reference = request.references[position];
        const auto found = std::find_if(assets.begin(), assets.end(),
            [&](const model::ProjectAsset& asset) { return asset.relative_path == reference.path; });
        if (found == assets.end())
            return fail(
                fmt::format("The attached reference {} is no longer available locally.", reference.name));
        // The request carries the MIME type and size seen at selection; a difference from the
        // current listing means the file was replaced since. The declared type is then held
        // against the listed MIME type.
        if (found->mime_type != reference.mime_type || found->size_bytes != reference.size_bytes
            || !is_media_family(reference.type, found->mime_type))
            return fail(
                fmt::format("The attached reference {} changed after it was selected.", reference.name));
        // Both ends are inclusive: 26,214,400 bytes pass, 26,214,401 do not.
        if (found->size_bytes < 1 || found->size_bytes > max_managed_agent_reference_bytes)
            return fail(fmt::format(
                "The attached reference {} must contain between 1 byte and 25MB.", reference.name));
        staged.push_back(
            {position, *found, managed_agent_reference_path(*found), managed_agent_reference_handle(*found)});
    }
    return staged;
}

Result<std::vector<model::ProjectAsset>> check_mentions(
    const model::MotionAgentRequest& request, const std::vector<model::ProjectAsset>& assets)
{
    // The set makes the count comparison below work: mentions a, a, b become two paths, and two
    // assets found is a full match. Counting the raw list would give three and refuse a valid
    // request.
    const std::set<std::string, std::less<>> mentioned(
        request.mentioned_asset_paths.begin(), request.mentioned_asset_paths.end());
    std::vector<model::ProjectAsset> taken;
    for (const model::ProjectAsset& asset : assets)
        if (mentioned.contains(asset.relative_path)) taken.push_back(asset);
    // Fewer assets than distinct paths means at least one mention has no listed asset. The result
    // follows the order of the asset list, not that of the mentions.
    if (taken.size() != mentioned.size())
        return fail("A mentioned project asset is no longer available locally.");
    for (const model::ProjectAsset& asset : taken)
        if (asset.size_bytes < 1 || asset.size_bytes > max_managed_agent_mention_bytes)
            return fail(
                fmt::format("The mentioned asset {} must contain between 1 byte and 512MB.", asset.name));
    return taken;
}

// Attached references first, then mentions; a (handle, path) pair already listed is not repeated.
json::Array contract_list(
    const std::vector<StagedReference>& references, const std::vector<model::ProjectAsset>& mentions)
{
    json::Array contracts;
    std::set<std::pair<std::string, std::string>> listed;
    const auto add = [&](const model::ProjectAsset& asset, const std::string& handle, const std::string& path,
                         ReferencePurpose purpose) {
        // A file attached twice has the same handle and path and gives one contract. A file both
        // attached and mentioned normally gives two, because the mention keeps the asset's own
        // handle and path.
        if (!listed.emplace(handle, path).second) return;
        contracts.push_back(managed_agent_asset_metadata(asset, handle, path, purpose));
    };
    for (const StagedReference& reference : references)
        add(reference.asset, reference.handle, reference.path, ReferencePurpose::VisualReference);
    for (const model::ProjectAsset& asset : mentions)
        add(asset, asset.handle, asset.relative_path, ReferencePurpose::RuntimeMention);
    return contracts;
}

// One upload per distinct file, in the order the contracts list them.
Result<void> upload_missing(const std::vector<AssetUploadGrant>& grants,
    const std::vector<StagedReference>& references, const std::vector<model::ProjectAsset>& mentions,
    const CloudEndpoints& endpoints)
{
    std::vector<const model::ProjectAsset*> walk;
    for (const StagedReference& reference : references)
        walk.push_back(&reference.asset);
    for (const model::ProjectAsset& asset : mentions)
        walk.push_back(&asset);
    // Keyed by content hash rather than path, so a file with two contracts is still uploaded once.
    // The views and the pointers in the walk refer to the caller's vectors, which must stay
    // unchanged meanwhile.
    std::set<std::string_view> walked;
    for (const model::ProjectAsset* asset : walk) {
        if (!walked.insert(asset->sha256).second) continue;
        // May stay empty when no grant names this hash; the upload function is called all the
        // same.
        std::vector<AssetUploadGrant> own;
        for (const AssetUploadGrant& grant : grants)
            if (grant.sha256 == asset->sha256) own.push_back(grant);
        TRY(upload_private_asset_if_needed(own, *asset, agent_reference_upload_label, endpoints));
    }
    return {};
}

} // namespace

// The path depends on content and extension only. Identical files named "a.jpg" and "b.jpeg" share
// a handle but get two paths, and so two contracts.
std::string managed_agent_reference_path(const model::ProjectAsset& asset)
{
    const std::string_view extension = kept_extension(asset.relative_path);
    std::string path = std::string(managed_agent_references_folder) + asset.sha256;
    if (!extension.empty()) path += "." + std::string(extension);
    return path;
}

std::string managed_agent_reference_handle(const model::ProjectAsset& asset)
{
    return std::string(managed_agent_reference_handle_prefix) + asset.sha256.substr(0, staged_handle_digits);
}

json::Value managed_agent_asset_metadata(const model::ProjectAsset& asset, std::string_view handle,
    std::string_view path, ReferencePurpose purpose)
{
    return json::Object {
        {"handle", std::string(handle)},
        {"path", std::string(path)},
        {"purpose", purpose == ReferencePurpose::VisualReference ? "visualReference" : "runtimeMention"},
        {"kind", project_asset_kind(asset)},
        {"mimeType", asset.mime_type},
        {"sha256", asset.sha256},
        {"byteLength", asset.size_bytes},
        {"dimensions", asset.dimensions ? asset.dimensions->to_json() : json::Value()},
    };
}

Result<void> stage_managed_agent_assets(const CloudContext& state, const CloudEndpoints& endpoints,
    model::MotionAgentRequest& request, const model::LoadedProject& project)
{
    if (request.references.empty() && request.mentioned_asset_paths.empty()) return {};
    // Counts attachments before duplicates are merged, so seven references to one file are
    // refused.
    if (request.references.size() > max_managed_agent_references)
        return fail("Managed Agent accepts at most six media references.");
    if (!project.manifest.workspace_id)
        return fail(
            "This project has no local workspace identity. Reopen or migrate it before attaching media.");
    // The assets come from the open folder, while `project` supplies only the workspace id, so the
    // two must belong together.
    const auto root = TRY(project::active_root(state.project_root));
    const auto assets = TRY(project::list_assets_from_root(root));
    const auto references = TRY(check_references(request, assets));
    const auto mentions = TRY(check_mentions(request, assets));

    const std::string reservation_id = ids::uuid_v4_simple();
    json::Array contracts = contract_list(references, mentions);
    // Counted after merging: six distinct references and eleven mentions make seventeen contracts
    // and are refused.
    if (contracts.size() > max_managed_agent_contracts)
        return fail("Managed Agent accepts at most sixteen staged references and mentions.");

    const auto session = TRY(current_session(state, endpoints));
    // Shared by prepare and finalize, so both name the same reservation and the same contracts.
    const json::Value body = json::Object {
        {"workspaceId", *project.manifest.workspace_id},
        {"reservationId", reservation_id},
        {"assets", std::move(contracts)},
    };
    const JsonCall prepare {"POST", endpoints.api_base + "/desktop/v1/agent/references/prepare", body,
        session.access_token.duplicate(), grant_reply_limit};
    const auto grants = TRY(send_json<AssetUploadGrantResponse>(prepare));
    // Must complete before finalize; a failed upload returns here and the reservation is never
    // finalized.
    TRY(upload_missing(grants.missing, references, mentions, endpoints));
    const JsonCall finalize {"POST", endpoints.api_base + "/desktop/v1/agent/references/finalize", body,
        session.access_token.duplicate(), small_reply_limit};
    // The reply's content is dropped; only failure matters.
    TRY(send_json<json::Value>(finalize));

    // Mentions are left alone, as their contracts already use the project's own paths.
    for (const StagedReference& reference : references)
        request.references[reference.position].path = reference.path;
    return {};
}

} // namespace cloud
