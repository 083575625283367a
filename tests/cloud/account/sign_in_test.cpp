// Browser sign-in through the real dispatcher: a fake cloud, and the test playing the browser
// against the callback URL that the authorization request carries.

#include "browser.h"
#include "cloud/account/devices.h"
#include "cloud/account/sign_in.h"
#include "platform/crypto.h"
#include "support/cloud_world.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

using test_support::BrowserConnection;
using test_support::cloud_session;
using test_support::CloudWorld;
using test_support::FakeCloud;
using namespace test_support::cloud_times;

namespace {

// The replies are compared whole, so this style and the pages below must match what the callback
// sends character for character.
const std::string style = "<style>body{font:16px system-ui;background:#0b0d12;color:#f7f7f8;display:grid;"
                          "place-items:center;min-height:100vh;margin:0}main{max-width:32rem;padding:2rem;"
                          "text-align:center}p{color:#a7aab4}</style>";
const std::string success_page = "<!doctype html><meta charset=\"utf-8\"><title>Desktop connected</title>"
    + style
    + "<main><h1>Desktop connected</h1><p>Return to Kestrovan Desktop. You can close this tab.</p></main>";
const std::string failure_page = "<!doctype html><meta charset=\"utf-8\"><title>Connection failed</title>"
    + style + "<main><h1>Connection failed</h1><p>Return to Kestrovan Desktop and try again.</p></main>";

// The length is given as text and not computed from the page, so the test pins the header on its
// own. A change to a page needs a new number here too.
std::string reply_with(std::string_view length, const std::string& page)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        + std::string(length) + "\r\nConnection: close\r\n\r\n" + page;
}
// Objects at namespace scope in one source file are initialised in order of definition, so the
// replies have to stand below the pages they copy. The pages differ in length only in their last
// sentence, 52 against 42 characters, hence 366 and 356.
const std::string success_reply = reply_with("366", success_page);
const std::string failure_reply = reply_with("356", failure_page);

// The reply has a key the session does not know, a user without email or image, and no device
// name. The sign-in has to ignore the first, store null for the second and supply the third
// itself.
constexpr std::string_view token_body
    = R"({"sessionId":"device-session-0001","accessToken":"access-new","refreshToken":"refresh-new",)"
      R"("expiresAt":9000000000000,"refreshExpiresAt":9100000000000,"scopes":["sync:read"],)"
      R"("user":{"id":"user-9","name":"Grace"},"extra":true})";

// The parts are joined without escaping, so id and command must not contain quotes or backslashes.
std::string request_line(std::string_view id, std::string_view command)
{
    return R"({"id":")" + std::string(id) + R"(","cmd":")" + std::string(command) + R"(","args":{}})";
}

// A world whose cloud registers attempts with a login page on the web base and exchanges codes.
struct SignInWorld : CloudWorld {
    SignInWorld()
    {
        cloud.answer_on(
            FakeCloud::authorizations_path, [web = endpoints().web_base](const httplib::Request& req) {
                auto body = json::parse(req.body);
                // The request's own id is echoed into the connect URL, because the sign-in refuses
                // a URL made for another attempt.
                const std::string id = body ? body->find("requestId")->as_string() : std::string();
                return FakeCloud::Answer {
                    200, R"({"connectUrl":")" + web + "/desktop/connect?requestId=" + id + "\"}"};
            });
        // The same tokens are given for whatever code is sent, so the tests check the exchanged
        // code in the recorded request body.
        cloud.answer_on(FakeCloud::token_path, FakeCloud::Answer {200, std::string(token_body)});
    }

    // The command's reply lines, from a thread of their own: the sign-in waits for the browser.
    std::future<std::vector<std::string>> start(std::string id)
    {
        // The id is captured by value because the parameter is gone once start() returns. The
        // world is captured by pointer and must outlive the future; a future declared after it is
        // destroyed first and waits for the thread.
        return std::async(
            std::launch::async, [this, id] { return harness.run(request_line(id, "cloud_sign_in")); });
    }

    // The body of authorization request `index` (0 the first), once it has arrived.
    json::Value authorization(size_t index)
    {
        // Waits for index + 1 requests, so index 1 returns only after a second attempt has
        // registered. Tests also use this wait as proof that an attempt is under way.
        EXPECT_TRUE(cloud.wait_for(FakeCloud::authorizations_path, index + 1));
        size_t seen = 0;
        for (const auto& request : cloud.seen()) {
            if (request.path != FakeCloud::authorizations_path) continue;
            // Counts authorization requests alone. For index 1 the first match compares 0 with 1
            // and goes on, the second compares 1 with 1 and is returned.
            if (seen++ == index) return json::parse(request.body).value_or(json::Value());
        }
        // Reached when the request did not arrive: EXPECT has recorded the failure without leaving
        // the function, so the caller still needs a value.
        return {};
    }
    std::vector<std::string> bodies_of(std::string_view path)
    {
        std::vector<std::string> out;
        for (const auto& request : cloud.seen())
            if (request.path == path) out.push_back(request.body);
        return out;
    }
};

