/*
 * Runs the cloud request layer against servers on the loopback interface and checks both what
 * arrives at the server and what text the caller gets back. Most tests start a server whose
 * handler sends a fixed reply, aim a call at its origin and compare the error with an exact text
 * or a prefix. The later tests add the retry with its waits, cancellation through a shared atomic
 * flag, and the check of URLs handed over by the cloud, which needs no server. Handlers answer
 * while the client call blocks, so whatever they share with a test is guarded, atomic or passed
 * through a promise.
 */
#include "cloud/account/endpoints.h"
#include "cloud/account/request.h"
#include "cloud/account/retry_wait_watch.h"
#include "support/fake_cloud.h"
#include "support/raw_server.h"
#include "support/test_server.h"

#include <atomic>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using test_support::RawServer;

namespace {

// The header names of a request head, in the order they arrived.
std::vector<std::string> header_lines(const std::string& head)
{
    std::vector<std::string> lines;
    // Starts after the first CRLF, which skips the request line, so the head must hold at least
    // one. Entries are whole lines, name and value: "GET / HTTP/1.1\r\nA: b\r\n\r\n" starts at 16,
    // yields "A: b" and moves on to 22.
    size_t start = head.find("\r\n") + 2;
    while (start < head.size()) {
        const size_t end = head.find("\r\n", start);
        // An empty line ends the headers. The captured text can also hold the body behind it,
        // which must not be read as header lines.
        if (end == std::string::npos || end == start) break;
        lines.push_back(head.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

cloud::JsonCall get_call(std::string url)
{
    // The two empty optionals are the body and the bearer token; tests that need a token or a
    // reply limit set it on the returned call.
    return {"GET", std::move(url), std::nullopt, std::nullopt};
}

} // namespace

TEST(CloudRequest, SendsTheDesktopHeadersInTheirOrderWithBodyAndBearerLast)
{
    RawServer server(
        [](int fd, const std::string&) { RawServer::send_all(fd, RawServer::json_reply(200, "OK", "{}")); });
    cloud::JsonCall call {"POST", server.origin() + "/desktop/v1/thing", json::Value(json::Object {{"a", 1}}),
        crypto::SecretString("tok-1")};
    // The order of these two sends matters: the checks below take the first arrival as the call
    // with body and token, the second as the one with neither.
    ASSERT_TRUE(cloud::send_json<json::Value>(call));
    ASSERT_TRUE(cloud::send_json<json::Value>(get_call(server.origin() + "/desktop/v1/plain")));

    const auto arrivals = server.arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    std::vector<std::string> ours;
    // Keeps only the headers the request layer is responsible for, since the HTTP library may add
    // its own, such as Host. The match is by prefix, so an Accept-Encoding line would also be kept
    // and fail the comparison.
    for (const auto& line : header_lines(arrivals[0].head)) {
        if (line.starts_with("Accept") || line.starts_with("X-Kestrovan") || line.starts_with("Content-Type")
            || line.starts_with("Authorization"))
            ours.push_back(line);
    }
    // Compares a whole vector, so order and absence of extras are checked too. The version values
    // are literals and have to follow any change in what the client sends.
    EXPECT_EQ(ours,
        (std::vector<std::string> {"Accept: application/json", "X-Kestrovan-Desktop-Version: 0.1.9",
            "X-Kestrovan-Project-Format: 0.2.0", "Content-Type: application/json",
            "Authorization: Bearer tok-1"}));
    EXPECT_TRUE(arrivals[0].head.ends_with("{\"a\":1}")) << arrivals[0].head;

    const std::string plain = arrivals[1].head;
    EXPECT_NE(plain.find("Accept: application/json\r\n"), std::string::npos);
    EXPECT_EQ(plain.find("Content-Type"), std::string::npos);
    EXPECT_EQ(plain.find("Authorization"), std::string::npos);
}

TEST(CloudRequest, ABaseEndingInSlashesJoinsWithoutADoubledSlash)
{
    test_support::FakeCloud fake;
    bridge::AppConfig config;
    // All slashes at the end are dropped, not just one: the origin plus "//" must come back as the
    // plain origin.
    config.cloud_api_base = fake.origin() + "//";
    config.cloud_web_base = "https://web.example///";
    const auto endpoints = cloud::endpoints(config);
    EXPECT_EQ(endpoints.api_base, fake.origin());
    EXPECT_EQ(endpoints.web_base, "https://web.example");
    // A base made of slashes alone shrinks to the empty string, so the trimming has to cope with
    // running out of characters.
    config.cloud_api_base = "///";
    EXPECT_EQ(cloud::endpoints(config).api_base, "");

    cloud::JsonCall call = get_call(endpoints.api_base + "/desktop/v1/me");
    call.token = crypto::SecretString("t");
    ASSERT_TRUE(cloud::send_json<json::Value>(call));
    ASSERT_EQ(fake.seen().size(), 1u);
    EXPECT_EQ(fake.seen()[0].path, "/desktop/v1/me");
}

TEST(CloudRequest, AFailedStatusIsWordedByMessageThenErrorThenStatus)
{
    struct Case {
        int status;
        std::string reason;
        std::string body;
        std::string error;
    };
    // A string "message" wins even when it is empty, hence the empty error in the second case. A
    // number or null is not a string and passes the choice on to "error", and an object there
    // passes it on to the status text. For 599 the server's own reason "Whatever" is not used: the
    // wording comes from the number.
    const std::vector<Case> cases = {
        {401, "Unauthorized", R"({"message":"Token expired."})", "Token expired."},
        {401, "Unauthorized", R"({"message":""})", ""},
        {500, "Internal Server Error", "<html><body>oops</body></html>",
            "Cloud request failed with 500 Internal Server Error."},
        {400, "Bad Request", R"({"message":5,"error":"Bad input."})", "Bad input."},
        {400, "Bad Request", R"({"message":null,"error":{"x":1}})",
            "Cloud request failed with 400 Bad Request."},
        {404, "Not Found", "", "Cloud request failed with 404 Not Found."},
        {599, "Whatever", R"(["message"])", "Cloud request failed with 599 <unknown status code>."},
        {503, "Service Unavailable", R"({"error":"Down."})", "Down."},
    };
    for (const auto& c : cases) {
        RawServer server([&](int fd, const std::string&) {
            RawServer::send_all(fd, RawServer::json_reply(c.status, c.reason, c.body));
        });
        auto result = cloud::send_json<json::Value>(get_call(server.origin() + "/desktop/v1/x"));
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error(), c.error) << c.body;
    }
}

TEST(CloudRequest, ASuccessBodyThatIsNotTheReplyTypeIsAnInvalidResponse)
{
    // The first two bodies are not complete JSON; the last two parse but do not fit the reply
    // type, one lacking fields and one being an array. Both kinds must give the same prefix.
    for (std::string body : {"", "{", R"({"accessToken":"a"})", "[1]"}) {
        RawServer server([&](int fd, const std::string&) {
            RawServer::send_all(fd, RawServer::json_reply(200, "OK", body));
        });
        auto result = cloud::send_json<cloud::RefreshResponse>(get_call(server.origin() + "/desktop/v1/x"));
        ASSERT_FALSE(result) << body;
        EXPECT_TRUE(result.error().starts_with("Cloud returned an invalid response: ")) << result.error();
    }
    RawServer server([&](int fd, const std::string&) {
        RawServer::send_all(fd, RawServer::json_reply(200, "OK", "[1]"));
    });
    auto shape = cloud::send_json<cloud::RefreshResponse>(get_call(server.origin() + "/desktop/v1/x"));
    ASSERT_FALSE(shape);
    // "[1]" is valid JSON, so this failure comes from the conversion to the reply type, and its
    // text names that type.
    EXPECT_NE(shape.error().find("struct RefreshResponse"), std::string::npos) << shape.error();
}

TEST(CloudRequest, NoStatusLineIsUnreachableAndACutBodyIsUnreadable)
{
    auto refused = cloud::send_json<json::Value>(
        get_call("http://127.0.0.1:" + std::to_string(closed_port()) + "/desktop/v1/x"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Could not reach Kestrovan Cloud: could not connect"))
        << refused.error();

    auto bad_url = cloud::send_json<json::Value>(get_call("ftp://example.invalid/x"));
    ASSERT_FALSE(bad_url);
    EXPECT_TRUE(bad_url.error().starts_with("Could not reach Kestrovan Cloud: ")) << bad_url.error();

    RawServer cut([](int fd, const std::string&) {
        // Promises 100 bytes but sends 5 before the connection ends. The status line did arrive,
        // so the failure is worded as an unreadable response rather than an unreachable cloud.
        RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\":");
    });
    auto unread = cloud::send_json<json::Value>(get_call(cut.origin() + "/desktop/v1/x"));
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().starts_with("Cloud response could not be read: ")) << unread.error();
}

namespace {

// A reply of `total` zero bytes, sent 64 KiB at a time without a declared length, counting what the
// connection took; it stops early once the client has gone.
class EndlessReplyServer {
public:
    explicit EndlessReplyServer(int status, size_t total)
    {
        // The pattern matches every path, so the path that url() adds has no effect on the reply.
        m_server.routes().Get(
            ".*", [this, status, total](const httplib::Request&, httplib::Response& response) {
                response.status = status;
                response.set_chunked_content_provider(
                    "application/json", [this, total](size_t, httplib::DataSink& sink) {
                        // Static, so the 65536 characters '0' are built once and shared by every
                        // call of the provider.
                        static const std::string piece(64 << 10, '0');
                        // Tested before each write, so the count may pass a total that is not a
                        // multiple of the piece by less than one piece. A total of 256 MiB is
                        // exactly 4096 pieces.
                        if (m_sent >= total) {
                            sink.done();
                            return true;
                        }
                        // A failed write means the client has gone; returning false ends the
                        // reply, and the piece is left out of the count.
                        if (!sink.write(piece.data(), piece.size())) return false;
                        m_sent += piece.size();
                        return true;
                    });
            });
        m_server.start();
    }

    std::string url() const { return m_server.url("/desktop/v1/x"); }
    size_t sent() const { return m_sent; }

private:
    TestServer m_server;
    // Atomic because the server's thread adds to it while the test reads it through sent().
    std::atomic<size_t> m_sent {0};
};

std::string too_large_text(std::string_view size)
{
    return fmt::format("Cloud returned an invalid response: the reply is larger than {}.", size);
}

} // namespace

TEST(CloudRequest, AReplyPastItsKindsLimitIsRefusedWhetherDeclaredOrSent)
{
    struct Case {
        size_t limit;
        std::string size;
    };
    const Case cases[] = {
        {cloud::small_reply_limit, "1 MiB"},
        {cloud::grant_reply_limit, "4 MiB"},
        {cloud::listing_reply_limit, "16 MiB"},
        {cloud::project_reply_limit, "64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The limit itself is allowed and one byte more is refused. For the smallest kind that is
        // 1048576 against 1048577 bytes.
        for (const size_t length : {c.limit, c.limit + 1}) {
            RawServer declared([&](int fd, const std::string&) {
                // Spaces alone are not a JSON document, but send_json_text hands the text back
                // unparsed, so only the size decides the outcome.
                RawServer::send_all(fd, RawServer::json_reply(200, "OK", std::string(length, ' ')));
            });
            cloud::JsonCall call = get_call(declared.origin() + "/desktop/v1/x");
            call.reply_limit = c.limit;
            auto text = cloud::send_json_text(call);
            if (length == c.limit) {
                ASSERT_TRUE(text) << text.error();
                EXPECT_EQ(text->size(), c.limit);
            } else {
                ASSERT_FALSE(text);
                EXPECT_EQ(text.error(), too_large_text(c.size));
            }
        }
    }

    // A body without a declared length that never ends is dropped soon after the limit.
    const size_t endless = size_t {256} << 20;
    EndlessReplyServer server(200, endless);
    cloud::JsonCall call = get_call(server.url());
    call.reply_limit = cloud::small_reply_limit;
    auto text = cloud::send_json_text(call);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), too_large_text("1 MiB"));
    // sent() also counts bytes still in socket buffers, so it can run ahead of what the client
    // read. A quarter of 256 MiB leaves 64 MiB of room over the 1 MiB limit and still proves an
    // early stop.
    EXPECT_LT(server.sent(), endless / 4);
    // Not a network failure: sending it again would only fetch the same reply.
    EXPECT_FALSE(cloud::is_network_failure(text.error()));
}

TEST(CloudRequest, ARefusalsBodyIsReadOnlyUpToItsLimitAndItsStatusSpeaksForTheRest)
{
    // A message within the limit is still the text.
    const std::string padded = R"({"message":"Down for now.","pad":")" + std::string(32 << 10, 'p') + R"("})";
    RawServer within([&](int fd, const std::string&) {
        RawServer::send_all(fd, RawServer::json_reply(503, "Service Unavailable", padded));
    });
    auto short_refusal = cloud::send_json_text(get_call(within.origin() + "/desktop/v1/x"));
    ASSERT_FALSE(short_refusal);
    EXPECT_EQ(short_refusal.error(), "Down for now.");

    // The message stands at the very start, within the part that could be read, yet the status
    // text is expected: a body past the limit is not searched for wording. The 32 KiB and 128 KiB
    // pads lie on either side of that limit.
    const std::string long_body = R"({"message":"Hidden.","pad":")" + std::string(128 << 10, 'p') + R"("})";
    RawServer declared([&](int fd, const std::string&) {
        RawServer::send_all(fd, RawServer::json_reply(502, "Bad Gateway", long_body));
    });
    auto long_refusal = cloud::send_json_text(get_call(declared.origin() + "/desktop/v1/x"));
    ASSERT_FALSE(long_refusal);
    EXPECT_EQ(long_refusal.error(), "Cloud request failed with 502 Bad Gateway.");

    const size_t endless = size_t {256} << 20;
    EndlessReplyServer server(502, endless);
    auto endless_refusal = cloud::send_json_text(get_call(server.url()));
    ASSERT_FALSE(endless_refusal);
    EXPECT_EQ(endless_refusal.error(), "Cloud request failed with 502 Bad Gateway.");
    EXPECT_LT(server.sent(), endless / 4);
}

TEST(CloudRequest, TheRetryDelayIsAPureFunctionOfKeyAndAttempt)
{
    // These two exact values are used again as the least gaps between arrivals in the retry test,
    // which sends with the same key.
    EXPECT_EQ(cloud::transfer_retry_delay("abc", 0), 424ms);
    EXPECT_EQ(cloud::transfer_retry_delay("abc", 1), 603ms);
    // The floor reaches 2000 ms at attempt 3 and stays there, and the key adds less than 200 ms:
    // attempt 3 gives 2000 to 2199 ms. Attempt 60 shows that a large number neither overflows nor
    // grows the wait.
    const std::pair<uint64_t, std::chrono::milliseconds> floors[]
        = {{2, 1000ms}, {3, 2000ms}, {4, 2000ms}, {60, 2000ms}};
    for (auto [attempt, floor] : floors) {
        const auto delay = cloud::transfer_retry_delay("op-7", attempt);
        EXPECT_GE(delay, floor) << attempt;
        EXPECT_LT(delay, floor + 200ms) << attempt;
        EXPECT_EQ(delay, cloud::transfer_retry_delay("op-7", attempt));
    }
}

TEST(CloudRequest, ThreeNetworkFailuresAreSentWithTheKeysWaitsBetweenThem)
{
    // The back-offs asked for, in builds with the test hooks: the gaps alone would not show a wrong
    // attempt number that happens to wait at least as long.
    std::mutex waits_mutex;
    // Holds copies of the keys, because the callback only gets a view that need not outlive the
    // call.
    std::vector<std::pair<std::string, uint64_t>> waits;
    // Returns false in a build without the hooks; the list then stays empty and its check is
    // skipped.
    const bool watching = cloud::watch_retry_waits([&](std::string_view key, uint64_t attempt) {
        std::lock_guard lock(waits_mutex);
        waits.emplace_back(key, attempt);
    });
    // Every connection is closed without a reply: no status line, so each attempt is a network failure.
    RawServer server([](int, const std::string&) {});
    auto future = cloud::send_json_with_network_retry<json::Value>(
        get_call(server.origin() + "/desktop/v1/x"), std::make_shared<std::atomic<bool>>(false), "abc");
    auto result = future.get();
    // The callback refers to locals of this test, so it is removed before they go out of scope,
    // and only after get() so that no wait is missed.
    cloud::watch_retry_waits({});
    if (watching) {
        std::lock_guard lock(waits_mutex);
        // Three sends have two waits between them, numbered from 0; there is none after the last
        // failure.
        EXPECT_EQ(waits, (std::vector<std::pair<std::string, uint64_t>> {{"abc", 0}, {"abc", 1}}));
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not reach Kestrovan Cloud: ")) << result.error();
    const auto arrivals = server.arrivals();
    ASSERT_EQ(arrivals.size(), 3u);
    // Lower bounds only: a busy machine may wait longer, never shorter.
    EXPECT_GE(arrivals[1].at - arrivals[0].at, 424ms);
    EXPECT_GE(arrivals[2].at - arrivals[1].at, 603ms);
}

TEST(CloudRequest, AnErrorStatusIsNotRepeatedAndASetCancelFlagSendsNothing)
{
    RawServer server([](int fd, const std::string&) {
        RawServer::send_all(fd, RawServer::json_reply(503, "Service Unavailable", ""));
    });
    // A null flag is accepted and means the call cannot be canceled. A 503 is an answer, not a
    // network failure, so one arrival is expected.
    auto once = cloud::send_json_with_network_retry<json::Value>(
        get_call(server.origin() + "/desktop/v1/x"), nullptr, "k")
                    .get();
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error(), "Cloud request failed with 503 Service Unavailable.");
    EXPECT_EQ(server.arrivals().size(), 1u);

    auto canceled = cloud::send_json_with_network_retry<json::Value>(
        get_call(server.origin() + "/desktop/v1/x"), std::make_shared<std::atomic<bool>>(true), "k")
                        .get();
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error(), "Cloud sync canceled.");
    // Still the single arrival of the first call: a flag set beforehand stops the request before
    // it connects.
    EXPECT_EQ(server.arrivals().size(), 1u);
}

