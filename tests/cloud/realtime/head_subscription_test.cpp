// The workspace head subscription against a scripted realtime client: the events each item
// makes, the slot's lifecycle (unsubscribe, replacement, failed delivery, end of the query), the
// token callback and the checks before anything is registered.

#include "cloud/realtime/realtime_world.h"

#include <gtest/gtest.h>

using namespace test_support;

namespace {

std::string head_row(std::string_view workspace, std::string_view revision, std::string_view hash)
{
    return json::to_compact(json::Value(
        json::Object {{"workspaceId", workspace}, {"headRevisionId", revision}, {"headSnapshotHash", hash}}));
}

struct Subscribed {
    std::shared_ptr<ClientScript> script = std::make_shared<ClientScript>();
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

Subscribed subscribe(RealtimeWorld& world, std::string_view id)
{
    Subscribed made;
    auto started = world.subscribe(id, made.channel, scripted(made.script));
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(started && *started);
    return made;
}

} // namespace

TEST(HeadSubscription, EveryItemOfTheQueryBecomesItsEventInOrder)
{
    RealtimeWorld world;
    const std::string id = subscription_id('a');
    auto sub = subscribe(world, id);
    {
        std::lock_guard lock(sub.script->mutex);
        ASSERT_EQ(sub.script->subscribed.size(), 1u);
        EXPECT_EQ(sub.script->subscribed[0].first, "desktopSyncV1:watchWorkspaceHead");
        EXPECT_EQ(json::to_compact(sub.script->subscribed[0].second), R"({"workspaceId":"ws-linked"})");
        EXPECT_EQ(sub.script->deployment_url, "https://realtime.example");
    }

    const std::string invalid
        = R"(,"state":"error","workspaceId":"ws-linked","message":"Cloud returned an invalid change notification."})";
    const std::string reconnect
        = R"(,"state":"error","workspaceId":"ws-linked","message":"Cloud change notifications need to reconnect; manual refresh remains available."})";
    const std::string prefix = R"({"subscriptionId":")" + id + "\"";
    struct Case {
        std::function<void()> push;
        std::string event;
    };
    const std::vector<Case> cases = {
        {[&] { sub.script->push_value(head_row("ws-linked", "rev-1", "hash-1")); },
            prefix
                + R"(,"state":"changed","workspaceId":"ws-linked","headRevisionId":"rev-1","headSnapshotHash":"hash-1"})"},
        {[&] { sub.script->push_value("null"); },
            prefix
                + R"(,"state":"missing","workspaceId":"ws-linked","message":"The linked Cloud workspace is no longer available."})"},
        {[&] { sub.script->push_value(R"({"workspaceId":"ws-linked","headSnapshotHash":"h"})"); },
            prefix + invalid},
        {[&] {
             sub.script->push_value(
                 R"({"workspaceId":"ws-linked","headRevisionId":7,"headSnapshotHash":"h"})");
         },
            prefix + invalid},
        {[&] { sub.script->push_value(head_row("ws-other", "rev-2", "hash-2")); }, prefix + invalid},
        {[&] { sub.script->push_value(R"("text")"); }, prefix + invalid},
        {[&] { sub.script->items->push(cloud::RealtimeItem::of_error("Server error")); }, prefix + reconnect},
        {[&] {
             sub.script->items->push({cloud::RealtimeItem::Kind::ApplicationError,
                 json::Value(json::Object {{"code", 1}}), "denied"});
         },
            prefix + reconnect},
        // A later value after errors is reported as usual; the array form is a row too.
        {[&] { sub.script->push_value(R"(["ws-linked","rev-3","hash-3"])"); },
            prefix
                + R"(,"state":"changed","workspaceId":"ws-linked","headRevisionId":"rev-3","headSnapshotHash":"hash-3"})"},
        {[&] {
             sub.script->push_value(
                 R"({"workspaceId":"ws-linked","headRevisionId":"rev-4","headSnapshotHash":"hash-4","extra":1})");
         },
            prefix
                + R"(,"state":"changed","workspaceId":"ws-linked","headRevisionId":"rev-4","headSnapshotHash":"hash-4"})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        cases[i].push();
        ASSERT_TRUE(sub.channel->wait_for(i + 1)) << "case " << i;
        EXPECT_EQ(sub.channel->bodies()[i], cases[i].event) << "case " << i;
    }
    EXPECT_EQ(world.registered(), id);
    EXPECT_FALSE(sub.script->closed);
}

TEST(HeadSubscription, UnsubscribingTheRegisteredIdRepliesTrueThenFalseAndEndsTheTask)
{
    RealtimeWorld world;
    const std::string id = subscription_id('u');
    auto sub = subscribe(world, id);
    EXPECT_EQ(world.unsubscribe(subscription_id('x')), json::Value(false));
    EXPECT_EQ(world.registered(), id);

    EXPECT_EQ(world.unsubscribe(id), json::Value(true));
    EXPECT_FALSE(world.registered());
    ASSERT_TRUE(eventually([&] { return sub.script->closed.load(); }));
    EXPECT_EQ(world.unsubscribe(id), json::Value(false));
    EXPECT_EQ(sub.channel->offered(), 0u);
}

TEST(HeadSubscription, ASecondSubscribeReplacesTheFirstWhoseTaskEndsWithoutAnEvent)
{
    RealtimeWorld world;
    const std::string first_id = subscription_id('1');
    const std::string second_id = subscription_id('2');
    auto first = subscribe(world, first_id);
    auto first_flag = world.registered_flag();
    auto second = subscribe(world, second_id);

    EXPECT_TRUE(first_flag->load());
    EXPECT_EQ(world.registered(), second_id);
    ASSERT_TRUE(eventually([&] { return first.script->closed.load(); }));
    EXPECT_EQ(first.channel->offered(), 0u);
    EXPECT_EQ(world.unsubscribe(first_id), json::Value(false));

    second.script->push_value(head_row("ws-linked", "rev-9", "hash-9"));
    ASSERT_TRUE(second.channel->wait_for(1));
    EXPECT_EQ(world.registered(), second_id);
    EXPECT_FALSE(second.script->closed);
}

// Ending compares the registration itself, not only its id: a replacement under the same id is a
// new registration, and the first task's end must not unregister it.
TEST(HeadSubscription, AReplacementUnderTheSameIdStaysRegisteredWhenTheFirstTaskEnds)
{
    RealtimeWorld world;
    const std::string id = subscription_id('s');
    auto first = subscribe(world, id);
    auto second = subscribe(world, id);
    ASSERT_TRUE(eventually([&] { return first.script->closed.load(); }));
    EXPECT_EQ(world.registered(), id);
    EXPECT_FALSE(world.registered_flag()->load());
    EXPECT_EQ(world.unsubscribe(id), json::Value(true));
    ASSERT_TRUE(eventually([&] { return second.script->closed.load(); }));
}

TEST(HeadSubscription, AFailedDeliveryEndsTheTaskAndEmptiesTheSlotThatStillHoldsIt)
{
    RealtimeWorld world;
    auto sub = subscribe(world, subscription_id('f'));
    sub.channel->start_failing();
    sub.script->push_value(head_row("ws-linked", "rev-1", "hash-1"));
    ASSERT_TRUE(eventually([&] { return sub.script->closed.load(); }));
    EXPECT_FALSE(world.registered());
    EXPECT_EQ(sub.channel->offered(), 1u);
}

TEST(HeadSubscription, AFailedDeliveryLeavesASlotThatHoldsAnotherSubscription)
{
    RealtimeWorld world;
    auto sub = subscribe(world, subscription_id('f'));
    const std::string other = subscription_id('o');
    world.state().cloud.lock().value()->head_subscription = cloud::ActiveCloudHeadSubscription {other};
    sub.channel->start_failing();
    sub.script->push_value("null");
    ASSERT_TRUE(eventually([&] { return sub.script->closed.load(); }));
    EXPECT_EQ(world.registered(), other);
}

TEST(HeadSubscription, TheEndOfTheQueryEndsTheTaskWithoutAnEventAndEmptiesTheSlot)
{
    RealtimeWorld world;
    auto sub = subscribe(world, subscription_id('e'));
    sub.script->items->end();
    ASSERT_TRUE(eventually([&] { return sub.script->closed.load(); }));
    EXPECT_FALSE(world.registered());
    EXPECT_EQ(sub.channel->offered(), 0u);
}

TEST(HeadSubscription, TheFirstTokenIsHandedOutOnceAndLaterOnesAreFetched)
{
    RealtimeWorld world;
    auto sub = subscribe(world, subscription_id('t'));
    EXPECT_EQ(world.token_requests(), 1u);

    auto first = sub.script->token(false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->view(), "rt-1");
    EXPECT_EQ(world.token_requests(), 1u);

    auto second = sub.script->token(false);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->view(), "rt-2");
    auto forced = sub.script->token(true);
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(forced->view(), "rt-3");
    EXPECT_EQ(world.token_requests(), 3u);
    for (const auto& seen : world.cloud.seen())
        if (seen.path == FakeCloud::realtime_token_path) {
            EXPECT_EQ(seen.body, "{}");
            EXPECT_EQ(seen.authorization, "Bearer access-1");
        }