std::string text_of(const json::Value& object, std::string_view key)
{
    // An absent key, a value that is no string and a parent that is no object all give an empty
    // string, so a bad reply fails a comparison instead of crashing the test.
    const json::Value* value = object.is_object() ? object.find(key) : nullptr;
    return value && value->is_string() ? value->as_string() : std::string();
}

// What the browser gets back for `request` sent to the attempt's callback.
std::string play_browser(const json::Value& authorization, std::string_view request)
{
    // Each attempt listens on a port of its own, known only from the URL it sent to the cloud.
    BrowserConnection browser(BrowserConnection::port_of(text_of(authorization, "callbackUrl")));
    EXPECT_TRUE(browser.connected());
    browser.send(request);
    // The placeholder equals neither page, so a reply that did not come fails the caller's
    // comparison.
    return browser.reply().value_or("(no reply)");
}

// The default code is percent-encoded: "c%20d" must reach the token request as "c d". The state is
// copied from the authorization, so the request passes the state check.
std::string callback_request(const json::Value& authorization, std::string_view code = "c%20d")
{
    return "GET /callback?code=" + std::string(code) + "&state=" + text_of(authorization, "state")
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The line among `lines` whose "id" is `id`, parsed.
json::Value line_with_id(const std::vector<std::string>& lines, std::string_view id)
{
    for (const auto& line : lines) {
        auto value = json::parse(line);
        // Event lines carry no "id", for which text_of gives an empty string, so they are passed
        // over.
        if (value && text_of(*value, "id") == id) return std::move(*value);
    }
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty value goes back.
    ADD_FAILURE() << "no line for " << id;
    return {};
}

size_t open_url_events(const std::vector<std::string>& lines)
{
    size_t count = 0;
    // Adds one for each match. The prefix test relies on "event" being the first key of the line.
    for (const auto& line : lines)
        count += line.starts_with(R"({"event":"openUrl")");
    return count;
}

// The local addresses (as the kernel's tables write them) of the TCP sockets listening on `port`.
std::vector<std::string> listening_addresses(uint16_t port)
{
    std::vector<std::string> out;
    // Both tables are read because a listener on an IPv6 socket is not in the first one, even if
    // it accepts IPv4 connections too.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            // 0A is the kernel's code for a listening socket; connections on the same port have
            // other codes and are skipped.
            if (state != "0A" || colon == std::string::npos) continue;
            // The port stands after the colon in hexadecimal, so 8080 would be written 1F90.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            out.push_back(local.substr(0, colon));
        }
    }
    return out;
}

// Two digits stand for one byte, so a length of 32 means 16 bytes and 64 means 32. Upper-case
// digits are refused.
bool is_lower_hex(const std::string& text, size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

} // namespace

