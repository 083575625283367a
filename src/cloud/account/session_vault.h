#pragma once

// The device session in memory (`CloudContext::cloud`) and in the system credential store, and the
// one way for cloud code to obtain usable credentials.
//
// Ordering: the session epoch in `CloudRuntimeState` changes whenever a session is installed or
// ended. Every epoch change, and every write or delete of the stored entry, happens in one
// process-wide order, so a refresh or a wipe that began under an older epoch never overwrites,
// resurrects or clears a newer session, and a finished `end_session` leaves no session anywhere.

#include "cloud/account/cloud_context.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/endpoints.h"
#include "platform/result.h"

#include <functional>
#include <optional>
#include <string_view>

namespace cloud {

inline constexpr std::string_view vault_service = "com.kestrovan.desktop.cloud";
inline constexpr std::string_view vault_account = "production:kestrovan";

inline constexpr std::string_view sign_in_first_text = "Sign in to Kestrovan Cloud first.";
inline constexpr std::string_view session_expired_text = "Your Cloud session expired. Sign in again.";
// A session whose access token has this long or less to live is refreshed before use.
inline constexpr int64_t refresh_margin_ms = 30'000;

// The stored session, or none when the store is missing or refuses, the entry is absent or its
// text is unreadable. Reports nothing and never deletes an unreadable entry.
std::optional<CloudSession> load_vault_session(const CloudContext& state);
// Writes the session's stored text; false when the store is missing or refuses the write. The
// caller sets `credential_persisted` from the outcome afterwards.
bool persist_vault_session(const CloudContext& state, const CloudSession& session);
// Deletes the stored entry; every failure is ignored.
void clear_vault_session(const CloudContext& state);

// A copy of a usable session, refreshed first when 30 seconds or less remain. Errors:
// "Cloud state is unavailable.", "Sign in to Kestrovan Cloud first.", "Your Cloud session
// expired. Sign in again." (the session is wiped), or a refresh failure passed on unchanged (the
// session stays). Blocks while a refresh is in flight; callers that find the same session due
// share one refresh request. Takes no lock across the request.
Result<CloudSession> current_session(const CloudContext& state, const CloudEndpoints& endpoints);

// Installs a new session (sign-in): writes it to the store, sets `credential_persisted` from the
// outcome and puts it in the slot. Returns the installed session's copy.
Result<CloudSession> install_session(const CloudContext& state, CloudSession session);

// Ends the current session (sign-out, revocation of this device): empties the slot, changes the
// epoch and deletes the stored entry. The entry is deleted even when the cloud lock is poisoned;
// the error is then "Cloud state is unavailable.".
Result<void> end_session(const CloudContext& state);

// Sign-out's end: under the cloud lock runs `also`, then takes the session out of the slot
// (changing the epoch) or, when the slot is empty, reads the stored one; then deletes the stored
// entry, before the caller revokes the returned session with the cloud, so that no other command
// can load it back meanwhile. A poisoned lock gives "Cloud state is unavailable." and changes
// nothing, neither in memory nor in the store.
Result<std::optional<CloudSession>> take_session_for_sign_out(
    const CloudContext& state, const std::function<void(CloudRuntimeState&)>& also);

} // namespace cloud