    // A failed fetch answers its error text.
    world.cloud.answer_on(
        FakeCloud::realtime_token_path, FakeCloud::Answer {503, R"({"message":"Try later."})"});
    auto failed = sub.script->token(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Try later.");
}

TEST(HeadSubscription, ForcingARefreshFetchesEvenWhileTheFirstTokenIsHeld)
{
    RealtimeWorld world;
    auto sub = subscribe(world, subscription_id('t'));
    auto forced = sub.script->token(true);
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(forced->view(), "rt-2");
    auto held = sub.script->token(false);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->view(), "rt-1");
}

TEST(HeadSubscription, AProjectWithoutSidecarRepliesFalseWithoutARequestAndKeepsTheRegisteredOne)
{
    RealtimeWorld world;
    const std::string id = subscription_id('k');
    auto running = subscribe(world, id);
    std::filesystem::remove(world.root() / ".kestrovan" / "sync.json");

    Subscribed other;
    auto reply = world.subscribe(subscription_id('n'), other.channel, scripted(other.script));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(*reply);
    EXPECT_EQ(world.token_requests(), 1u);
    EXPECT_TRUE(other.script->deployment_url.empty());
    EXPECT_EQ(world.registered(), id);
    EXPECT_FALSE(world.registered_flag()->load());
    EXPECT_FALSE(running.script->closed);
}