TEST(CloudSignIn, TheBrowsersCodeIsExchangedAndTheNewSessionInstalled)
{
    SignInWorld world;
    auto lines = world.start("s");
    const json::Value authorization = world.authorization(0);
    // The browser has to be played before lines.get(), since the command does not finish until its
    // callback has been answered.
    EXPECT_EQ(play_browser(authorization, callback_request(authorization)), success_reply);
    const auto out = lines.get();

    // The authorization body: five strings in this order and nothing else.
    std::vector<std::string> keys;
    // Collected in the order they were sent, so the comparison below also fails on an extra or a
    // moved key.
    for (const auto& member : authorization.as_object())
        keys.push_back(member.key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {"requestId", "state", "pkceChallenge", "callbackUrl", "deviceName"}));
    const std::string request_id = text_of(authorization, "requestId");
    EXPECT_TRUE(is_lower_hex(request_id, 32)) << request_id;
    EXPECT_TRUE(is_lower_hex(text_of(authorization, "state"), 32));
    // The two values must be drawn separately: the request id appears in the login URL, and a
    // state equal to it could be read from there.
    EXPECT_NE(request_id, text_of(authorization, "state"));
    EXPECT_TRUE(std::regex_match(
        text_of(authorization, "callbackUrl"), std::regex(R"(http://127\.0\.0\.1:[0-9]+/callback)")));
    EXPECT_EQ(text_of(authorization, "deviceName"), "Kestrovan Desktop");

    // The token body, in key order, with the code decoded; the challenge is the verifier's S256.
    const auto tokens = world.bodies_of(FakeCloud::token_path);
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(tokens.size(), 1u);
    const json::Value exchange = json::parse(tokens[0]).value();
    const std::string verifier = text_of(exchange, "codeVerifier");
    EXPECT_TRUE(is_lower_hex(verifier, 64)) << verifier;
    EXPECT_EQ(tokens[0],
        R"({"requestId":")" + request_id + R"(","code":"c d","codeVerifier":")" + verifier + "\"}");
    // The hash is taken over the verifier's 64 characters as text, not over the 32 bytes they
    // spell.
    const auto digest = crypto::sha256(verifier);
    EXPECT_EQ(text_of(authorization, "pkceChallenge"),
        crypto::base64url_encode_unpadded(std::span<const uint8_t>(digest)));
    // A SHA-256 digest has 256 bits at six per character, which makes 43 characters without
    // padding.
    EXPECT_EQ(text_of(authorization, "pkceChallenge").size(), 43u);

    // The browser opened the login page; the store keeps credentialPersisted false, the reply true.
    EXPECT_EQ(out.front(),
        R"({"event":"openUrl","url":"https://kestrovan.app/desktop/connect?requestId=)" + request_id + "\"}");
    EXPECT_EQ(world.stored_text(),
        R"({"sessionId":"device-session-0001","accessToken":"access-new","refreshToken":"refresh-new",)"
        R"("expiresAt":9000000000000,"refreshExpiresAt":9100000000000,"scopes":["sync:read"],)"
        R"("user":{"id":"user-9","name":"Grace","email":null,"image":null},"deviceName":"Kestrovan Desktop",)"
        R"("credentialPersisted":false})");
    const json::Value reply = line_with_id(out, "s");
    // Stops here if the command failed, because the lines below follow the pointer that find()
    // returns.
    ASSERT_TRUE(reply.find("reply")) << json::to_compact(reply);
    EXPECT_TRUE(reply.find("reply")->find("signedIn")->as_bool());
    EXPECT_TRUE(reply.find("reply")->find("credentialPersisted")->as_bool());
    EXPECT_EQ(world.slot_access(), "access-new");
    // The guard is held to the end of the test, so anything that takes this lock itself has to
    // come before it.
    auto cloud = world.state().cloud.lock().value();
    EXPECT_TRUE(cloud->session->credential_persisted);
    EXPECT_EQ(cloud->session->device_name, "Kestrovan Desktop");
    // The cancel flag belongs to a running attempt and must be gone once the attempt is over.
    EXPECT_FALSE(cloud->sign_in_cancel);
}

TEST(CloudSignIn, AUsableSessionRepliesAtOnceWithoutAListenerOrARequest)
{
    SignInWorld world;
    world.store(cloud_session(far, far));
    // Run on the test's own thread: with a usable session the command does not wait for a browser.
    const auto lines = world.harness.run(request_line("s", "cloud_sign_in"));
    // A single line means that no openUrl event was sent along with the reply.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(line_with_id(lines, "s").find("reply")->find("signedIn")->as_bool());
    EXPECT_EQ(world.cloud.count(FakeCloud::authorizations_path), 0u);
    // The account in the reply is asked from the cloud once, although no sign-in takes place.
    EXPECT_EQ(world.cloud.count(FakeCloud::me_path), 1u);
    EXPECT_FALSE(world.state().cloud.lock().value()->sign_in_cancel);
}

TEST(CloudSignIn, AnExpiredSessionStartsASignInAsIfNobodyWereSignedIn)
{
    SignInWorld world;
    // Both the access token and the refresh window have ended, so the session cannot be refreshed
    // and must not count as signed in.
    world.store(cloud_session(now - 2, now - 1));
    auto lines = world.start("s");
    const json::Value authorization = world.authorization(0);
    EXPECT_EQ(play_browser(authorization, callback_request(authorization)), success_reply);
    EXPECT_TRUE(line_with_id(lines.get(), "s").find("reply"));
    EXPECT_EQ(world.slot_access(), "access-new");
}

TEST(CloudSignIn, AWrongStateGetsTheFailurePageAndNothingIsExchangedOrStored)
{
    SignInWorld world;
    auto lines = world.start("s");
    const json::Value authorization = world.authorization(0);
    // The code is present and well formed, so the foreign state is the one thing that can fail the
    // attempt.
    EXPECT_EQ(play_browser(authorization, "GET /callback?code=c&state=someone-elses HTTP/1.1\r\n\r\n"),
        failure_reply);
    EXPECT_EQ(text_of(line_with_id(lines.get(), "s"), "error"),
        "Cloud sign-in state did not match. Nothing was connected.");
    // The state has to be checked before the code is used, or a code from someone else's login
    // would be exchanged.
    EXPECT_EQ(world.cloud.count(FakeCloud::token_path), 0u);
    EXPECT_EQ(world.stored_text(), std::nullopt);
    EXPECT_EQ(world.slot_access(), std::nullopt);
}

