#pragma once

// The realtime subscription to the linked workspace's head: `cloud_subscribe_workspace` starts
// one for the active project's workspace and a task that sends one `CloudWorkspaceHeadEvent` per
// observation on the call's channel; `cloud_unsubscribe_workspace` stops it. At most one is
// registered (`CloudRuntimeState::head_subscription`); a new one stops the one before it.
//
// The task waits on the blocking pool for as long as the subscription lives, at most a second at
// a time, so a stop flag set by unsubscribe, a replacing subscribe, unlink or sign-out ends it
// within about a second. It also ends when the query's results end or an event cannot be
// delivered; then it empties the slot if the slot still holds its own registration. The
// connection, its reconnection and its token requests through the callback are the realtime
// client's work (soup_realtime_client.h); once the stop flag is set the callback fetches no token.

#include "bridge/bridge.h"
#include "bridge/channel.h"
#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "cloud/realtime/realtime_client.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/secret_string.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view head_query_path = "desktopSyncV1:watchWorkspaceHead";

// The reply of POST "/desktop/v1/realtime/token". The token is held in memory only.
struct CloudRealtimeTokenResponse {
    crypto::SecretString token;
    std::string deployment_url;
    int64_t expires_at = 0;

    // All three required ("token" and "deploymentUrl" text, "expiresAt" an integer); other keys
    // ignored. The error names the member, never the token.
    static Result<CloudRealtimeTokenResponse> from_json(const json::Value& value);
};

// One result row of the head query; also accepted as an array of the three texts in this order.
struct CloudObservedHead {
    std::string workspace_id;
    std::string head_revision_id;
    std::string head_snapshot_hash;

    // Takes the texts out of `value`.
    static std::optional<CloudObservedHead> from_json(json::Value&& value);
};

// What the "onChange" channel receives.
struct CloudWorkspaceHeadEvent {
    std::string subscription_id;
    std::string state; // "changed", "missing" or "error"
    std::string workspace_id;
    std::optional<std::string> head_revision_id;
    std::optional<std::string> head_snapshot_hash;
    std::optional<std::string> message;

    // The keys in this order, absent ones left out.
    json::Value to_json() const;
    // The compact text of `to_json()`, written without the tree: one event per head update.
    std::string to_text() const;
};

// The event one item of the query makes. Not for TimedOut or End, which make none.
CloudWorkspaceHeadEvent head_event_for(
    RealtimeItem item, std::string_view subscription_id, std::string_view linked_workspace_id);

// The checks of a token reply: more than 30 seconds left after `now_ms`, an absolute https
// deployment URL without user information (plain http only where the cloud rule allows it: a
// loopback deployment of a loopback API in tests).
Result<void> check_realtime_token(
    const CloudRealtimeTokenResponse& reply, int64_t now_ms, const CloudEndpoints& endpoints);

// A checked token for the current session; no retry of its own. Dropped once `stop` is triggered.
Result<CloudRealtimeTokenResponse> fetch_cloud_realtime_token(
    const CloudContext& state, const CloudEndpoints& endpoints, std::stop_token stop = {});

// True when a subscription was started, false when the active project has no sync sidecar.
// `connector` makes the realtime client (the real one in the editor, a scripted one in tests).
// `state` and `app` must outlive the task, which `app.spawn_blocking` runs.
Result<bool> cloud_subscribe_workspace(const CloudContext& state, bridge::AppHandle& app,
    const CloudEndpoints& endpoints, std::string_view subscription_id, bridge::ChannelPtr on_change,
    const RealtimeConnector& connector);

// True when the registered subscription had this id (its flag is set and the slot emptied).
Result<bool> cloud_unsubscribe_workspace(const CloudContext& state, std::string_view subscription_id);

// Stops the registered subscription, whatever its id, as the application does when it ends.
void stop_head_subscription(const CloudContext& state);

} // namespace cloud