TEST(CloudAssetRequest, ACancelWhileWaitingDropsTheConnection)
{
    std::promise<bool> closed_by_client;
    // The handler never replies, it only waits for the client to hang up. A promise can be set
    // once, so this server must get exactly one request.
    RawServer server(
        [&](int fd, const std::string&) { closed_by_client.set_value(RawServer::wait_for_close(fd)); });
    auto client = http::Client::create().value();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    http::Request request;
    request.method = "PUT";
    request.url = server.origin() + "/upload";
    request.body = "bytes";
    auto call = std::async(std::launch::async,
        [&] { return cloud::send_cancelable_asset_request(client, std::move(request), cancel); });
    // Without this wait the flag could be set before the request was sent, and the test would not
    // cover a cancel during the wait for a reply.
    ASSERT_TRUE(server.wait_for_requests(1));
    const auto canceled_at = std::chrono::steady_clock::now();
    *cancel = true;
    auto result = call.get();
    const auto ended_after = std::chrono::steady_clock::now() - canceled_at;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cloud sync canceled.");
    EXPECT_TRUE(closed_by_client.get_future().get());
    // Recorded rather than asserted, since the time depends on how busy the machine is.
    RecordProperty("ended_after_cancel_ms",
        int(std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count()));
}

TEST(CloudAssetRequest, AnErrorStatusIsReturnedAsAResponse)
{
    RawServer server([](int fd, const std::string&) {
        RawServer::send_all(fd, RawServer::json_reply(503, "Service Unavailable", "busy"));
    });
    auto client = http::Client::create().value();
    http::Request request;
    request.url = server.origin() + "/asset";
    // The response reads the flag until its body is read, so the caller keeps it until then.
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto response = cloud::send_cancelable_asset_request(client, std::move(request), cancel);
    ASSERT_TRUE(response) << response.error();
    // Unlike the JSON calls, an error status here is a successful result with a readable body, so
    // the caller has to check the status itself.
    EXPECT_EQ(response->status(), 503);
    EXPECT_EQ(response->read_all().value(), "busy");

    http::Request refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/asset";
    auto failed = cloud::send_cancelable_asset_request(client, std::move(refused), nullptr);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Private Cloud transfer failed: could not connect"))
        << failed.error();
}