TEST(CloudSignIn, AConnectUrlOffTheWebOriginIsRefusedAndNoBrowserOpens)
{
    SignInWorld world;
    world.cloud.answer_on(FakeCloud::authorizations_path,
        FakeCloud::Answer {200, R"({"connectUrl":"https://evil.test/desktop/connect?requestId=x"})"});
    // Needs no second thread: the attempt ends at the refused URL, before it waits for a browser.
    const auto lines = world.harness.run(request_line("s", "cloud_sign_in"));
    EXPECT_EQ(text_of(line_with_id(lines, "s"), "error"), cloud::other_environment_text);
    EXPECT_EQ(open_url_events(lines), 0u);
}

TEST(CloudSignIn, AnAuthorizationReplyWithoutAConnectUrlIsAnInvalidResponse)
{
    SignInWorld world;
    // The status is 200, so the failure has to come from reading the body and not from the status.
    world.cloud.answer_on(FakeCloud::authorizations_path, FakeCloud::Answer {200, R"({"connect":"x"})"});
    const auto lines = world.harness.run(request_line("s", "cloud_sign_in"));
    EXPECT_TRUE(
        text_of(line_with_id(lines, "s"), "error").starts_with("Cloud returned an invalid response: "));
    EXPECT_EQ(open_url_events(lines), 0u);
}

TEST(CloudSignIn, CancelEndsTheWaitingAttemptAndTheBrowserGetsNoPage)
{
    SignInWorld world;
    auto lines = world.start("s");
    // Waiting for the request makes sure the attempt has begun; a cancel sent earlier could find
    // nothing to end.
    const json::Value authorization = world.authorization(0);
    const auto cancel = world.harness.run(request_line("c", "cloud_cancel_sign_in"));
    const auto out = lines.get();
    EXPECT_EQ(text_of(line_with_id(out, "s"), "error"), "Cloud sign-in canceled.");
    // The cancel's own reply is among the lines gathered for the sign-in, so both outcomes are
    // read from one list.
    EXPECT_TRUE(line_with_id(out, "c").find("reply")->is_null());
    EXPECT_FALSE(world.state().cloud.lock().value()->sign_in_cancel);
    // The listener is closed: a late browser finds nobody to answer it.
    BrowserConnection late(BrowserConnection::port_of(text_of(authorization, "callbackUrl")));
    // Being refused is the expected end. If the connection is taken after all, it must be closed
    // without a byte.
    if (late.connected()) {
        late.send(callback_request(authorization));
        // An empty string means the connection was closed, while no value means that nothing
        // happened in time, which would be a listener still waiting.
        EXPECT_EQ(late.reply().value_or("(hang)"), "");
    }
    EXPECT_EQ(world.cloud.count(FakeCloud::token_path), 0u);
}

TEST(CloudSignIn, TheCallbackListensOnTheLoopbackAddressAlone)
{
    SignInWorld world;
    auto lines = world.start("s");
    const json::Value authorization = world.authorization(0);
    const uint16_t port = BrowserConnection::port_of(text_of(authorization, "callbackUrl"));
    // Port 0 would mean that no port could be read from the URL, and the search below would then
    // say nothing about the listener.
    ASSERT_NE(port, 0);
    // 127.0.0.1 as /proc/net/tcp writes it; a listener on every interface would show 00000000, or
    // one of zeros in the IPv6 table.
    EXPECT_EQ(listening_addresses(port), std::vector<std::string> {"0100007F"});
    // Ends the attempt, or lines.get() would go on waiting for a browser that does not come.
    world.harness.run(request_line("c", "cloud_cancel_sign_in"));
    EXPECT_EQ(text_of(line_with_id(lines.get(), "s"), "error"), "Cloud sign-in canceled.");
}

TEST(CloudSignIn, CancelWithoutASignInRepliesNull)
{
    SignInWorld world;
    // With nothing to end, the command still succeeds, so a caller may send it without knowing
    // whether an attempt is running.
    EXPECT_EQ(world.harness.run(request_line("c", "cloud_cancel_sign_in")),
        std::vector<std::string> {R"({"id":"c","ok":true,"reply":null})"});
}

TEST(CloudSignIn, ASecondSignInEndsTheFirstAndCompletesOnItsOwnPort)
{
    SignInWorld world;
    auto first = world.start("a");
    const json::Value first_authorization = world.authorization(0);
    auto second = std::async(
        std::launch::async, [&] { return world.harness.run(request_line("b", "cloud_sign_in")); });
    // By now both attempts have registered, and the first has not been answered by any browser.
    const json::Value second_authorization = world.authorization(1);
    EXPECT_NE(text_of(first_authorization, "callbackUrl"), text_of(second_authorization, "callbackUrl"));
    EXPECT_NE(text_of(first_authorization, "requestId"), text_of(second_authorization, "requestId"));
    // Only the second attempt's callback is visited, so the first can end in no other way than by
    // being replaced.
    EXPECT_EQ(play_browser(second_authorization, callback_request(second_authorization)), success_reply);
    const auto out = first.get();
    (void)second.get();
    EXPECT_EQ(text_of(line_with_id(out, "a"), "error"), "Cloud sign-in canceled.");
    // The first run's lines also hold the second command's reply and the openUrl event of both
    // attempts.
    EXPECT_TRUE(line_with_id(out, "b").find("reply"));
    EXPECT_EQ(open_url_events(out), 2u);
    const auto tokens = world.bodies_of(FakeCloud::token_path);
    ASSERT_EQ(tokens.size(), 1u);
    // The one exchange has to carry the second attempt's id; the replaced attempt sends none.
    EXPECT_NE(tokens[0].find(text_of(second_authorization, "requestId")), std::string::npos);
}

TEST(CloudSignIn, AStoreThatRefusesTheWriteStillSignsInWithoutPersistence)
{
    SignInWorld world;
    // Reads still work, so the sign-in can tell that no session is stored and goes ahead.
    world.harness.credential_store().fail_changes_with("The keyring is read-only.");
    auto lines = world.start("s");
    const json::Value authorization = world.authorization(0);
    EXPECT_EQ(play_browser(authorization, callback_request(authorization)), success_reply);
    const json::Value reply = line_with_id(lines.get(), "s");
    ASSERT_TRUE(reply.find("reply")) << json::to_compact(reply);
    // Tells the caller that the session lives in memory alone and will be gone after a restart.
    EXPECT_FALSE(reply.find("reply")->find("credentialPersisted")->as_bool());
    EXPECT_EQ(world.slot_access(), "access-new");
}

// The connect URL check, case by case: the URL the browser would open, or the refusal.
TEST(CloudSignIn, TheConnectUrlMustBeTheWebOriginsConnectPageForThisAttempt)
{
    constexpr std::string_view web = "https://kestrovan.app";
    const std::string refused(cloud::other_environment_text);
    // Scheme, host and port must equal the web base once written in normal form: the capital
    // letters are lowered and :443, the default for https, is dropped. The id is compared decoded,
    // so "r%31" counts as r1 but stays as written in the result. A further parameter is refused,
    // even a repeated requestId, and so are user details and an empty fragment. The backslash case
    // fails whether it is read as a path separator or as part of the user name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://kestrovan.app/desktop/connect?requestId=r1",
            "https://kestrovan.app/desktop/connect?requestId=r1"},
        {"https://kestrovan.app/desktop/connect/?requestId=r1",
            "https://kestrovan.app/desktop/connect/?requestId=r1"},
        {"https://KESTROVAN.app:443/desktop/connect?requestId=r1",
            "https://kestrovan.app/desktop/connect?requestId=r1"},
        {"https://kestrovan.app/desktop/connect?requestId=r%31",
            "https://kestrovan.app/desktop/connect?requestId=r%31"},
        {"https://kestrovan.app/desktop/connect?requestId=r1&x=1", refused},
        {"https://kestrovan.app/desktop/connect?requestId=r1&requestId=r1", refused},
        {"https://kestrovan.app/desktop/connect?requestId=r2", refused},
        {"https://kestrovan.app/desktop/connect", refused},
        {"https://other.app/desktop/connect?requestId=r1", refused},
        {"https://kestrovan.app:8443/desktop/connect?requestId=r1", refused},
        {"http://kestrovan.app/desktop/connect?requestId=r1", refused},
        {"https://kestrovan.app/desktop/connect/more?requestId=r1", refused},
        {"https://user@kestrovan.app/desktop/connect?requestId=r1", refused},
        {"https://:secret@kestrovan.app/desktop/connect?requestId=r1", refused},
        {"https://kestrovan.app/desktop/connect?requestId=r1#", refused},
        {"https://kestrovan.app\\@evil.test/desktop/connect?requestId=r1", refused},
        {"/desktop/connect?requestId=r1", "Cloud returned an invalid sign-in URL: invalid URL"},
    };
    for (const auto& [connect, expected] : cases) {
        auto url = cloud::validated_connect_url(connect, web, "r1");
        // Success gives the URL to open in its normal form, which may differ from the text the
        // cloud sent.
        EXPECT_EQ(url ? *url : url.error(), expected) << connect;
    }
    // Here the web base itself is no URL. The error names the configuration, so that the cloud's
    // reply is not blamed for it.
    EXPECT_EQ(cloud::validated_connect_url("https://kestrovan.app/desktop/connect?requestId=r1", "web", "r1")
                  .error(),
        "The configured Cloud web URL is invalid: invalid URL");
}

