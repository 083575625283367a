#pragma once

// Browser sign-in: the core registers the attempt with the cloud, opens the cloud's login page in
// the system browser, takes the authorization code on a one-shot loopback callback and exchanges
// it, with a PKCE code verifier, for a device session. One attempt waits at a time: a second
// sign-in, like the cancel command, ends the first with "Cloud sign-in canceled.".

#include "bridge/bridge.h"
#include "cloud/account/account_status.h"
#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "platform/loopback_listener.h"
#include "platform/result.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view sign_in_canceled_text = "Cloud sign-in canceled.";
inline constexpr std::string_view state_mismatch_text
    = "Cloud sign-in state did not match. Nothing was connected.";
inline constexpr std::string_view other_environment_text
    = "The Desktop login page and Cloud API are configured for different environments. Nothing was "
      "connected.";
inline constexpr std::string_view sign_in_device_name = "Kestrovan Desktop";
// How long the callback waits for the browser, and how long an accepted connection may stay silent.
inline constexpr auto callback_wait_limit = std::chrono::seconds(600);
inline constexpr auto callback_read_limit = std::chrono::seconds(5);

// The body of `cloud_sign_in`. With a usable session it replies with that session's status and
// does nothing else; a store that cannot be read fails it with `session_unknown_text`. Otherwise
// it runs one attempt; the waiter occupies a blocking-pool thread,
// the calling thread waits for it. Installs the new session (memory and credential store) and
// replies with its status; a credential store that refuses the write is no failure.
Result<CloudAccountStatus> cloud_sign_in(
    bridge::AppHandle& app, const CloudContext& state, const CloudEndpoints& endpoints);

// The body of `cloud_cancel_sign_in`: ends the waiting attempt, if any. Returns at once.
Result<void> cloud_cancel_sign_in(const CloudContext& state);

// The URL the browser opens for `connect_url`: its serialisation, when it lies on the web base's
// origin, points at "/desktop/connect" and carries exactly the attempt's request id.
Result<std::string> validated_connect_url(
    std::string_view connect_url, std::string_view web_base, std::string_view request_id);

struct BrowserCallback {
    std::string code;
    std::string state;
};

// Serves the one connection that decides the attempt: waits (polling every 100 ms for `cancel`
// and the time limit) for the browser, reads its request line and answers with the success page
// only when it carries a code and `expected_state`; otherwise with the failure page. Returns the
// code and the state the browser sent (a state that differs is the caller's to refuse). Closes the
// listener and the connection before it returns. Blocking.
Result<BrowserCallback> wait_for_browser_callback(
    net::LoopbackListener listener, std::shared_ptr<std::atomic<bool>> cancel, std::string expected_state);

// The exact bytes written back to the browser.
std::string loopback_reply(bool success);

} // namespace cloud
