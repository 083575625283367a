#pragma once

// The device sessions of the signed-in account, revoking one of them, and signing this device
// out. Every request goes through the request layer with the session's access token; no lock is
// held while a request is out.

#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// One device session as the cloud reports it; passed on to the front end unchanged.
struct CloudDeviceSession {
    std::string session_id;
    std::string device_name;
    int64_t created_at = 0;
    int64_t last_used_at = 0;
    bool current = false;

    // Every key required, other keys skipped, a repeated key refused; written with the five keys.
    JSON_RECORD_MEMBERS(CloudDeviceSession);
};

struct CloudDeviceListResponse {
    std::vector<CloudDeviceSession> devices;

    JSON_READ_MEMBERS(CloudDeviceListResponse);
};

inline constexpr std::string_view invalid_device_session_text = "Desktop device session id is invalid.";

// The body of `cloud_list_devices`: the devices in the cloud's order.
Result<std::vector<CloudDeviceSession>> cloud_list_devices(
    const CloudContext& state, const CloudEndpoints& endpoints);

// The body of `cloud_revoke_device`: `session_id` must be 16 to 512 bytes. Revoking this device's
// own session (the same id, byte for byte) ends the session here too: store first, then memory.
Result<void> cloud_revoke_device(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view session_id);

// The body of `cloud_sign_out`: raises the running transfer's cancel flag, stops the head
// subscription, ends the session in memory and in the store, then asks the cloud to revoke it
// with the newest tokens known, refreshed first when due. Fails when the cloud lock is poisoned, the
// session lock cannot be taken, or the slot is empty and the store cannot be read, and then
// changes nothing; with `sign_out_kept_entry_text` when the store kept its entry of the session (a
// locked keyring that stayed locked when asked to unlock), and with `sign_out_not_revoked_text`
// when the cloud did not revoke it, after the session has left memory all the same; and with
// `sign_out_replaced_not_revoked_text` when sessions that sign-ins replaced stay unconfirmed.
Result<void> cloud_sign_out(const CloudContext& state, const CloudEndpoints& endpoints);

// The sign-out's error when the cloud did not revoke the session; `error` is the request's text.
std::string sign_out_not_revoked_text(std::string_view error);

// The sign-out's error (or its second sentence) when sessions that sign-ins replaced on this device
// are still not confirmed ended; `count` of them, `error` the cloud's or the lock's text.
std::string sign_out_replaced_not_revoked_text(size_t count, std::string_view error);

// The sign-out's error when the store kept the session's entry, or could not say whether it did
// (a keyring that cannot be reached); `error` is the store's own text.
std::string sign_out_kept_entry_text(std::string_view error);

} // namespace cloud