// The waiter alone, case by case: what the first connection sends, what the attempt ends with and
// what the browser reads back.
TEST(CloudSignInCallback, TheFirstConnectionDecidesTheAttempt)
{
    struct Case {
        std::string sent; // "(close)": connects and closes without a byte
        std::string outcome; // "code|state", or the error text
        std::string reply;
    };
    // Method and path are ignored, "+" and "%20" both become a space, the first of two codes wins,
    // and an empty code still counts as given. With code and state both missing, the code is
    // reported. For state T the waiter returns "x|T" as a success although the browser gets the
    // failure page, so its caller has to compare the state again.
    const std::vector<Case> cases = {
        {"GET /callback?code=c%20d&state=S HTTP/1.1\r\nHost: x\r\n\r\n", "c d|S", success_reply},
        {"GET /callback?code=c+d&code=second&state=S HTTP/1.1\r\n\r\n", "c d|S", success_reply},
        {"POST /?state=S&code= HTTP/1.1\r\n\r\n", "|S", success_reply},
        {"GET /anything?code=x&state=S", "x|S", success_reply},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", "The browser did not return an authorization code.",
            failure_reply},
        {"GET /callback?code=x HTTP/1.1\r\n\r\n", "The browser did not return authorization state.",
            failure_reply},
        {"GET\r\n\r\n", "Invalid browser callback.", failure_reply},
        {"GET :99999?code=x&state=S HTTP/1.1\r\n\r\n", "Invalid browser callback: invalid URL",
            failure_reply},
        {"GET /callback?code=x&state=T HTTP/1.1\r\n\r\n", "x|T", failure_reply},
        {"(close)", "Empty browser callback.", failure_reply},
    };
    for (const auto& c : cases) {
        auto listener = net::LoopbackListener::open();
        ASSERT_TRUE(listener) << listener.error();
        // Read before the listener is moved into the waiter's thread, after which this variable
        // must not be used.
        const uint16_t port = listener->port().value();
        // The lambda owns the listener and is mutable because it moves it on into the call.
        auto waiter = std::async(std::launch::async, [listener = std::move(*listener)]() mutable {
            return cloud::wait_for_browser_callback(
                std::move(listener), std::make_shared<std::atomic<bool>>(false), "S");
        });
        BrowserConnection browser(port);
        ASSERT_TRUE(browser.connected());
        // Closing the sending side alone gives the waiter its end of input while the browser can
        // still read an answer.
        if (c.sent == "(close)")
            browser.finish_sending();
        else
            browser.send(c.sent);
        const std::string reply = browser.reply().value_or("(hang)");
        auto callback = waiter.get();
        // Code and state are joined with a bar, so one string can stand for either a success or an
        // error text.
        EXPECT_EQ(callback ? callback->code + "|" + callback->state : callback.error(), c.outcome) << c.sent;
        // The empty connection's answer may meet a closed socket; what arrives is the failure page.
        if (c.sent == "(close)")
            EXPECT_TRUE(reply.empty() || reply == c.reply) << reply;
        else
            EXPECT_EQ(reply, c.reply) << c.sent;
    }
}

