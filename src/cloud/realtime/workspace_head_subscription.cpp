/*
 * Keeps a live watch on the head of the project's linked workspace and reports what it sees on a
 * channel. Subscribing reads the project's sync metadata, fetches and checks a token, connects,
 * starts the query, registers in the shared slot and hands client and query to a task on the
 * blocking pool. The task turns query items into events until it is told to stop, the results end
 * or a send fails. Slot, token callback and task share one atomic flag: stopping only sets it and
 * empties or refills the slot under the cloud lock, and the task then closes the connection
 * itself.
 */
#include "cloud/realtime/workspace_head_subscription.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "cloud/sync/sync_metadata.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/web_url.h"

#include <array>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <utility>

namespace cloud {
namespace {

constexpr std::string_view cloud_state_unavailable = "Cloud state is unavailable.";
constexpr std::string_view invalid_notification_text = "Cloud returned an invalid change notification.";
constexpr std::string_view reconnect_text
    = "Cloud change notifications need to reconnect; manual refresh remains available.";
constexpr std::string_view missing_text = "The linked Cloud workspace is no longer available.";
constexpr std::string_view unsafe_endpoint_text = "Cloud returned an unsafe realtime endpoint.";
constexpr std::string_view stopped_text = "Cloud change notifications were stopped.";
// A token must outlive the time it takes to connect and authenticate.
constexpr int64_t token_margin_ms = 30'000;
// Every wait of the task is this short, so a stop flag is seen within about a second.
constexpr auto task_turn = std::chrono::seconds(1);
// Both bounds are inclusive and count bytes: ids of 16 and 128 bytes pass, 15 and 129 are refused.
constexpr size_t shortest_subscription_id = 16;
constexpr size_t longest_subscription_id = 128;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The first token reply's token, handed to the client's first request for one and then gone.
using InitialToken = Guarded<std::optional<crypto::SecretString>>;

// Owns the connection of one subscription. `query` is declared after `client`, so it is destroyed
// first even if `run` is never called.
struct HeadTask {
    const CloudContext* state;
    std::string subscription_id;
    std::string workspace_id;
    std::unique_ptr<RealtimeClient> client;
    std::unique_ptr<RealtimeQuery> query;
    StopFlag stop;
    bridge::ChannelPtr on_change;

    void run()
    {
        while (!stop->load()) {
            RealtimeItem item = query->next(task_turn);
            // A timeout only leads back to the flag test. The second load drops an item that
            // arrived while the stop was being requested, so no event follows a stop seen here.
            if (item.kind == RealtimeItem::Kind::TimedOut || stop->load()) continue;
            if (item.kind == RealtimeItem::Kind::End) break;
            const auto event = head_event_for(std::move(item), subscription_id, workspace_id);
            if (!on_change->try_send(event.to_text())) break;
        }
        end();
    }