TEST(CloudUrls, OnlyHttpsOrLoopbackHttpBesideALoopbackApiIsAccepted)
{
    const cloud::CloudEndpoints production {"https://api.kestrovan.app", "https://kestrovan.app"};
    const cloud::CloudEndpoints loopback {"http://127.0.0.1:4000", "http://127.0.0.1:4001"};
    struct Case {
        const cloud::CloudEndpoints* endpoints;
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {&production, "https://storage.example/a?sig=1", true},
        {&production, "HTTPS://storage.example/a", true},
        {&production, "http://storage.example/a", false},
        {&production, "http://127.0.0.1:9/a", false},
        {&production, "https://", false},
        {&production, "ftp://x/a", false},
        {&loopback, "http://127.0.0.1:9/a", true},
        {&loopback, "http://localhost/a", true},
        {&loopback, "http://[::1]:80/a", true},
        {&loopback, "http://10.0.0.1/a", false},
        {&loopback, "http://127.0.0.1.evil.example/a", false},
        {&loopback, "http://user@127.0.0.1/a", false},
        {&loopback, "https://storage.example/a", true},
    };
    for (const auto& c : cases) {
        auto checked = cloud::check_handed_over_url(c.url, *c.endpoints);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
        if (!checked) {
            EXPECT_EQ(checked.error(), "Kestrovan Cloud sent an unsafe URL.");
        }
    }
}