TEST(CloudSignInCallback, ASilentConnectionEndsTheAttemptAfterFiveSecondsWithNothingWritten)
{
    auto listener = net::LoopbackListener::open();
    ASSERT_TRUE(listener);
    // The system completes the connection before anyone accepts it, so the wait below can run on
    // this same thread and finds it ready.
    BrowserConnection browser(listener->port().value());
    ASSERT_TRUE(browser.connected());
    // The cancel flag stays false, so only the silence of the connection can end this wait.
    auto callback = cloud::wait_for_browser_callback(
        std::move(*listener), std::make_shared<std::atomic<bool>>(false), "S");
    ASSERT_FALSE(callback);
    EXPECT_TRUE(callback.error().starts_with("Could not read the browser callback: ")) << callback.error();
    // The browser sees its connection closed and gets no failure page, unlike one that closed
    // without sending.
    EXPECT_EQ(browser.reply(), "");
}

TEST(CloudSignInCallback, ASetFlagEndsTheWaitBeforeAnyConnection)
{
    auto listener = net::LoopbackListener::open();
    ASSERT_TRUE(listener);
    // Nobody connects, so the call can return only because the flag is looked at during the wait.
    auto callback = cloud::wait_for_browser_callback(
        std::move(*listener), std::make_shared<std::atomic<bool>>(true), "S");
    EXPECT_EQ(callback.error(), "Cloud sign-in canceled.");
}

