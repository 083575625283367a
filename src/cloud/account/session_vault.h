#pragma once

// The device session in memory (`CloudContext::cloud`) and in the system credential store, and the
// one way for cloud code to obtain usable credentials.
//
// Ordering: the session epoch in `CloudRuntimeState` changes whenever a session is installed or
// ended. Every epoch change, and every write or delete of the stored entry, happens in one
// process-wide order, so a refresh or a wipe that began under an older epoch never overwrites,
// resurrects or clears a newer session, and a finished `end_session` leaves no session anywhere.
//
// Every window is a process of its own with its own copy of the one stored entry. An advisory lock
// on `session_lock_file_name` in the configuration folder (`CloudContext::session_lock`) puts the
// refreshes, writes and deletes of all of them in one order: a refresh holds it from its look at
// the entry to its write, request included, so no two processes present one refresh token. Under
// it the entry is read again first: the same session with newer tokens (another window refreshed
// it) is adopted without a request; a missing entry (signed out elsewhere) or another session
// (signed in elsewhere) ends this process's copy, writing and deleting nothing. A process deletes
// only an entry that holds its own session. Within a process the hold is shared by its threads.
// A lock that cannot be taken (its file cannot be made or locked, or another window holds it past
// `session_lock_wait_limit`) fails the call; the order never lapses into this process's alone.
//
// The store's answer has three values: a session, none, or unknown (a store that cannot be read,
// as a locked keyring). Unknown is never taken for signed out, and a token that another window
// may have presented already is never sent while the store cannot be read. A copy that this
// process got from the cloud and could not write (`CloudRuntimeState::session_stored` false) is
// newer than anything the store holds of its session, and is never replaced by the stored one.
// A session that is replaced or dropped without being signed out is revoked with the cloud. Until
// the cloud confirms that it ended, it is kept, tokens and all, in a second entry of the store
// (`pending_revokes_account`), changed only under the advisory lock like the session's own, and
// tried again at the next command of any window (the first of each process, and the next one after
// a try that left some) and at every sign-out.
#include "cloud/account/cloud_context.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/endpoints.h"
#include "platform/result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace cloud {

inline constexpr std::string_view vault_service = "com.kestrovan.desktop.cloud";
inline constexpr std::string_view vault_account = "production:kestrovan";
// The replaced sessions that the cloud has not yet confirmed ended.
inline constexpr std::string_view pending_revokes_account = "production:kestrovan:replaced";
// Beside the settings; empty, never read or written, only locked.
inline constexpr std::string_view session_lock_file_name = "cloud-session.lock";

inline constexpr std::string_view sign_in_first_text = "Sign in to Kestrovan Cloud first.";
inline constexpr std::string_view session_expired_text = "Your Cloud session expired. Sign in again.";
// A session whose access token has this long or less to live is refreshed before use.
inline constexpr int64_t refresh_margin_ms = 30'000;

// Longer than a refresh request may take, so that only a window that stopped or hangs while it
// holds the lock makes another wait this long.
inline constexpr auto session_lock_wait_limit = std::chrono::seconds(60);
// Test builds shorten the wait through this (zero: the constant again); false in other builds.
bool shorten_session_lock_wait(std::chrono::milliseconds limit);

// The failure of every call whose store cannot be read (a locked keyring): whether this device is
// signed in is unknown, which is neither signed in nor signed out. `store_error` is the store's text.
std::string session_unknown_text(std::string_view store_error);
bool is_session_unknown(std::string_view error);

// The stored session; none when there is no store (or it is absent: no session bus), the entry is
// absent or its text is unreadable (never deleted here); `session_unknown_text` when the store
// cannot be read (a locked keyring, a daemon that cannot be reached).
Result<std::optional<CloudSession>> load_vault_session(const CloudContext& state);
// Writes the session's stored text; false when the store is missing or refuses the write. The
// caller sets `credential_persisted` from the outcome afterwards.
bool persist_vault_session(const CloudContext& state, const CloudSession& session);
// Deletes the stored entry; the store's error when it refuses. No store: nothing to delete.
Result<void> clear_vault_session(const CloudContext& state);

