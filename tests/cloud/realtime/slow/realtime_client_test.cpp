// The real realtime client, through the head subscription, against a libsoup WebSocket stand-in
// that speaks the backend's sync protocol: the handshake, values, chunks, failures, auth errors,
// reconnection and the close on unsubscribe.

#include "cloud/account/request.h"
#include "cloud/realtime/realtime_world.h"
#include "cloud/realtime/soup_realtime_client.h"
#include "support/realtime_server.h"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <optional>

using namespace test_support;

namespace {

// Short pauses so that reconnection tests do not wait for the editor's back-off.
cloud::SoupRealtimeClient::Options quick()
{
    cloud::SoupRealtimeClient::Options options;
    options.first_backoff = std::chrono::milliseconds(20);
    options.longest_backoff = std::chrono::milliseconds(100);
    return options;
}

cloud::RealtimeConnector real(cloud::SoupRealtimeClient::Options options = quick())
{
    return [options](const std::string& url) -> Result<std::unique_ptr<cloud::RealtimeClient>> {
        return TRY(cloud::SoupRealtimeClient::connect(url, options));
    };
}

std::string head(std::string_view revision)
{
    return json::to_compact(json::Value(json::Object {{"workspaceId", linked_workspace},
        {"headRevisionId", revision}, {"headSnapshotHash", "hash-" + std::string(revision)}}));
}

std::string changed(std::string_view id, std::string_view revision)
{
    return R"({"subscriptionId":")" + std::string(id)
        + R"(","state":"changed","workspaceId":"ws-linked","headRevisionId":")" + std::string(revision)
        + R"(","headSnapshotHash":"hash-)" + std::string(revision) + "\"}";
}

// An array of `count` zeros: JSON text of twice that many bytes, and as many values.
std::string zeros(size_t count)
{
    std::string text = "[";
    text.reserve(2 * count + 1);
    for (size_t i = 0; i < count; ++i)
        text += "0,";
    text.back() = ']';
    return text;
}

std::string auth_error(uint64_t base_version)
{
    return R"({"type":"AuthError","error":"token expired","baseVersion":)" + std::to_string(base_version)
        + R"(,"authUpdateAttempted":true})";
}

std::string type_of(const json::Value& frame)
{
    const json::Value* type = frame.find("type");
    return type && type->is_string() ? type->as_string() : "(none)";
}

struct Live {
    RealtimeServer server;
    RealtimeWorld world;
    std::string id = subscription_id('L');
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();

    // Whether the first socket is waited for until it carries the query: a client that replaces
    // sockets soon may have replaced it before.
    enum class FirstSocket { Settled, AsItComes };

    explicit Live(
        cloud::SoupRealtimeClient::Options options = quick(), FirstSocket first = FirstSocket::Settled)
    {
        world.hand_out_tokens(server.origin());
        auto started = world.subscribe(id, channel, real(options));
        EXPECT_TRUE(started) << started.error();
        if (first == FirstSocket::Settled) {
            EXPECT_TRUE(server.wait_frames(0, 3));
        }
    }
    ~Live() { (void)world.unsubscribe(id); }
};

} // namespace

