/*
 * Lets a test play the realtime backend without a socket. Clients made by the scripted connector
 * record the URL, the authentication callback and each subscription in one shared ClientScript,
 * and the queries they return read from its queue, which the test fills. RealtimeWorld supplies
 * the project link and the token replies, then runs the subscribe command with whichever connector
 * the test passes.
 */
#pragma once

// A signed-in application with an open project linked to workspace "ws-linked", a fake cloud that
// hands out realtime tokens ("rt-1", "rt-2", … for a deployment the test names), and a scripted
// realtime client whose items, authentication callback and close the test controls.

#include "cloud/realtime/workspace_head_subscription.h"
#include "cloud/sync/sync_metadata.h"
#include "support/agent_run.h"
#include "support/eventually.h"
#include "support/sync_world.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

inline constexpr std::string_view linked_workspace = "ws-linked";

// What a scripted client was given and what it hands out; shared between the test and the client.
struct ClientScript {
    std::mutex mutex;
    std::string deployment_url;
    cloud::RealtimeAuth auth;
    std::vector<std::pair<std::string, json::Value>> subscribed;
    std::optional<std::string> subscribe_error;
    std::atomic<bool> closed {false};
    // Shared by every query of this script. close() ends it for good, so a later subscription on
    // the same script gets what is still queued and then the end.
    std::shared_ptr<cloud::RealtimeItems> items = std::make_shared<cloud::RealtimeItems>();

    // Asks for a token as a real client would, so set_auth must have run first. The empty stop
    // token never requests a stop.
    Result<crypto::SecretString> token(bool force_refresh)
    {
        cloud::RealtimeAuth callback;
        {
            // Only the copy is made under the lock: the callback may wait on a token request, and
            // set_auth or subscribe would block meanwhile.
            std::lock_guard lock(mutex);
            callback = auth;
        }
        return callback(force_refresh, {});
    }
    void push_value(std::string_view text)
    {
        items->push(cloud::RealtimeItem::of_value(json::parse(text).value()));
    }
};

class ScriptedClient final : public cloud::RealtimeClient {
public:
    explicit ScriptedClient(std::shared_ptr<ClientScript> script)
        : m_script(std::move(script))
    {
    }
    void set_auth(cloud::RealtimeAuth auth) override
    {
        std::lock_guard lock(m_script->mutex);
        m_script->auth = std::move(auth);
    }
    Result<std::unique_ptr<cloud::RealtimeQuery>> subscribe(
        std::string_view udf_path, json::Object args) override
    {
        std::lock_guard lock(m_script->mutex);
        // Checked before recording, so a refused attempt leaves no entry in `subscribed`. The
        // error stays set and refuses later attempts too.
        if (m_script->subscribe_error) return fail(*m_script->subscribe_error);
        m_script->subscribed.emplace_back(std::string(udf_path), json::Value(std::move(args)));
        return std::make_unique<cloud::RealtimeQuery>(m_script->items);
    }
    void close() override
    {
        // Set before the queue ends, so a consumer woken by the end already sees the flag.
        m_script->closed = true;
        m_script->items->end();
    }

private:
    std::shared_ptr<ClientScript> m_script;
};

inline cloud::RealtimeConnector scripted(std::shared_ptr<ClientScript> script)
{
    // Holds the script by shared ownership. Each connect makes a new client on that same script
    // and overwrites the URL.
    return [script](const std::string& url) -> Result<std::unique_ptr<cloud::RealtimeClient>> {
        {
            std::lock_guard lock(script->mutex);
            script->deployment_url = url;
        }
        return std::make_unique<ScriptedClient>(script);
    };
}

class RealtimeWorld : public SyncWorld {
public:
    static constexpr int64_t token_life = 3'600'000;

    RealtimeWorld()
    {
        link(linked_workspace);
        hand_out_tokens("https://realtime.example");
    }

    // ASSERT_TRUE returns from the enclosing function, which a constructor cannot do, so this is a
    // void method of its own.
    void link(std::string_view workspace)
    {
        ASSERT_TRUE(cloud::write_sync_metadata(root(),
            {std::string(cloud::sync_schema), std::string(workspace), "cp-1", "rev-0", "hash-0",
                "2023-11-14T22:13:20+00:00"}));
    }

    // Token replies "rt-1", "rt-2", … naming `deployment`, valid `life` ms after the world's now.
    void hand_out_tokens(std::string deployment, int64_t life = token_life)
    {
        cloud.answer_on(FakeCloud::realtime_token_path, [this, deployment, life](const httplib::Request&) {
            // Numbering continues if hand_out_tokens is called again. Expiry counts from `now` at
            // the request, not at the setup.
            const int n = ++m_tokens;
            return FakeCloud::realtime_token("rt-" + std::to_string(n), deployment, now + life);
        });
    }
    size_t token_requests() { return cloud.count(FakeCloud::realtime_token_path); }

    Result<bool> subscribe(std::string_view id, std::shared_ptr<bridge::Channel> channel,
        const cloud::RealtimeConnector& connector)
    {
        return cloud::cloud_subscribe_workspace(
            state().cloud_context, harness.app(), endpoints(), id, std::move(channel), connector);
    }
    Result<json::Value> unsubscribe(std::string_view id)
    {
        return harness.call("cloud_unsubscribe_workspace", json::Object {{"subscriptionId", id}});
    }
    // The registered subscription's id, or none.
    std::optional<std::string> registered()
    {
        auto cloud = state().cloud.lock().value();
        if (!cloud->head_subscription) return std::nullopt;
        return cloud->head_subscription->subscription_id;
    }
    // The shared flag stays readable after the registration is gone, so take it before
    // unsubscribing. Null when nothing is registered.
    std::shared_ptr<std::atomic<bool>> registered_flag()
    {
        auto cloud = state().cloud.lock().value();
        return cloud->head_subscription ? cloud->head_subscription->stop : nullptr;
    }

private:
    std::atomic<int> m_tokens {0};
};

// Ids of the lengths the commands accept.
inline std::string subscription_id(char fill, size_t length = 24)
{
    return std::string(length, fill);
}

} // namespace test_support
