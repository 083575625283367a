/*
 * Maps the account records to and from JSON and works out the status to show. A session first
 * gives a local status, which the cloud's account reply then completes. cloud_get_account starts
 * from the current session, settles a refused token through session_after_refusal, and turns to
 * the session in memory and then to the store only after a network failure.
 */
#include "cloud/account/account_status.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "platform/json/record.h"

namespace cloud {

namespace {

using Caps = CloudSyncCapabilities;
const auto capability_fields = json::record<Caps>("CloudSyncCapabilities",
    json::required("mode", &Caps::mode), json::required("read", &Caps::can_read),
    json::required("write", &Caps::can_write), json::required("versionAuthority", &Caps::version_authority),
    json::required("privateAssets", &Caps::private_assets),
    json::defaulted("managedAgent", &Caps::managed_agent),
    json::defaulted("sharePreviews", &Caps::share_previews),
    json::optional("storageBytes", &Caps::storage_bytes),
    json::optional("minimumDesktopVersion", &Caps::minimum_desktop_version),
    json::required("supportedProjectFormats", &Caps::supported_project_formats));

using Limits = CloudSyncUsageLimits;
const auto limit_fields = json::record<Limits>("CloudSyncUsageLimits",
    json::required("projects", &Limits::projects), json::required("canonicalBytes", &Limits::canonical_bytes),
    json::required("assetBytes", &Limits::asset_bytes));

using Credits = CloudAiCreditUsage;
// The period bounds may be missing, but the five amounts may not: without one of them the credits
// cannot be read.
const auto credit_fields
    = json::record<Credits>("CloudAiCreditUsage", json::defaulted("periodStart", &Credits::period_start),
        json::defaulted("periodEnd", &Credits::period_end),
        json::required("grantedMicroUsd", &Credits::granted_micro_usd),
        json::required("topUpMicroUsd", &Credits::top_up_micro_usd),
        json::required("usedMicroUsd", &Credits::used_micro_usd),
        json::required("reservedMicroUsd", &Credits::reserved_micro_usd),
        json::required("remainingMicroUsd", &Credits::remaining_micro_usd));

using Usage = CloudSyncUsage;
const auto usage_fields = json::record<Usage>("CloudSyncUsage", json::required("projects", &Usage::projects),
    json::required("canonicalBytes", &Usage::canonical_bytes),
    json::required("assetBytes", &Usage::asset_bytes),
    json::required("reservedBytes", &Usage::reserved_bytes), json::optional("aiCredits", &Usage::ai_credits),
    json::required("limits", &Usage::limits));

using Me = CloudMeResponse;
// A missing required key, even a nested one such as "limits" in the usage, fails the whole read;
// hydrated_unless_refused then returns the local status without capabilities or usage.
const auto me_fields = json::record<Me>("CloudMeResponse", json::required("user", &Me::user),
    json::required("deviceName", &Me::device_name), json::required("scopes", &Me::scopes),
    json::required("capabilities", &Me::capabilities), json::required("usage", &Me::usage));

using Status = CloudAccountStatus;
// Capabilities and usage are optional because account_status never fills them; they come only from
// the cloud's reply.
const auto status_fields
    = json::record<Status>("CloudAccountStatus", json::required("signedIn", &Status::signed_in),
        json::optional("user", &Status::user), json::optional("deviceName", &Status::device_name),
        json::required("credentialPersisted", &Status::credential_persisted),
        json::optional("expiresAt", &Status::expires_at), json::optional("scopes", &Status::scopes),
        json::optional("capabilities", &Status::capabilities), json::optional("usage", &Status::usage));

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
    // No session leaves the defaults, which are the signed-out status.
    if (!session) return status;
    status.signed_in = true;
    status.user = session->user;
    status.device_name = session->device_name;
    status.credential_persisted = session->credential_persisted;
    status.expires_at = session->expires_at;
    status.scopes = session->scopes;
    return status;
}

namespace {

// The status completed from the account reply; nothing when the cloud refused the access token.
std::optional<CloudAccountStatus> hydrated_unless_refused(
    const CloudSession& session, const CloudEndpoints& endpoints)
{
    // Made before the request so that each failure below, other than a refusal, still has a
    // complete local answer to return.
    CloudAccountStatus status = account_status(&session);
    // The call gets its own copy of the token, because the caller still needs the session intact
    // for session_after_refusal.
    JsonCall call {"GET", endpoints.api_base + "/desktop/v1/me", std::nullopt,
        session.access_token.duplicate(), small_reply_limit};
    // Zero matches no HTTP status, so a request that never got a reply is not taken for a refusal.
    long reply_status = 0;
    auto text = send_json_text(call, reply_status);
    // This must come before the check of `text`: a refusal treated as an ordinary failure would be
    // reported as signed in.
    if (reply_status == unauthorized_status) return std::nullopt;
    if (!text) return status;
    auto me = read_reply<CloudMeResponse>(*text);
    if (!me) return status;
    // Fields are replaced only after the whole reply has been read, so old and new values never
    // mix through a partial parse. The sign-in flag, expiry and persistence flag stay those of the
    // session.
    status.user = std::move(me->user);
    status.device_name = std::move(me->device_name);
    status.scopes = std::move(me->scopes);
    status.capabilities = std::move(me->capabilities);
    status.usage = std::move(me->usage);
    return status;
}

} // namespace

CloudAccountStatus hydrated_account_status(const CloudSession& session, const CloudEndpoints& endpoints)
{
    auto status = hydrated_unless_refused(session, endpoints);
    // A refusal here is answered with the local status and is not retried.
    return status ? std::move(*status) : account_status(&session);
}

Result<CloudAccountStatus> cloud_get_account(const CloudContext& state, const CloudEndpoints& endpoints)
{
    auto session = current_session(state, endpoints);
    if (session) {
        if (auto status = hydrated_unless_refused(*session, endpoints)) return std::move(*status);
        // A refused access token means the session has ended (signed out or revoked elsewhere) or
        // its tokens were replaced: the store and a refresh tell which, never this copy alone.
        session = session_after_refusal(state, endpoints, *session);
        // The second attempt uses the variant that absorbs a refusal, so one call makes at most
        // two account requests and cannot loop.
        if (session) return hydrated_account_status(*session, endpoints);
    }
    // From here `session` holds an error, either from current_session or from
    // session_after_refusal. The error text itself is the signal, so it must stay equal to the
    // shared constant.
    if (session.error() == sign_in_first_text) return account_status(nullptr);
    // Other errors are passed on, so that a fault is not shown as being signed out.
    if (!is_network_failure(session.error())) return fail(std::move(session).error());
    // The cloud is out of reach: answer from what this device knows, without network.
    std::optional<CloudSession> known;
    {
        // The lock covers only the deep copy and is released before the store is read; the copy
        // stays usable if the shared session changes afterwards.
        auto cloud = TRY(state.cloud.lock());
        if (cloud->session) known = cloud->session->deep_copy();
    }
    // A store that cannot be read is no answer either way.
    if (!known) known = TRY(load_vault_session(state));
    // If `known` is still empty, the null pointer gives the signed-out status.
    return account_status(known ? &*known : nullptr);
}

} // namespace cloud