TEST(RealtimeClient, ConnectsAuthenticatesAndAddsTheQueryThenDeliversValuesAsChangedEvents)
{
    Live live;
    const auto frames = live.server.frames(0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(type_of(frames[0]), "Connect");
    EXPECT_EQ(frames[0].find("connectionCount")->as_unsigned(), 0u);
    EXPECT_EQ(frames[0].find("lastCloseReason")->as_string(), "InitialConnect");
    EXPECT_EQ(frames[0].find("sessionId")->as_string().size(), 36u);
    EXPECT_TRUE(frames[0].find("clientTs")->is_integer());
    EXPECT_EQ(json::to_compact(frames[1]),
        R"({"type":"Authenticate","tokenType":"User","value":"rt-1","baseVersion":0})");
    EXPECT_EQ(json::to_compact(frames[2]),
        R"({"type":"ModifyQuerySet","baseVersion":0,"newVersion":1,"modifications":[{"type":"Add","queryId":0,"udfPath":"desktopSyncV1:watchWorkspaceHead","args":[{"workspaceId":"ws-linked"}]}]})");

    live.server.send(0, R"({"type":"Ping"})");
    live.server.push_value(0, head("rev-1"));
    live.server.push_value(0, head("rev-2"));
    live.server.push_value(0, "null");
    ASSERT_TRUE(live.channel->wait_for(3));
    const auto bodies = live.channel->bodies();
    EXPECT_EQ(bodies[0], changed(live.id, "rev-1"));
    EXPECT_EQ(bodies[1], changed(live.id, "rev-2"));
    EXPECT_EQ(json::parse(bodies[2]).value().find("state")->as_string(), "missing");
    EXPECT_EQ(live.world.token_requests(), 1u);
    EXPECT_EQ(live.server.connections(), 1u);
}

// What one turn of the client's loop reads is handed over before the loop waits again: a lone
// value reaches the channel with no later frame or timer to wake the client (its silence check
// runs only every half hour here, far past the channel's hang guard).
TEST(RealtimeClient, ALoneValueIsHandedOverWithoutWaitingForTheClientToWakeAgain)
{
    auto options = quick();
    options.silence_limit = std::chrono::hours(2);
    Live live(options);
    live.server.push_value(0, head("rev-1"));
    ASSERT_TRUE(live.channel->wait_for(1));
    live.server.push_value(0, head("rev-2"));
    ASSERT_TRUE(live.channel->wait_for(2));
    EXPECT_EQ(live.channel->bodies(),
        (std::vector<std::string> {changed(live.id, "rev-1"), changed(live.id, "rev-2")}));
}

TEST(RealtimeClient, AChunkedTransitionIsReassembledIntoOneValue)
{
    Live live;
    live.server.push_chunked(0, head("rev-chunked"), 4);
    live.server.push_value(0, head("rev-after"));
    ASSERT_TRUE(live.channel->wait_for(2));
    EXPECT_EQ(live.channel->bodies()[0], changed(live.id, "rev-chunked"));
    EXPECT_EQ(live.channel->bodies()[1], changed(live.id, "rev-after"));
    EXPECT_EQ(live.server.connections(), 1u);
}

TEST(RealtimeClient, AQueryFailureBecomesTheReconnectErrorEventAndLaterValuesStillArrive)
{
    Live live;
    live.server.push_failure(0, "Server error");
    live.server.push_value(0, head("rev-1"));
    ASSERT_TRUE(live.channel->wait_for(2));
    EXPECT_EQ(live.channel->bodies()[0],
        R"({"subscriptionId":")" + live.id
            + R"(","state":"error","workspaceId":"ws-linked","message":"Cloud change notifications need to reconnect; manual refresh remains available."})");
    EXPECT_EQ(live.channel->bodies()[1], changed(live.id, "rev-1"));
}

TEST(RealtimeClient, ABurstOfValuesAndAFatalErrorBecomeEventsInTheOrderSent)
{
    Live live;
    constexpr int values = 300;
    std::vector<std::string> frames;
    for (int i = 0; i < values; ++i)
        frames.push_back(
            live.server.transition(0, RealtimeServer::updated(head("rev-" + std::to_string(i)))));
    frames.push_back(R"({"type":"FatalError","error":"bad"})");
    live.server.send_all(0, std::move(frames));
    ASSERT_TRUE(live.channel->wait_for(values + 1));
    const auto bodies = live.channel->bodies();
    for (int i = 0; i < values; ++i)
        ASSERT_EQ(bodies[i], changed(live.id, "rev-" + std::to_string(i))) << "value " << i;
    EXPECT_EQ(bodies[values],
        R"({"subscriptionId":")" + live.id
            + R"(","state":"error","workspaceId":"ws-linked","message":"Cloud change notifications need to reconnect; manual refresh remains available."})");
    ASSERT_TRUE(live.server.wait_frames(1, 3));
}

TEST(RealtimeClient, AnAuthErrorFetchesAFreshTokenAndAuthenticatesAgainOnTheSameSocket)
{
    Live live;
    live.server.send(
        0, R"({"type":"AuthError","error":"token expired","baseVersion":0,"authUpdateAttempted":true})");
    ASSERT_TRUE(live.server.wait_frames(0, 4));
    EXPECT_EQ(json::to_compact(live.server.frames(0)[3]),
        R"({"type":"Authenticate","tokenType":"User","value":"rt-2","baseVersion":1})");
    EXPECT_EQ(live.world.token_requests(), 2u);
    live.server.push_value(0, head("rev-1"));
    ASSERT_TRUE(live.channel->wait_for(1));
    EXPECT_EQ(live.channel->bodies()[0], changed(live.id, "rev-1"));
}