// Two windows signed in at once: the one that finishes last replaces the other's fresh session in
// the store, and that session, which its window lets go of once it finds another stored, is revoked.
TEST(CloudSignIn, ASignInThatReplacesAnotherWindowsFreshSessionRevokesIt)
{
    SignInWorld world;
    auto lines = world.start("s");
    // Has to come before store() below: the request shows that the sign-in has already found no
    // session. Stored earlier, the other session would have been usable and no sign-in would have
    // started.
    const json::Value authorization = world.authorization(0);
    auto other = cloud_session(far, far, "access-other", "refresh-other");
    // A different id makes it another session, and not newer tokens of the same one.
    other.session_id = "device-session-other";
    world.store(other);
    EXPECT_EQ(play_browser(authorization, callback_request(authorization)), success_reply);
    const json::Value reply = line_with_id(lines.get(), "s");
    ASSERT_TRUE(reply.find("reply")) << json::to_compact(reply);
    std::vector<std::string> revoked;
    for (const auto& seen : world.cloud.seen())
        if (seen.path == FakeCloud::revoke_session_path) revoked.push_back(seen.authorization);
    // The revoke is sent with the replaced session's own token, so that session is ended and not
    // the new one.
    EXPECT_EQ(revoked, std::vector<std::string> {"Bearer access-other"});
    ASSERT_TRUE(world.stored_text());
    EXPECT_NE(world.stored_text()->find("device-session-0001"), std::string::npos);
}

// The authorisations of the revoke requests the cloud has seen, in order.
std::vector<std::string> revokes_seen(SignInWorld& world)
{
    std::vector<std::string> revoked;
    for (const auto& seen : world.cloud.seen())
        if (seen.path == FakeCloud::revoke_session_path) revoked.push_back(seen.authorization);
    return revoked;
}

std::optional<std::string> pending_revokes_text(SignInWorld& world)
{
    auto read = world.harness.credential_store().read(cloud::vault_service, cloud::pending_revokes_account);
    // A failed read and an absent entry give the same result here.
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->view());
}

// Signs in while another window's session is stored, which the sign-in replaces.
void sign_in_over_another_session(SignInWorld& world)
{
    auto lines = world.start("s");
    // As in the test above, the other session may be stored only once the attempt has passed its
    // own look at the store.
    const json::Value authorization = world.authorization(0);
    auto other = cloud_session(far, far, "access-other", "refresh-other");
    other.session_id = "device-session-other";
    world.store(other);
    EXPECT_EQ(play_browser(authorization, callback_request(authorization)), success_reply);
    const json::Value reply = line_with_id(lines.get(), "s");
    // EXPECT does not end the calling test, which goes on to its own checks.
    EXPECT_TRUE(reply.find("reply")) << json::to_compact(reply);
}

const FakeCloud::Answer unavailable {503, R"({"message":"Service unavailable."})"};

// A replaced session whose revoke the cloud refuses stays valid with no holder unless someone
// tries again: it is kept in the store until the cloud confirms, and tried at the next command of
// this window and at the next start.
TEST(CloudSignIn, AReplacedSessionWhoseRevokeIsRefusedIsTriedAgainUntilTheCloudConfirms)
{
    SignInWorld world;
    // Shared with the handler and atomic, because the handler may run on a thread of the fake
    // server.
    auto refusals = std::make_shared<std::atomic<int>>(2);
    world.cloud.answer_on(FakeCloud::revoke_session_path, [refusals](const httplib::Request&) {
        // fetch_sub gives the value before the subtraction: 2 and 1 are refused, 0 and everything
        // below it are confirmed.
        return refusals->fetch_sub(1) > 0 ? unavailable : FakeCloud::Answer {200, "{}"};
    });
    sign_in_over_another_session(world);
    // The first refusal is used up by the sign-in itself, which still succeeds.
    EXPECT_EQ(revokes_seen(world), std::vector<std::string> {"Bearer access-other"});
    const auto pending = pending_revokes_text(world);
    ASSERT_TRUE(pending);
    EXPECT_NE(pending->find("device-session-other"), std::string::npos);

    // The next command tries again (refused once more), and so does the next start (confirmed).
    ASSERT_TRUE(world.harness.call("cloud_get_account", {}));
    EXPECT_EQ(revokes_seen(world), std::vector<std::string>(2, "Bearer access-other"));
    EXPECT_TRUE(pending_revokes_text(world));
    world.harness.restart();
    // The restart replaced the state, so the test's clock has to be set again before the next
    // command compares expiry times.
    world.state().clock = &world.clock;
    ASSERT_TRUE(world.harness.call("cloud_get_account", {}));
    EXPECT_EQ(revokes_seen(world), std::vector<std::string>(3, "Bearer access-other"));
    // The entry leaves the store only after the third try, the first that the cloud confirmed.
    EXPECT_FALSE(pending_revokes_text(world));

    // Nothing is left to try: later commands send no revoke.
    ASSERT_TRUE(world.harness.call("cloud_get_account", {}));
    EXPECT_EQ(revokes_seen(world).size(), 3u);
    ASSERT_TRUE(world.stored_text());
    // The tries concern the replaced session; this window's own session must still be stored.
    EXPECT_NE(world.stored_text()->find("device-session-0001"), std::string::npos);
}

