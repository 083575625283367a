/*
 * Lists the account's device sessions, revokes one of them and signs this device out. Listing and
 * revoking get the session first, send its token with the request and return at the first error.
 * Sign-out goes the other way round: it takes the session away locally, then turns to the cloud,
 * and gathers what failed on the way into its error, so that error can come back although this
 * window is already signed out.
 */
#include "cloud/account/devices.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "platform/json/record.h"

#include <fmt/format.h>
#include <utility>

namespace cloud {

namespace {

using Device = CloudDeviceSession;
const auto device_fields
    = json::record<Device>("CloudDeviceSession", json::required("sessionId", &Device::session_id),
        json::required("deviceName", &Device::device_name), json::required("createdAt", &Device::created_at),
        json::required("lastUsedAt", &Device::last_used_at), json::required("current", &Device::current));

using DeviceList = CloudDeviceListResponse;
const auto device_list_fields
    = json::record<DeviceList>("CloudDeviceListResponse", json::required("devices", &DeviceList::devices));

constexpr size_t min_session_id_bytes = 16;
constexpr size_t max_session_id_bytes = 512;

} // namespace

JSON_DEFINE_RECORD(CloudDeviceSession, device_fields)
JSON_DEFINE_READ(CloudDeviceListResponse, device_list_fields)

Result<std::vector<CloudDeviceSession>> cloud_list_devices(
    const CloudContext& state, const CloudEndpoints& endpoints)
{
    const CloudSession session = TRY(current_session(state, endpoints));
    auto list = TRY(send_json<CloudDeviceListResponse>({"GET", endpoints.api_base + "/desktop/v1/devices",
        std::nullopt, session.access_token.duplicate(), small_reply_limit}));
    return std::move(list.devices);
}

Result<void> cloud_revoke_device(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view session_id)
{
    // Both bounds are inclusive: 16 and 512 bytes pass, 15 and 513 do not. Checked first, so a
    // malformed id causes no request.
    if (session_id.size() < min_session_id_bytes || session_id.size() > max_session_id_bytes)
        return fail(std::string(invalid_device_session_text));
    const CloudSession session = TRY(current_session(state, endpoints));
    TRY(send_json<json::Value>({"POST", endpoints.api_base + "/desktop/v1/devices/revoke",
        json::Value(json::Object {{"sessionId", std::string(session_id)}}), session.access_token.duplicate(),
        small_reply_limit}));
    // Reached only when the request succeeded: had it failed, the local session would stay and the
    // user could try again. An error from here means the cloud accepted the revocation but the
    // local end failed.
    if (session_id == session.session_id) TRY(end_session(state));
    return {};
}

Result<void> cloud_sign_out(const CloudContext& state, const CloudEndpoints& endpoints)
{
    auto taken = TRY(take_session_for_sign_out(state, [](CloudRuntimeState& cloud) {
        // Whether or not the transfer can still be cancelled: it stops at its next check.
        if (cloud.active_operation) cloud.active_operation->cancel->store(true);
        // The subscription's slot is emptied as its flag is raised, while the transfer's entry
        // above stays registered. Neither is waited for.
        if (auto subscription = std::exchange(cloud.head_subscription, std::nullopt))
            subscription->stop->store(true);
    }));
    std::optional<std::string> not_revoked;
    // With no session there is nothing to revoke here, but the replaced sessions below are still
    // tried.
    if (taken.session) {
        // This window is signed out whatever the cloud answers: the session is gone here already.
        auto revoked = revoke_with_cloud(endpoints, std::move(*taken.session), state.clock->now_ms());
        if (!revoked) not_revoked = std::move(revoked).error();
    }
    // Sessions that other sign-ins replaced, which the cloud has not confirmed ended yet.
    const PendingRevokeOutcome replaced = revoke_replaced_sessions(state, endpoints);
    // Tested only after both revocations, so a kept entry does not prevent them. It outranks their
    // errors, which are then not reported, because the next start could be signed in again.
    if (taken.entry_kept) return fail(sign_out_kept_entry_text(*taken.entry_kept));
    std::string text;
    if (not_revoked) text = sign_out_not_revoked_text(*not_revoked);
    // When both revocations failed, the two sentences are joined by a space; when only this one
    // did, its sentence stands alone.
    if (replaced.remaining > 0) {
        if (!text.empty()) text += ' ';
        text += sign_out_replaced_not_revoked_text(replaced.remaining, replaced.error);
    }
    if (!text.empty()) return fail(std::move(text));
    return {};
}

std::string sign_out_not_revoked_text(std::string_view error)
{
    return fmt::format("Signed out in this window, but Kestrovan Cloud did not end this device's session, "
                       "which stays valid until it expires: {}",
        error);
}

std::string sign_out_replaced_not_revoked_text(size_t count, std::string_view error)
{
    return fmt::format(
        "Signed out, but a replaced Cloud session of this device may still be valid: Kestrovan "
        "Cloud did not end {} replaced {}, and the next start or sign-out tries again: {}",
        count, count == 1 ? "session" : "sessions", error);
}

std::string sign_out_kept_entry_text(std::string_view error)
{
    return fmt::format("Signed out in this window, but the system keyring may still hold this device's Cloud "
                       "session, and the next start may be signed in again. Unlock the keyring and sign out "
                       "again. {}",
        error);
}

} // namespace cloud