TEST(HeadSubscription, IdsOf15And129BytesAreRefusedAnd16And128BytesOfAnyCharactersAccepted)
{
    RealtimeWorld world;
    for (size_t length : {15u, 129u}) {
        auto reply = world.harness.call("cloud_subscribe_workspace",
            json::Object {{"subscriptionId", subscription_id('x', length)}, {"onChange", "$channel"}});
        ASSERT_FALSE(reply) << length;
        EXPECT_EQ(reply.error(), "Cloud subscription id is invalid.") << length;
    }
    EXPECT_EQ(world.token_requests(), 0u);
    for (const std::string& id : {std::string(16, ' '), std::string(128, '\x01')}) {
        Subscribed sub;
        auto reply = world.subscribe(id, sub.channel, scripted(sub.script));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(*reply);
        EXPECT_EQ(world.registered(), id);
    }
}

TEST(HeadSubscription, WithoutAnOpenProjectTheReplyAsksForOne)
{
    RealtimeWorld world;
    **world.state().project_root.lock() = std::nullopt;
    Subscribed sub;
    auto reply = world.subscribe(subscription_id('p'), sub.channel, scripted(sub.script));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Open a local project before syncing.");
    EXPECT_EQ(world.token_requests(), 0u);
}

TEST(HeadSubscription, FailuresBeforeRegisteringLeaveTheRunningSubscriptionAlone)
{
    RealtimeWorld world;
    const std::string id = subscription_id('r');
    auto running = subscribe(world, id);

    const cloud::RealtimeConnector refusing
        = [](const std::string&) -> Result<std::unique_ptr<cloud::RealtimeClient>> {
        return fail("handshake refused");
    };
    Subscribed unused;
    auto refused = world.subscribe(subscription_id('c'), unused.channel, refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cloud change notifications could not connect: handshake refused");

    Subscribed failing;
    failing.script->subscribe_error = "query set rejected";
    auto not_started = world.subscribe(subscription_id('q'), failing.channel, scripted(failing.script));
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error(), "Cloud head subscription could not start: query set rejected");
    EXPECT_TRUE(failing.script->closed);

    world.sign_out();
    auto signed_out = world.subscribe(subscription_id('o'), unused.channel, refusing);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Sign in to Kestrovan Cloud first.");

    EXPECT_EQ(world.registered(), id);
    EXPECT_FALSE(world.registered_flag()->load());
    running.script->push_value(head_row("ws-linked", "rev-1", "hash-1"));
    EXPECT_TRUE(running.channel->wait_for(1));
}