TEST(RealtimeClient, ADroppedSocketIsReplacedWithTheNextConnectionCountAndTheQueryAddedAgain)
{
    Live live;
    live.server.push_value(0, head("rev-1"));
    ASSERT_TRUE(live.channel->wait_for(1));
    const std::string session = live.server.frames(0)[0].find("sessionId")->as_string();

    live.server.drop(0);
    ASSERT_TRUE(live.server.wait_frames(1, 3));
    const auto frames = live.server.frames(1);
    EXPECT_EQ(type_of(frames[0]), "Connect");
    EXPECT_EQ(frames[0].find("sessionId")->as_string(), session);
    EXPECT_EQ(frames[0].find("connectionCount")->as_unsigned(), 1u);
    EXPECT_EQ(frames[0].find("maxObservedTimestamp")->as_string(), RealtimeServer::timestamp(1));
    EXPECT_EQ(json::to_compact(frames[1]),
        R"({"type":"Authenticate","tokenType":"User","value":"rt-2","baseVersion":0})");
    EXPECT_EQ(json::to_compact(frames[2]), json::to_compact(live.server.frames(0)[2]));

    live.server.push_value(1, head("rev-2"));
    ASSERT_TRUE(live.channel->wait_for(2));
    EXPECT_EQ(live.channel->bodies()[1], changed(live.id, "rev-2"));
    EXPECT_EQ(live.world.registered(), live.id);
}

TEST(RealtimeClient, SocketsThatBreakTheProtocolOrFallSilentAreReplaced)
{
    struct Case {
        std::string name;
        std::function<void(RealtimeServer&)> fault;
    };
    const std::vector<Case> cases = {
        {"wrong start version",
            [](RealtimeServer& server) {
                server.send(0,
                    R"({"type":"Transition","startVersion":{"querySet":5,"identity":0,"ts":"AAAAAAAAAAA="},)"
                    R"("endVersion":{"querySet":6,"identity":0,"ts":"AQAAAAAAAAA="},"modifications":[]})");
            }},
        {"fatal error",
            [](RealtimeServer& server) { server.send(0, R"({"type":"FatalError","error":"bad"})"); }},
        {"not json", [](RealtimeServer& server) { server.send(0, "{"); }},
        {"chunk out of order",
            [](RealtimeServer& server) {
                server.send(0,
                    R"({"type":"TransitionChunk","chunk":"x","partNumber":1,"totalParts":2,"transitionId":"t"})");
            }},
        {"silence", [](RealtimeServer&) {}},
    };
    for (const auto& c : cases) {
        const bool silence = c.name == "silence";
        auto options = quick();
        if (silence) options.silence_limit = std::chrono::milliseconds(200);
        // A socket of the silence case may fall silent before it carries the query.
        Live live(options, silence ? Live::FirstSocket::AsItComes : Live::FirstSocket::Settled);
        // Each later socket of the silence case falls silent in turn, as soon as the machine lets
        // it, unless the value reaches it first: the server hands it to each at once.
        if (silence) {
            ASSERT_TRUE(live.server.wait_connections(1));
            live.server.greet_new_sockets(head("rev-after"));
        }
        c.fault(live.server);
        ASSERT_TRUE(live.server.wait_frames(1, silence ? 1 : 3)) << c.name;
        const json::Value connect = live.server.frames(1)[0];
        EXPECT_EQ(connect.find("connectionCount")->as_unsigned(), 1u) << c.name;
        if (silence) {
            EXPECT_EQ(connect.find("lastCloseReason")->as_string(), "InactiveServer");
        } else {
            live.server.push_value(1, head("rev-after"));
        }
        // Later values still arrive.
        ASSERT_TRUE(eventually([&] {
            for (const auto& body : live.channel->bodies())
                if (body == changed(live.id, "rev-after")) return true;
            return false;
        })) << c.name;
    }
}

TEST(RealtimeClient, UnsubscribingClosesTheSocket)
{
    Live live;
    EXPECT_EQ(live.world.unsubscribe(live.id), json::Value(true));
    ASSERT_TRUE(live.server.wait_closed(0));
    EXPECT_EQ(live.server.connections(), 1u);
    EXPECT_EQ(live.channel->offered(), 0u);
}