// A copy of a usable session, refreshed first when 30 seconds or less remain. Errors:
// "Cloud state is unavailable.", "Sign in to Kestrovan Cloud first.", "Your Cloud session
// expired. Sign in again." (the session is wiped), `session_unknown_text`, the lock's failure, or a
// refresh failure passed on unchanged (the session stays). Waits while a refresh is in flight, here
// or in another process (at most `session_lock_wait_limit`); callers that find the same session due
// share one refresh request. Holds only the advisory lock across the request, which other threads
// of the process share. When due, first makes a pass over the replaced sessions to revoke (best
// effort; it stops at the first refusal and reports nothing).
Result<CloudSession> current_session(const CloudContext& state, const CloudEndpoints& endpoints);

// The same after the cloud refused `refused`'s access token (401): the session is taken as ended
// or its tokens as replaced, and is refreshed whatever time it has left, so that the store and the
// cloud decide: signed out elsewhere, another session, newer tokens, or a refusal that wipes it.
Result<CloudSession> session_after_refusal(
    const CloudContext& state, const CloudEndpoints& endpoints, const CloudSession& refused);

// Installs a new session (sign-in): writes it to the store, sets `credential_persisted` from the
// outcome and puts it in the slot. A session that it replaces, in the store or in the slot, is
// added to the store's list of replaced sessions and revoked with the cloud once the locks are let
// go; the list keeps it until the cloud confirms (without a store that takes the list, it is
// revoked once, best effort). A store that cannot be read fails with `session_unknown_text`, and
// the new session is revoked instead of installed.
Result<CloudSession> install_session(
    const CloudContext& state, const CloudEndpoints& endpoints, CloudSession session);

// Ends the current session (revocation of this device): empties the slot, changes the epoch and
// deletes the stored entry when it holds that session (a failed delete is ignored: the cloud has
// revoked its tokens). The entry is deleted even when the cloud lock is poisoned; the error is then
// "Cloud state is unavailable.".
Result<void> end_session(const CloudContext& state);

// What sign-out took: the session to revoke, with the newest tokens of it that this process or the
// store knows (none when signed out already, here or in another window), and the store's error
// when its entry of that session could not be deleted, even after asking the store to unlock.
struct SignOutTaken {
    std::optional<CloudSession> session;
    std::optional<std::string> entry_kept;
};

// Sign-out's end: under the cloud lock runs `also`, then takes the session out of the slot
// (changing the epoch) or, when the slot is empty, reads the stored one; then deletes the stored
// entry when it holds that session, before the caller revokes the returned session with the cloud,
// so that no other command can load it back meanwhile. A store that refuses the delete is asked to
// unlock (a locked keyring) and the delete tried once more; the session leaves memory all the same.
// A poisoned lock gives "Cloud state is unavailable.", and an empty slot with a store that cannot
// be read `session_unknown_text`; neither changes anything, in memory or in the store.
Result<SignOutTaken> take_session_for_sign_out(
    const CloudContext& state, const std::function<void(CloudRuntimeState&)>& also);

// What a pass over the replaced sessions left: how many the cloud did not confirm ended, and the
// first refusal's text (or the lock's).
struct PendingRevokeOutcome {
    size_t remaining = 0;
    std::string error;
};

// Sign-out's pass over the replaced sessions: each is revoked with the cloud (refreshed first
// when due) and leaves the list once the cloud confirms; it waits for a pass that runs already. A
// store that is absent or cannot be read leaves nothing to report.
PendingRevokeOutcome revoke_replaced_sessions(const CloudContext& state, const CloudEndpoints& endpoints);

// Asks the cloud to end `session`, refreshing its access token first when it is due (a refresh the
// cloud refuses means the session has ended already). The request's or the refresh's failure text.
Result<void> revoke_with_cloud(const CloudEndpoints& endpoints, CloudSession session, int64_t now_ms);

} // namespace cloud