TEST(RealtimeToken, TheReplyIsCheckedForExpiryAndASafeDeployment)
{
    struct Case {
        std::string deployment;
        int64_t life;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"https://realtime.example", 30'000, "Cloud returned an expired change-notification token."},
        {"https://realtime.example", -5, "Cloud returned an expired change-notification token."},
        {"https://realtime.example", 30'001, ""},
        {"https://realtime.example/path/", 60'000, ""},
        {"http://realtime.example", 60'000, "Cloud returned an unsafe realtime endpoint."},
        {"wss://realtime.example", 60'000, "Cloud returned an unsafe realtime endpoint."},
        {"https://user@realtime.example", 60'000, "Cloud returned an unsafe realtime endpoint."},
        {"https://user:secret@realtime.example", 60'000, "Cloud returned an unsafe realtime endpoint."},
        {"http://127.0.0.1:9", 60'000, ""}, // the loopback API of tests allows a loopback deployment
        {"no url at all", 60'000, "Cloud returned an invalid realtime endpoint: invalid URL"},
    };
    RealtimeWorld world;
    for (const auto& c : cases) {
        world.hand_out_tokens(c.deployment, c.life);
        auto token = cloud::fetch_cloud_realtime_token(world.state().cloud_context, world.endpoints());
        if (c.error.empty()) {
            EXPECT_TRUE(token) << c.deployment << " " << c.life << ": " << token.error();
        } else {
            ASSERT_FALSE(token) << c.deployment << " " << c.life;
            EXPECT_EQ(token.error(), c.error) << c.deployment << " " << c.life;
        }
    }
}

TEST(RealtimeToken, AReplyMissingAFieldNamesTheFieldAndNeverTheToken)
{
    RealtimeWorld world;
    world.cloud.answer_on(FakeCloud::realtime_token_path,
        FakeCloud::Answer {
            200, R"({"token":"very-secret-token","deploymentUrl":5,"expiresAt":9000000000000})"});
    auto token = cloud::fetch_cloud_realtime_token(world.state().cloud_context, world.endpoints());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "Cloud returned an invalid response: \"deploymentUrl\" must be text");

    world.cloud.answer_on(FakeCloud::realtime_token_path,
        FakeCloud::Answer {200, R"({"token":"very-secret-token","deploymentUrl":"https://r.example"})"});
    token = cloud::fetch_cloud_realtime_token(world.state().cloud_context, world.endpoints());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "Cloud returned an invalid response: \"expiresAt\" must be an integer");

    world.cloud.answer_on(FakeCloud::realtime_token_path, FakeCloud::Answer {200, "not json"});
    token = cloud::fetch_cloud_realtime_token(world.state().cloud_context, world.endpoints());
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().starts_with("Cloud returned an invalid response: ")) << token.error();
}

TEST(RealtimeToken, ARefusalThatQuotesTheRequestItRefusedNamesNeitherToken)
{
    // With a usable session the token request itself is refused; with a due one, the refresh.
    for (const bool access_due : {false, true}) {
        CloudWorld world;
        world.store(cloud_session(
            access_due ? cloud_times::now : cloud_times::far, cloud_times::far, "AT-1-0", "RT-1-0"));
        world.cloud.answer_on(FakeCloud::realtime_token_path, FakeCloud::quoting_request(403));
        world.cloud.refresh_by(FakeCloud::quoting_request(400));
        const auto token = cloud::fetch_cloud_realtime_token(world.state().cloud_context, world.endpoints());
        ASSERT_FALSE(token) << access_due;
        EXPECT_TRUE(token.error().starts_with("Refused (request: ")) << token.error();
        EXPECT_NE(token.error().find("[redacted]"), std::string::npos) << token.error();
        EXPECT_EQ(token.error().find("AT-1-0"), std::string::npos) << token.error();
        EXPECT_EQ(token.error().find("RT-1-0"), std::string::npos) << token.error();
    }
}