TEST(RealtimeClient, ADeploymentThatRefusesTheConnectionFailsTheSubscribe)
{
    RealtimeWorld world;
    world.hand_out_tokens("http://127.0.0.1:9");
    auto channel = std::make_shared<RecordingChannel>();
    auto reply = world.subscribe(subscription_id('C'), channel, real());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Cloud change notifications could not connect: ")) << reply.error();
    EXPECT_EQ(reply.error().find("rt-1"), std::string::npos);
    EXPECT_FALSE(world.registered());
}

// What the backend sends past what the client holds ends the socket, closed as a message too
// large is (1009, where the close frame reaches the server), and replaced as a closed one is: the
// next Connect names the refusal, and a value sent afterwards still arrives. Silence never
// replaces these sockets here, so only the refusal can.
TEST(RealtimeClient, SocketsThatSendMoreThanTheClientHoldsAreReplacedWithTheReasonNamed)
{
    constexpr uint64_t mib = 1 << 20;
    struct Case {
        std::string name;
        std::function<void(RealtimeServer&)> send;
        std::string reason;
        // The close frame's code as the server reads it. None where libsoup refuses a frame whose
        // header is past the limit itself: it ends the socket at once, and the server sees the
        // connection go without a close frame.
        std::optional<int> close_code = 1009;
    };
    const std::vector<Case> cases = {
        {"a fragmented message without end",
            [](RealtimeServer& server) { server.stream_fragments(0, 64 * 1024, 64 * mib); },
            "MessageTooLarge"},
        {"one frame past the message limit",
            [](RealtimeServer& server) {
                server.stream_values(0, std::string(linked_workspace), 5 * mib, 1);
            },
            "MessageTooLarge", std::nullopt},
        {"a value past the value limit",
            [](RealtimeServer& server) {
                server.stream_values(0, std::string(linked_workspace), 2 * mib, 1);
            },
            "ValueTooLarge"},
        {"error data past the value limit",
            [](RealtimeServer& server) {
                server.send(0, server.transition(0, RealtimeServer::failed_with("denied", zeros(mib))));
            },
            "ValueTooLarge"},
        // One text: the reader holds one value for it, so only the size of each result can refuse it.
        {"error data of one text past the value limit",
            [](RealtimeServer& server) {
                server.send(0,
                    server.transition(0,
                        RealtimeServer::failed_with("denied", json::quote_json(std::string(2 * mib, 'x')))));
            },
            "ValueTooLarge"},
        // A failure's data and another query's value, each within the value limit, that together
        // hold more values than one value of the limit can: only the general reader's count of
        // values refuses them (a failure is never read in place).
        {"results that together hold more values than the value limit allows",
            [](RealtimeServer& server) {
                const std::string other
                    = R"({"type":"QueryUpdated","queryId":7,"value":)" + zeros(300'000) + "}";
                server.send(0,
                    server.transition(
                        0, RealtimeServer::failed_with("denied", zeros(300'000)) + "," + other));
            },
            "ValueTooLarge"},
        {"chunks past the transition's bytes",
            [](RealtimeServer& server) { server.stream_chunks(0, mib, 512, 64); }, "TransitionTooLarge"},
        {"a transition of too many parts",
            [](RealtimeServer& server) { server.stream_chunks(0, 16, 100'000, 4); }, "TransitionTooLarge"},
    };
    for (const auto& c : cases) {
        auto options = quick();
        options.silence_limit = std::chrono::hours(2);
        Live live(options);
        c.send(live.server);
        ASSERT_TRUE(live.server.wait_frames(1, 3)) << c.name;
        const auto connect = live.server.frames(1)[0];
        EXPECT_EQ(connect.find("connectionCount")->as_unsigned(), 1u) << c.name;
        EXPECT_EQ(connect.find("lastCloseReason")->as_string(), c.reason) << c.name;
        ASSERT_TRUE(live.server.wait_closed(0)) << c.name;
        if (c.close_code) {
            EXPECT_EQ(live.server.close_code(0), *c.close_code) << c.name;
        }
        live.server.push_value(1, head("rev-after"));
        ASSERT_TRUE(live.channel->wait_for(1)) << c.name;
        EXPECT_EQ(live.channel->bodies()[0], changed(live.id, "rev-after")) << c.name;
    }
}

// A consumer that takes nothing while the backend sends 20 MiB of values: what waits for it stays
// within the queue's limit, the rest is shed with the socket, and the new socket's Connect says so.
TEST(RealtimeClient, ResultsThatFindNoRoomWithTheConsumerEndTheSocketInsteadOfWaiting)
{
    RealtimeServer server;
    auto client = cloud::SoupRealtimeClient::connect(server.origin(), quick());
    ASSERT_TRUE(client) << client.error();
    (*client)->set_auth(
        [](bool, std::stop_token) -> Result<crypto::SecretString> { return crypto::SecretString("rt"); });
    auto query = (*client)->subscribe("desktopSyncV1:watchWorkspaceHead", json::Object {});
    ASSERT_TRUE(query) << query.error();
    ASSERT_TRUE(server.wait_frames(0, 3));

    constexpr uint64_t sent = 40;
    server.stream_values(0, "ws-slow", 512 * 1024, sent);
    ASSERT_TRUE(server.wait_frames(1, 3));
    EXPECT_EQ(server.frames(1)[0].find("lastCloseReason")->as_string(), "ConsumerBehind");

    uint64_t values = 0;
    for (auto item = (*query)->next(std::chrono::milliseconds(0));
         item.kind == cloud::RealtimeItem::Kind::Value; item = (*query)->next(std::chrono::milliseconds(0)))
        ++values;
    EXPECT_GE(values, 1u);
    // 8 MiB wait at most: sixteen of these values.
    EXPECT_LE(values, 16u);
    (*client)->close();
}

// A burst that the client finds whole in one read: the results that fit the consumer's room are
// kept, in order, and the socket is refused (1001) at the first that does not, without reading
// the burst's later transitions: the next Connect's observed timestamp is the last kept one's.
TEST(RealtimeClient, ABurstReadInOneTurnIsRefusedAtTheFirstResultPastTheConsumersRoom)
{
    const auto revision = [](int i) { return fmt::format("rev-{:04}", i); };
    constexpr int room_for = 5;
    constexpr int sent = 40;
    const uint64_t cost = cloud::RealtimeItems::cost(cloud::RealtimeItem::of_encoded(head(revision(0))));
    auto options = quick();
    options.silence_limit = std::chrono::hours(2);
    options.waiting_limit = room_for * cost + cost / 2;

    RealtimeServer server;
    auto client = cloud::SoupRealtimeClient::connect(server.origin(), options);
    ASSERT_TRUE(client) << client.error();
    (*client)->set_auth(
        [](bool, std::stop_token) -> Result<crypto::SecretString> { return crypto::SecretString("rt"); });
    auto query = (*client)->subscribe("desktopSyncV1:watchWorkspaceHead", json::Object {});
    ASSERT_TRUE(query) << query.error();
    ASSERT_TRUE(server.wait_frames(0, 3));

    std::vector<std::string> burst;
    for (int i = 0; i < sent; ++i)
        burst.push_back(server.transition(0, RealtimeServer::updated(head(revision(i)))));
    server.send_at_once(0, burst);

    ASSERT_TRUE(server.wait_frames(1, 3));
    const auto connect = server.frames(1)[0];
    EXPECT_EQ(connect.find("lastCloseReason")->as_string(), "ConsumerBehind");
    EXPECT_EQ(connect.find("maxObservedTimestamp")->as_string(), RealtimeServer::timestamp(room_for));
    ASSERT_TRUE(server.wait_closed(0));
    EXPECT_EQ(server.close_code(0), 1001);

    std::vector<std::string> kept;
    for (auto item = (*query)->next(std::chrono::milliseconds(0));
         item.kind == cloud::RealtimeItem::Kind::Value; item = (*query)->next(std::chrono::milliseconds(0)))
        kept.push_back(item.value.find("headRevisionId")->as_string());
    std::vector<std::string> expected;
    for (int i = 0; i < room_for; ++i)
        expected.push_back(revision(i));
    EXPECT_EQ(kept, expected);
    (*client)->close();
}

// A reconnect whose handshake never opens, answered with a body without end or not answered at
// all, is dropped and tried again as any failed attempt is: the body only as far as its headers,
// the silence at the connect limit. The first socket opens and the server closes it at once.
TEST(RealtimeClient, AReconnectWhoseHandshakeNeverOpensIsDroppedAndTriedAgain)
{
    using Refusal = RefusingReconnectServer::Refusal;
    struct Case {
        std::string name;
        Refusal refusal;
        // The body's bound must end the attempt on its own; silence only the limit can end.
        std::chrono::milliseconds connect_limit;
    };
    const std::vector<Case> cases = {
        {"a body without end", Refusal::EndlessBody, std::chrono::hours(1)},
        {"no answer", Refusal::Silence, std::chrono::seconds(2)},
    };
    for (const auto& c : cases) {
        RefusingReconnectServer server(c.refusal, 1ull << 30);
        auto options = quick();
        options.connect_limit = c.connect_limit;
        auto client = cloud::SoupRealtimeClient::connect(server.origin(), options);
        ASSERT_TRUE(client) << c.name << ": " << client.error();
        ASSERT_TRUE(server.wait_refused(2)) << c.name;
        for (const auto& refused : server.refused()) {
            EXPECT_TRUE(refused.dropped) << c.name;
            // What the socket's buffers hold, not what the body would have been.
            EXPECT_LT(refused.written, 64ull << 20) << c.name;
        }
        (*client)->close();
    }
}

// An error's data waits for the consumer as a value does, as its text, decoded as the consumer
// takes it: a burst of failures whose data passes the consumer's room ends the socket as values do.
TEST(RealtimeClient, ErrorDataWaitsWithinTheConsumersRoomAsValuesDo)
{
    constexpr size_t elements = 64 * 1024;
    const std::string data = zeros(elements);
    auto options = quick();
    options.silence_limit = std::chrono::hours(2);
    options.waiting_limit = 4 * data.size();

    RealtimeServer server;
    auto client = cloud::SoupRealtimeClient::connect(server.origin(), options);
    ASSERT_TRUE(client) << client.error();
    (*client)->set_auth(
        [](bool, std::stop_token) -> Result<crypto::SecretString> { return crypto::SecretString("rt"); });
    auto query = (*client)->subscribe("desktopSyncV1:watchWorkspaceHead", json::Object {});
    ASSERT_TRUE(query) << query.error();
    ASSERT_TRUE(server.wait_frames(0, 3));

    std::vector<std::string> burst;
    for (int i = 0; i < 20; ++i)
        burst.push_back(server.transition(0, RealtimeServer::failed_with("denied", data)));
    server.send_all(0, std::move(burst));
    ASSERT_TRUE(server.wait_frames(1, 3));
    EXPECT_EQ(server.frames(1)[0].find("lastCloseReason")->as_string(), "ConsumerBehind");

    size_t kept = 0;
    for (auto item = (*query)->next(std::chrono::milliseconds(0));
         item.kind == cloud::RealtimeItem::Kind::ApplicationError;
         item = (*query)->next(std::chrono::milliseconds(0))) {
        EXPECT_EQ(item.message, "denied");
        ASSERT_TRUE(item.value.is_array());
        EXPECT_EQ(item.value.as_array().size(), elements);
        ++kept;
    }
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, 4u);
    (*client)->close();
}

// A peer that pings without pause and never reads the pongs: the client closes the socket (with
// 1008, which such a peer never reads) and connects again, naming why: past the ping rate at the
// usual limits, or, with no limit on the rate, once what it hands the socket unread passes its
// limit.
TEST(RealtimeClient, ASocketFloodedWithPingsThatItsPeerNeverReadsIsClosedAndReplaced)
{
    struct Case {
        std::string name;
        uint64_t ping_limit;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"pings past the rate", quick().ping_limit, "TooManyPings"},
        {"pongs left unread", UINT64_MAX, "PeerNotReading"},
    };
    for (const auto& c : cases) {
        PingFloodServer server;
        auto options = quick();
        options.silence_limit = std::chrono::hours(2);
        options.ping_limit = c.ping_limit;
        auto client = cloud::SoupRealtimeClient::connect(server.origin(), options);
        ASSERT_TRUE(client) << c.name << ": " << client.error();
        const auto flood = server.wait_flood_ended();
        ASSERT_TRUE(flood) << c.name;
        EXPECT_TRUE(flood->dropped) << c.name;
        const auto connect = server.wait_next_connect();
        ASSERT_TRUE(connect) << c.name;
        EXPECT_EQ(type_of(*connect), "Connect") << c.name;
        EXPECT_EQ(connect->find("connectionCount")->as_unsigned(), 1u) << c.name;
        EXPECT_EQ(connect->find("lastCloseReason")->as_string(), c.reason) << c.name;
        (*client)->close();
    }
}

// AuthErrors about attempts the client never made answer nothing it sent: the first replaces the
// socket, naming why, and none of them costs a token request.
TEST(RealtimeClient, AuthErrorsForVersionsNeverSentReplaceTheSocketWithoutFetchingTokens)
{
    Live live;
    live.server.send_at_once(0, std::vector<std::string>(5000, auth_error(uint64_t(1) << 62)));
    ASSERT_TRUE(live.server.wait_frames(1, 3));
    const auto connect = live.server.frames(1)[0];
    EXPECT_EQ(connect.find("connectionCount")->as_unsigned(), 1u);
    EXPECT_EQ(connect.find("lastCloseReason")->as_string(), "AuthErrorForUnsentVersion");
    live.server.push_value(1, head("rev-after"));
    ASSERT_TRUE(live.channel->wait_for(1));
    EXPECT_EQ(live.channel->bodies()[0], changed(live.id, "rev-after"));
    // The subscribe's token, then the new socket's own.
    EXPECT_EQ(live.world.token_requests(), 2u);
    EXPECT_EQ(live.server.connections(), 2u);
}

// A backend that refuses the fresh token too, again and again: the client fetches the next one
// only after its back-off (an hour here), not once per refusal.
TEST(RealtimeClient, ARefusedFreshTokenIsFetchedAgainOnlyAfterTheBackOff)
{
    auto options = quick();
    options.first_backoff = std::chrono::hours(1);
    options.longest_backoff = std::chrono::hours(1);
    Live live(options);
    live.server.send(0, auth_error(0));
    ASSERT_TRUE(live.server.wait_frames(0, 4));
    EXPECT_EQ(json::to_compact(live.server.frames(0)[3]),
        R"({"type":"Authenticate","tokenType":"User","value":"rt-2","baseVersion":1})");

    live.server.send_all(0, std::vector<std::string>(100, auth_error(1)));
    live.server.push_value(0, head("rev-1"));
    ASSERT_TRUE(live.channel->wait_for(1));
    EXPECT_EQ(live.channel->bodies()[0], changed(live.id, "rev-1"));
    EXPECT_EQ(live.world.token_requests(), 2u);
    EXPECT_EQ(live.server.frames(0).size(), 4u);
    EXPECT_EQ(live.server.connections(), 1u);
}

// A token request that the cloud holds does not hold the unsubscribe: the client's close drops it,
// and the stopped subscription asks for no token after it. The cloud holds the request until the
// test lets it go, so a close that waited for it would end the socket only when the client's own
// limit on the request ran out; the socket must close well before that. The waits are hang guards.
TEST(RealtimeClient, UnsubscribingDropsATokenRequestUnderWayAndAsksForNoMore)
{
    Live live;
    std::future<Result<json::Value>> unsubscribed;
    struct LetGo {
        std::promise<void> promise;
        std::shared_future<void> released = promise.get_future().share();
        bool let_go = false;
        void release()
        {
            if (!std::exchange(let_go, true)) promise.set_value();
        }
        ~LetGo() { release(); }
    } let_go;
    live.world.cloud.answer_on(FakeCloud::realtime_token_path,
        [released = let_go.released, origin = live.server.origin(),
            expires = live.world.now + RealtimeWorld::token_life](const httplib::Request&) {
            released.wait();
            return FakeCloud::realtime_token("rt-held", origin, expires);
        });
    live.server.send(0, auth_error(0));
    ASSERT_TRUE(live.world.cloud.wait_for(FakeCloud::realtime_token_path, 2));

    unsubscribed = std::async(std::launch::async, [&] { return live.world.unsubscribe(live.id); });
    ASSERT_EQ(unsubscribed.wait_for(RealtimeServer::hang_guard), std::future_status::ready)
        << "the unsubscribe waited for the token request it should have dropped";
    EXPECT_EQ(unsubscribed.get(), json::Value(true));
    constexpr auto before_the_request_limit = cloud::request_time_limit * 2 / 3;
    static_assert(before_the_request_limit >= std::chrono::seconds(20), "a hang guard, not a pace");
    ASSERT_TRUE(live.server.wait_closed(0, before_the_request_limit))
        << "the close waited for the token request it should have dropped";

    // Once the cloud answers the dropped request, nothing of the closed client takes it up.
    let_go.release();
    EXPECT_EQ(live.world.token_requests(), 2u);
    EXPECT_EQ(live.server.connections(), 1u);
}