    void end()
    {
        // The lock lasts for this block only, so closing the client below does not hold up other
        // users of the cloud state. If it cannot be taken, the slot stays as it is and the
        // connection is still closed.
        if (auto cloud = state->cloud.lock()) {
            auto& slot = (*cloud)->head_subscription;
            // Its own registration only: the flag tells apart a replacement that reused the id.
            if (slot && slot->subscription_id == subscription_id && slot->stop == stop) slot.reset();
        }
        // The query goes before the client it came from, the same order as on the failure path of
        // `cloud_subscribe_workspace`.
        query.reset();
        client->close();
        client.reset();
        on_change.reset();
    }
};

} // namespace

Result<CloudRealtimeTokenResponse> CloudRealtimeTokenResponse::from_json(const json::Value& value)
{
    if (!value.is_object()) return fail("expected a token object");
    const json::Value* token = value.find("token");
    const json::Value* url = value.find("deploymentUrl");
    const json::Value* expires = value.find("expiresAt");
    if (!token || !token->is_string()) return fail("\"token\" must be text");
    if (!url || !url->is_string()) return fail("\"deploymentUrl\" must be text");
    if (!expires || !expires->is_integer()) return fail("\"expiresAt\" must be an integer");
    // Tested before the cast below: 9223372036854775807 still fits, one more would not fit an
    // int64_t.
    if (expires->is_unsigned() && expires->as_unsigned() > static_cast<uint64_t>(INT64_MAX))
        return fail("\"expiresAt\" is out of range");
    CloudRealtimeTokenResponse reply;
    // This is a copy, since `value` is const; the caller still has the token's text in its tree
    // and wipes it there.
    reply.token = crypto::SecretString(token->as_string());
    reply.deployment_url = url->as_string();
    reply.expires_at
        = expires->is_unsigned() ? static_cast<int64_t>(expires->as_unsigned()) : expires->as_signed();
    return reply;
}

std::optional<CloudObservedHead> CloudObservedHead::from_json(json::Value&& value)
{
    // Both accepted shapes are reduced to three pointers in one order, so the checks and moves
    // below are written once. A missing key leaves a null pointer.
    std::array<json::Value*, 3> texts {};
    if (value.is_array()) {
        json::Array& items = value.as_array();
        if (items.size() != 3) return std::nullopt;
        texts = {&items[0], &items[1], &items[2]};
    } else if (value.is_object()) {
        texts = {value.find("workspaceId"), value.find("headRevisionId"), value.find("headSnapshotHash")};
    } else {
        return std::nullopt;
    }
    // All three are checked before any is moved, so a refused value keeps its texts.
    for (const json::Value* text : texts)
        if (!text || !text->is_string()) return std::nullopt;
    return CloudObservedHead {
        std::move(texts[0]->as_string()), std::move(texts[1]->as_string()), std::move(texts[2]->as_string())};
}

json::Value CloudWorkspaceHeadEvent::to_json() const
{
    json::Object out {{"subscriptionId", subscription_id}, {"state", state}, {"workspaceId", workspace_id}};
    if (head_revision_id) out.push_back("headRevisionId", *head_revision_id);
    if (head_snapshot_hash) out.push_back("headSnapshotHash", *head_snapshot_hash);
    if (message) out.push_back("message", *message);
    return json::Value(std::move(out));
}

std::string CloudWorkspaceHeadEvent::to_text() const
{
    // Room for the longest text the members can make (every byte escaped), so the sink's buffer
    // is allocated once.
    size_t room = 128;
    for (const std::string* text : {&subscription_id, &state, &workspace_id})
        room += 6 * text->size() + 48;
    for (const std::optional<std::string>* text : {&head_revision_id, &head_snapshot_hash, &message})
        if (*text) room += 6 * (*text)->size() + 48;
    std::string out;
    out.reserve(room);
    {
        // The sink lives in its own block, so it is finished with `out` before the string is
        // returned.
        json::Sink sink(out);
        const auto member = [&sink](std::string_view key, std::string_view value) {
            sink.put(key);
            json::put_string(value, sink);
        };
        // The keys are literals that carry their own brace or comma; only the values go through
        // escaping. The first member is unconditional, so the commas of the others are always
        // right.
        member(R"({"subscriptionId":)", subscription_id);
        member(R"(,"state":)", state);
        member(R"(,"workspaceId":)", workspace_id);
        if (head_revision_id) member(R"(,"headRevisionId":)", *head_revision_id);
        if (head_snapshot_hash) member(R"(,"headSnapshotHash":)", *head_snapshot_hash);
        if (message) member(R"(,"message":)", *message);
        sink.put('}');
    }
    return out;
}

CloudWorkspaceHeadEvent head_event_for(
    RealtimeItem item, std::string_view subscription_id, std::string_view linked_workspace_id)
{
    // Starts as an error about the linked workspace, so the failing branches only add a message.
    CloudWorkspaceHeadEvent event {std::string(subscription_id), "error", std::string(linked_workspace_id),
        std::nullopt, std::nullopt, std::nullopt};
    if (item.kind != RealtimeItem::Kind::Value) {
        event.message = std::string(reconnect_text);
        return event;
    }
    if (item.value.is_null()) {
        event.state = "missing";
        event.message = std::string(missing_text);
        return event;
    }
    auto head = CloudObservedHead::from_json(std::move(item.value));
    // A well-formed head of another workspace counts as invalid too, and the event then names the
    // linked workspace, not the received one.
    if (!head || head->workspace_id != linked_workspace_id) {
        event.message = std::string(invalid_notification_text);
        return event;
    }
    event.state = "changed";
    event.workspace_id = std::move(head->workspace_id);
    event.head_revision_id = std::move(head->head_revision_id);
    event.head_snapshot_hash = std::move(head->head_snapshot_hash);
    return event;
}

Result<void> check_realtime_token(
    const CloudRealtimeTokenResponse& reply, int64_t now_ms, const CloudEndpoints& endpoints)
{
    // With `now_ms` at 1000000, an expiry of 1030000 is refused and 1030001 passes.
    if (reply.expires_at <= now_ms + token_margin_ms)
        return fail("Cloud returned an expired change-notification token.");
    auto url = web_url::parse(reply.deployment_url);
    if (!url) return fail("Cloud returned an invalid realtime endpoint: " + url.error());
    // Comes before the scheme tests, so it applies to https addresses as well.
    if (!url->username.empty() || !url->password.empty()) return fail(std::string(unsafe_endpoint_text));
    if (url->scheme == "https") return {};
    // Plain http only to a loopback deployment of a loopback API: the tests' stand-in backend.
    if (url->scheme == "http" && check_handed_over_url(reply.deployment_url, endpoints)) return {};
    return fail(std::string(unsafe_endpoint_text));
}

Result<CloudRealtimeTokenResponse> fetch_cloud_realtime_token(
    const CloudContext& state, const CloudEndpoints& endpoints, std::stop_token stop)
{
    const auto session = TRY(current_session(state, endpoints));
    std::string body = TRY(
        send_json_text({"POST", endpoints.api_base + "/desktop/v1/realtime/token",
                           json::Value(json::Object {}), session.access_token.duplicate(), small_reply_limit},
            std::move(stop)));
    auto parsed = json::parse(body, json::Duplicates::Collapse, {max_reply_values});
    // Wiped before the parse result is looked at, so the failure path does it too.
    crypto::wipe(body);
    if (!parsed) return fail("Cloud returned an invalid response: " + parsed.error());
    auto reply = CloudRealtimeTokenResponse::from_json(*parsed);
    // `from_json` has made its own copy by now. Wiping before `reply` is tested also covers a
    // reply that has a token but lacks another member.
    if (json::Value* token = parsed->is_object() ? parsed->find("token") : nullptr;
        token && token->is_string())
        crypto::wipe(token->as_string());
    if (!reply) return fail("Cloud returned an invalid response: " + reply.error());
    // The clock is read after the reply has arrived, so the time the request took does not count
    // as remaining validity.
    TRY(check_realtime_token(*reply, state.clock->now_ms(), endpoints));
    return std::move(*reply);
}

Result<bool> cloud_subscribe_workspace(const CloudContext& state, bridge::AppHandle& app,
    const CloudEndpoints& endpoints, std::string_view subscription_id, bridge::ChannelPtr on_change,
    const RealtimeConnector& connector)
{
    if (subscription_id.size() < shortest_subscription_id || subscription_id.size() > longest_subscription_id)
        return fail("Cloud subscription id is invalid.");
    const auto root = TRY(project_root(state));
    const auto metadata = TRY(read_sync_metadata(root));
    // A project without sync metadata is not an error; it ends here, before any request is made.
    if (!metadata) return false;

    // Fetched here and not left to the callback, so a session or token failure is returned to the
    // caller directly.
    auto token = TRY(fetch_cloud_realtime_token(state, endpoints));
    auto connected = connector(token.deployment_url);
    if (!connected) return fail("Cloud change notifications could not connect: " + connected.error());
    std::unique_ptr<RealtimeClient> client = std::move(*connected);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto initial = std::make_shared<InitialToken>("Realtime token holder is unavailable.");
    **initial->lock() = std::move(token.token);
    // `state` is captured by reference and must outlive the client; `endpoints` is copied, because
    // the callback runs after this call has returned.
    client->set_auth([&state, endpoints, initial, stop](
                         bool force_refresh, std::stop_token client_closing) -> Result<crypto::SecretString> {
        // A stopped subscription fetches nothing more, even before its task has closed the client.
        if (stop->load()) return fail(std::string(stopped_text));
        if (!force_refresh) {
            if (auto held = initial->lock(); held && **held) {
                // Moving the token out leaves the optional engaged, so it is reset as well;
                // otherwise the next request would get an emptied token.
                auto first = std::move(***held);
                (*held)->reset();
                return first;
            }
        }
        // The holder's lock is already released here, so it is not held during the request. The
        // client's stop token lets closing the client abandon the fetch.
        auto fresh = TRY(fetch_cloud_realtime_token(state, endpoints, std::move(client_closing)));
        return std::move(fresh.token);
    });

    auto query = client->subscribe(head_query_path, json::Object {{"workspaceId", metadata->workspace_id}});
    if (!query) {
        client->close();
        return fail("Cloud head subscription could not start: " + query.error());
    }

    {
        // Registration comes after the steps that can fail, so a failed attempt leaves an earlier
        // subscription running.
        auto cloud = state.cloud.lock();
        if (!cloud) {
            query->reset();
            client->close();
            return fail(std::string(cloud_state_unavailable));
        }
        auto& slot = (*cloud)->head_subscription;
        // The earlier task is flagged but not waited for, so both may exist for a moment. Its
        // `end` sees a different flag in the slot and leaves this registration alone.
        if (slot) slot->stop->store(true);
        slot = ActiveCloudHeadSubscription {std::string(subscription_id), stop};
    }

    // `HeadTask` holds unique pointers and cannot be copied; sharing it keeps the lambda copyable.
    // A stop that arrives before the task starts is not lost: `run` skips its loop and goes
    // straight to `end`.
    auto task = std::make_shared<HeadTask>(HeadTask {&state, std::string(subscription_id),
        metadata->workspace_id, std::move(client), std::move(*query), std::move(stop), std::move(on_change)});
    app.spawn_blocking([task] { task->run(); });
    return true;
}

Result<bool> cloud_unsubscribe_workspace(const CloudContext& state, std::string_view subscription_id)
{
    auto cloud = state.cloud.lock();
    if (!cloud) return fail(std::string(cloud_state_unavailable));
    auto& slot = (*cloud)->head_subscription;
    // An id that was already replaced or stopped gives false, so a late unsubscribe cannot stop
    // its successor.
    if (!slot || slot->subscription_id != subscription_id) return false;
    // Set before the reset, which drops the slot's reference to the flag.
    slot->stop->store(true);
    slot.reset();
    return true;
}

void stop_head_subscription(const CloudContext& state)
{
    auto cloud = state.cloud.lock();
    if (!cloud) return;
    // The slot is emptied and the flag set under one lock, so no other caller finds a registration
    // that is already stopping.
    if (auto registered = std::exchange((*cloud)->head_subscription, std::nullopt))
        registered->stop->store(true);
}

} // namespace cloud
