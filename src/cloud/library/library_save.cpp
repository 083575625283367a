/*
 * Carries one asset from the project's own list to the library in a single blocking pass. The
 * lookup yields the asset, prepare answers with the grants, the upload acts on them, and finalize
 * returns the library's record. Each step starts only when the one before it succeeded, so a
 * failed upload ends the save before finalize. Both calls go through one request builder with the
 * same reservation id and the same record, so they describe the asset identically.
 */
#include "cloud/library/library_save.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/library/private_asset_upload.h"
#include "cloud/sync/project_asset_upload.h"
#include "cloud/sync/workspace_status.h"
#include "platform/ids.h"
#include "project/active.h"
#include "project/assets_store.h"

#include <algorithm>

namespace cloud {

namespace {

constexpr std::string_view contract_schema = "kestrovan.assets.v2";

json::Value dimensions_or_null(const model::ProjectAsset& asset)
{
    return asset.dimensions ? asset.dimensions->to_json() : json::Value();
}

// What the library is told about the asset, in both calls.
json::Value asset_record(const model::ProjectAsset& asset)
{
    // The contract repeats most of these keys, but `id`, `role` and `video` travel only inside it,
    // and `name` only out here.
    return json::Object {{"name", asset.name}, {"handle", asset.handle}, {"path", asset.relative_path},
        {"kind", project_asset_kind(asset)}, {"mimeType", asset.mime_type}, {"sha256", asset.sha256},
        {"byteLength", asset.size_bytes}, {"dimensions", dimensions_or_null(asset)},
        {"contract", library_asset_contract(asset)}, {"contractSchema", contract_schema}};
}

JsonCall library_call(const CloudEndpoints& endpoints, std::string_view path,
    const std::string& reservation_id, const json::Value& record, const CloudSession& session,
    size_t reply_limit)
{
    // The session is borrowed and its token is needed for both calls, so each request takes a
    // duplicate of its own.
    return {"POST", endpoints.api_base + std::string(path),
        json::Object {{"reservationId", reservation_id}, {"asset", record}}, session.access_token.duplicate(),
        reply_limit};
}

} // namespace

json::Value library_asset_contract(const model::ProjectAsset& asset)
{
    return json::Object {{"id", asset.id}, {"handle", asset.handle}, {"path", asset.relative_path},
        {"kind", project_asset_kind(asset)}, {"role", asset.role.value_or("master")},
        {"mimeType", asset.mime_type}, {"sha256", asset.sha256}, {"byteLength", asset.size_bytes},
        {"dimensions", dimensions_or_null(asset)}, {"video", asset.video.value_or(json::Value())}};
}

Result<model::ProjectAsset> cloud_save_asset_to_library(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view relative_path)
{
    const auto root = TRY(project::active_root(state.project_root));
    const auto assets = TRY(project::list_assets_from_root(root));
    const auto found = std::find_if(assets.begin(), assets.end(),
        [&](const model::ProjectAsset& asset) { return asset.relative_path == relative_path; });
    if (found == assets.end()) return fail(std::string(asset_no_longer_available_text));
    // Refers into `assets`, which must stay alive and unchanged until the upload is over.
    const model::ProjectAsset& asset = *found;
    const auto session = TRY(current_session(state, endpoints));

    // Made once per save and sent in both calls; saving the same asset again starts a new
    // reservation.
    const std::string reservation_id = ids::uuid_v4_simple();
    const json::Value record = asset_record(asset);
    const auto grants = TRY(send_json<AssetUploadGrantResponse>(library_call(endpoints,
        "/desktop/v1/assets/library/prepare", reservation_id, record, session, grant_reply_limit)));
    // With an empty `missing` list this succeeds at once, and finalize follows without any upload.
    TRY(upload_private_asset_if_needed(grants.missing, asset, library_upload_label, endpoints));
    return send_json<model::ProjectAsset>(library_call(endpoints, "/desktop/v1/assets/library/finalize",
        reservation_id, record, session, small_reply_limit));
}

} // namespace cloud