// A kept session whose token the cloud refuses, and whose refresh it rejects, has ended already
// (another try got through, or the user ended it on the website): it leaves the list.
TEST(CloudSignIn, AKeptSessionThatTheCloudNoLongerKnowsLeavesTheList)
{
    SignInWorld world;
    auto refusals = std::make_shared<std::atomic<int>>(1);
    world.cloud.answer_on(FakeCloud::revoke_session_path, [refusals](const httplib::Request&) {
        // The first try, during the sign-in, gets 503 and keeps the entry. The second gets 401,
        // which alone could mean just an expired access token, so a refresh has to decide.
        return refusals->fetch_sub(1) > 0 ? unavailable
                                          : FakeCloud::Answer {401, R"({"message":"Session is revoked."})"};
    });
    world.cloud.refresh_with({401, R"({"message":"Refresh token is invalid or expired."})"});
    sign_in_over_another_session(world);
    ASSERT_TRUE(pending_revokes_text(world));

    ASSERT_TRUE(world.harness.call("cloud_get_account", {}));
    EXPECT_EQ(revokes_seen(world), std::vector<std::string>(2, "Bearer access-other"));
    // The one refresh carries the kept session's token. This window's own session is good for long
    // and needs none.
    EXPECT_EQ(world.bodies_of(FakeCloud::refresh_path),
        std::vector<std::string> {R"({"refreshToken":"refresh-other"})"});
    EXPECT_FALSE(pending_revokes_text(world));
}

TEST(CloudSignOut, AReplacedSessionTheCloudDidNotEndIsNamedAndKeptForTheNextTry)
{
    SignInWorld world;
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    world.cloud.answer_on(FakeCloud::revoke_session_path, [refuse](const httplib::Request& req) {
        // Only the replaced session's revoke is refused, so the sign-out of the window's own
        // session can succeed in the same call.
        const bool other = req.get_header_value("Authorization") == "Bearer access-other";
        return other && refuse->load() ? unavailable : FakeCloud::Answer {200, "{}"};
    });
    sign_in_over_another_session(world);

    const std::string error = world.harness.error("cloud_sign_out", {});
    // Called with an empty reason to get the fixed start of the message for one session; the
    // actual reason may follow it.
    EXPECT_TRUE(error.starts_with(cloud::sign_out_replaced_not_revoked_text(1, ""))) << error;
    EXPECT_NE(error.find("may still be valid"), std::string::npos) << error;
    // The message is shown to the user, so it must not contain the token of a session that may
    // still be valid.
    EXPECT_EQ(error.find("access-other"), std::string::npos) << error;
    // This window's own session is ended all the same.
    EXPECT_EQ(revokes_seen(world),
        (std::vector<std::string> {"Bearer access-other", "Bearer access-new", "Bearer access-other"}));
    // The own session is gone although the command returned an error, so the error does not mean
    // that the user is still signed in.
    EXPECT_FALSE(world.stored_text());
    EXPECT_TRUE(pending_revokes_text(world));

    refuse->store(false);
    // With no session left, a second sign-out still succeeds and sends just the kept revoke, the
    // fourth in all.
    EXPECT_TRUE(world.harness.call("cloud_sign_out", {}));
    EXPECT_EQ(revokes_seen(world).back(), "Bearer access-other");
    EXPECT_EQ(revokes_seen(world).size(), 4u);
    EXPECT_FALSE(pending_revokes_text(world));
}

// A store that cannot be read may hold a session: a sign-in then would install a second one.
TEST(CloudSignIn, AStoreThatCannotBeReadRefusesTheSignInBeforeAnyRequest)
{
    SignInWorld world;
    world.store(cloud_session(far, far));
    // Makes reads fail, so the stored session is there but cannot be seen.
    world.harness.credential_store().fail_with("the keyring that holds it is locked");
    EXPECT_EQ(world.harness.error("cloud_sign_in", {}),
        cloud::session_unknown_text("the keyring that holds it is locked"));
    // Not even an authorization request went out: the store has to be read before the attempt
    // begins.
    EXPECT_EQ(world.cloud.seen().size(), 0u);
}
