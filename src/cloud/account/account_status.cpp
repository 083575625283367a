#include "cloud/account/account_status.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "platform/json/record.h"

namespace cloud {

namespace {

using C = CloudSyncCapabilities;
const auto capability_fields = json::record<C>("CloudSyncCapabilities", json::required("mode", &C::mode),
    json::required("read", &C::can_read), json::required("write", &C::can_write),
    json::required("versionAuthority", &C::version_authority),
    json::required("privateAssets", &C::private_assets), json::defaulted("managedAgent", &C::managed_agent),
    json::defaulted("sharePreviews", &C::share_previews), json::optional("storageBytes", &C::storage_bytes),
    json::optional("minimumDesktopVersion", &C::minimum_desktop_version),
    json::required("supportedProjectFormats", &C::supported_project_formats));

using L = CloudSyncUsageLimits;
const auto limit_fields = json::record<L>("CloudSyncUsageLimits", json::required("projects", &L::projects),
    json::required("canonicalBytes", &L::canonical_bytes), json::required("assetBytes", &L::asset_bytes));

using A = CloudAiCreditUsage;
const auto credit_fields = json::record<A>("CloudAiCreditUsage",
    json::defaulted("periodStart", &A::period_start), json::defaulted("periodEnd", &A::period_end),
    json::required("grantedMicroUsd", &A::granted_micro_usd),
    json::required("topUpMicroUsd", &A::top_up_micro_usd), json::required("usedMicroUsd", &A::used_micro_usd),
    json::required("reservedMicroUsd", &A::reserved_micro_usd),
    json::required("remainingMicroUsd", &A::remaining_micro_usd));

using U = CloudSyncUsage;
const auto usage_fields = json::record<U>("CloudSyncUsage", json::required("projects", &U::projects),
    json::required("canonicalBytes", &U::canonical_bytes), json::required("assetBytes", &U::asset_bytes),
    json::required("reservedBytes", &U::reserved_bytes), json::optional("aiCredits", &U::ai_credits),
    json::required("limits", &U::limits));

using M = CloudMeResponse;
const auto me_fields = json::record<M>("CloudMeResponse", json::required("user", &M::user),
    json::required("deviceName", &M::device_name), json::required("scopes", &M::scopes),
    json::required("capabilities", &M::capabilities), json::required("usage", &M::usage));

using S = CloudAccountStatus;
const auto status_fields = json::record<S>("CloudAccountStatus", json::required("signedIn", &S::signed_in),
    json::optional("user", &S::user), json::optional("deviceName", &S::device_name),
    json::required("credentialPersisted", &S::credential_persisted),
    json::optional("expiresAt", &S::expires_at), json::optional("scopes", &S::scopes),
    json::optional("capabilities", &S::capabilities), json::optional("usage", &S::usage));

} // namespace

JSON_DEFINE_RECORD(CloudSyncCapabilities, capability_fields)
JSON_DEFINE_RECORD(CloudSyncUsageLimits, limit_fields)
JSON_DEFINE_RECORD(CloudAiCreditUsage, credit_fields)
JSON_DEFINE_RECORD(CloudSyncUsage, usage_fields)
JSON_DEFINE_READ(CloudMeResponse, me_fields)
JSON_DEFINE_RECORD(CloudAccountStatus, status_fields)

CloudAccountStatus account_status(const CloudSession* session)
{
    CloudAccountStatus status;
    if (!session) return status;
    status.signed_in = true;
    status.user = session->user;
    status.device_name = session->device_name;
    status.credential_persisted = session->credential_persisted;
    status.expires_at = session->expires_at;
    status.scopes = session->scopes;
    return status;
}

CloudAccountStatus hydrated_account_status(const CloudSession& session, const CloudEndpoints& endpoints)
{
    CloudAccountStatus status = account_status(&session);
    JsonCall call {
        "GET", endpoints.api_base + "/desktop/v1/me", std::nullopt, session.access_token.duplicate()};
    auto me = send_json<CloudMeResponse>(call);
    if (!me) return status;
    status.user = std::move(me->user);
    status.device_name = std::move(me->device_name);
    status.scopes = std::move(me->scopes);
    status.capabilities = std::move(me->capabilities);
    status.usage = std::move(me->usage);
    return status;
}

Result<CloudAccountStatus> cloud_get_account(app::AppState& state, const CloudEndpoints& endpoints)
{
    auto session = current_session(state, endpoints);
    if (session) return hydrated_account_status(*session, endpoints);
    if (session.error() == sign_in_first_text) return account_status(nullptr);
    if (!is_network_failure(session.error())) return fail(std::move(session).error());
    // The cloud is out of reach: answer from what this device knows, without network.
    std::optional<CloudSession> known;
    {
        auto cloud = TRY(state.cloud.lock());
        if (cloud->session) known = cloud->session->deep_copy();
    }
    if (!known) known = load_vault_session(state);
    return account_status(known ? &*known : nullptr);
}

} // namespace cloud
