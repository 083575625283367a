/*
 * Signs the desktop in through the system browser. cloud_sign_in opens a loopback listener,
 * registers the attempt with the cloud, opens the checked URL and blocks until a pool thread
 * running wait_for_browser_callback hands back a code and a state. Only a matching state lets the
 * code go on to the token request, whose reply becomes the installed session. Cancelling works
 * through a shared flag: the context holds it under the cloud lock for cloud_cancel_sign_in and
 * later attempts, while the waiter polls it without that lock.
 */
#include "cloud/account/sign_in.h"

#include "cloud/account/request.h"
#include "cloud/account/session_vault.h"
#include "platform/crypto.h"
#include "platform/ids.h"
#include "platform/json/record.h"
#include "platform/json/secret_reader.h"
#include "platform/os_error.h"
#include "platform/tasks.h"
#include "platform/text/text.h"
#include "platform/web_url.h"

#include <array>
#include <cerrno>
#include <exception>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace cloud {

namespace {

constexpr std::string_view state_unavailable_text = "Cloud state is unavailable.";

struct AuthorizationResponse {
    std::string connect_url;

    JSON_READ_MEMBERS(AuthorizationResponse);
};

using Authorization = AuthorizationResponse;
const auto authorization_fields = json::record<Authorization>(
    "AuthorizationResponse", json::required("connectUrl", &Authorization::connect_url));

// The token reply: every key required, each going unchanged into the session field of its name.
struct TokenResponse {
    std::string session_id;
    crypto::SecretString access_token;
    crypto::SecretString refresh_token;
    int64_t expires_at = 0;
    int64_t refresh_expires_at = 0;
    std::vector<std::string> scopes;
    CloudUser user;

    JSON_READ_MEMBERS(TokenResponse);
};

using Token = TokenResponse;
// The two tokens are read through json::SecretText into SecretString members; the other keys use
// the plain readers.
const auto token_fields
    = json::record<Token>("TokenResponse", json::required("sessionId", &Token::session_id),
        json::required("accessToken", &Token::access_token, json::SecretText {}),
        json::required("refreshToken", &Token::refresh_token, json::SecretText {}),
        json::required("expiresAt", &Token::expires_at),
        json::required("refreshExpiresAt", &Token::refresh_expires_at),
        json::required("scopes", &Token::scopes), json::required("user", &Token::user));

} // namespace

JSON_DEFINE_READ(AuthorizationResponse, authorization_fields)
JSON_DEFINE_READ(TokenResponse, token_fields)

namespace {

// The values of one attempt; they leave the core only in the two request bodies.
struct Attempt {
    std::string request_id = ids::uuid_v4_simple();
    std::string state = ids::uuid_v4_simple();
    // PKCE requires a verifier of 43 to 128 characters. One UUID in text has 32, or 36 with
    // hyphens, which is too short, so two are joined.
    std::string code_verifier = ids::uuid_v4_simple() + ids::uuid_v4_simple();
    std::string callback_url;

    std::string pkce_challenge() const
    {
        // The digest is taken over the verifier's text, not over the UUID bytes, because the
        // server hashes the string it later receives. The 32 digest bytes become 43 base64url
        // characters without padding.
        const crypto::Sha256Digest digest = crypto::sha256(code_verifier);
        return crypto::base64url_encode_unpadded(std::span<const std::uint8_t>(digest));
    }
};

// Puts the attempt's flag in the field; the flag of an earlier attempt there is set, which ends
// that attempt's wait.
Result<void> register_attempt(const CloudContext& state, std::shared_ptr<std::atomic<bool>> flag)
{
    auto cloud = state.cloud.lock();
    if (!cloud) return fail(std::string(state_unavailable_text));
    // The exchange happens under the lock, so of two attempts starting together the later one is
    // sure to find the flag of the earlier.
    auto earlier = std::exchange((*cloud)->sign_in_cancel, std::move(flag));
    if (earlier) earlier->store(true);
    return {};
}

bool is_white_space(char c)
{
    // A fixed ASCII set keeps the split independent of the locale, and bytes from 0x80 up,
    // negative where char is signed, never count as white space.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at runs of white space and yields no empty words: "GET  /a " gives "GET" and "/a". The
// views point into the line, so its text must outlive them.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_white_space(line[i]))
            ++i;
        const size_t start = i;
        while (i < line.size() && !is_white_space(line[i]))
            ++i;
        // After trailing white space the start equals the line's size, and nothing is added.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The code and the state of the browser's request, from the query of its request line.
Result<BrowserCallback> read_callback(std::string_view bytes)
{
    // A browser that connects and closes without sending anything ends up here, since its read
    // returns zero bytes.
    if (bytes.empty()) return fail("Empty browser callback.");
    const std::string text = text::to_valid_utf8(bytes);
    std::string_view line = text;
    if (const size_t newline = line.find('\n'); newline != std::string_view::npos) {
        line = line.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    const auto parts = words(line);
    // The target is the second word: "GET /callback?code=a&state=b HTTP/1.1" yields
    // "/callback?code=a&state=b". A line with the method alone is refused.
    if (parts.size() < 2) return fail("Invalid browser callback.");
    // The request target has no scheme or host, so a fixed origin is put in front to give the
    // parser an absolute URL. That origin is not used afterwards.
    auto url = web_url::parse("http://127.0.0.1" + std::string(parts[1]));
    if (!url) return fail("Invalid browser callback: " + url.error());
    const web_url::FormPairs pairs
        = url->has_query ? web_url::parse_form_urlencoded(url->query) : web_url::FormPairs {};
    // The first pair of a name wins: for "code=a&code=b" the code is "a". The pointer refers into
    // the pairs, so the values are copied into the result before they go away.
    const auto first = [&](std::string_view name) -> const std::string* {
        for (const auto& [key, value] : pairs)
            if (key == name) return &value;
        return nullptr;
    };
    const std::string* code = first("code");
    if (!code) return fail("The browser did not return an authorization code.");
    const std::string* state = first("state");
    if (!state) return fail("The browser did not return authorization state.");
    return BrowserCallback {*code, *state};
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a browser that has already closed the connection into an error
        // return; without it SIGPIPE could end the whole process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The reply is only for the user's eyes, so a failed send is dropped and the outcome of
        // the attempt stays as it was.
        if (n <= 0) return;
        // A send may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(size_t(n));
    }
}

std::string page(std::string_view title, std::string_view message)
{
    // The doubled braces are literal CSS braces for fmt. Title and message go in without HTML
    // escaping, so pass only fixed texts.
    return fmt::format(
        "<!doctype html><meta charset=\"utf-8\"><title>{0}</title><style>body{{font:16px "
        "system-ui;background:#0b0d12;color:#f7f7f8;display:grid;place-items:center;min-height:"
        "100vh;margin:0}}main{{max-width:32rem;padding:2rem;text-align:center}}p{{color:#a7aab4}}</"
        "style><main><h1>{0}</h1><p>{1}</p></main>",
        title, message);
}

} // namespace

std::string loopback_reply(bool success)
{
    const std::string body = success
        ? page("Desktop connected", "Return to Kestrovan Desktop. You can close this tab.")
        : page("Connection failed", "Return to Kestrovan Desktop and try again.");
    // Both outcomes answer with status 200; only the page differs. The length counts the body's
    // bytes and must follow any change to the page.
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                       "{}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
}

Result<std::string> validated_connect_url(
    std::string_view connect_url, std::string_view web_base, std::string_view request_id)
{
    auto connect = web_url::parse(connect_url);
    if (!connect) return fail("Cloud returned an invalid sign-in URL: " + connect.error());
    auto web = web_url::parse(web_base);
    if (!web) return fail("The configured Cloud web URL is invalid: " + web.error());
    // A URL without a query yields no pairs and so fails the request id check below.
    const web_url::FormPairs pairs
        = connect->has_query ? web_url::parse_form_urlencoded(connect->query) : web_url::FormPairs {};
    const bool same_origin = web_url::same_origin(*connect, *web);
    // Exactly one pair is accepted: "requestId=abc&x=1" fails even when abc is the right id, and
    // so does a repeated requestId.
    const bool one_request_id
        = pairs.size() == 1 && pairs[0].first == "requestId" && pairs[0].second == request_id;
    const bool connect_path = connect->path == "/desktop/connect" || connect->path == "/desktop/connect/";
    const bool bare = connect->username.empty() && connect->password.empty() && !connect->has_fragment;
    // Every mismatch gives the same text, so the message doesn't tell which of the four checks
    // failed.
    if (!same_origin || !one_request_id || !connect_path || !bare)
        return fail(std::string(other_environment_text));
    return web_url::serialize(*connect);
}

Result<BrowserCallback> wait_for_browser_callback(
    net::LoopbackListener listener, std::shared_ptr<std::atomic<bool>> cancel, std::string expected_state)
{
    // With a blocking listener the loop below could hang in the accept and would see neither the
    // cancel flag nor the time limit.
    if (auto set = listener.set_non_blocking(); !set)
        return fail("Could not configure the sign-in callback: " + set.error());
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto started = std::chrono::steady_clock::now();
    files::FileDescriptor connection;
    for (;;) {
        // The flag is checked before the first accept, so an attempt canceled before the waiter
        // started ends here at once.
        if (cancel->load()) return fail(std::string(sign_in_canceled_text));
        if (std::chrono::steady_clock::now() - started > callback_wait_limit)
            return fail("Cloud sign-in timed out. Try again.");
        auto accepted = listener.accept_waiting();
        if (!accepted) return fail("Cloud sign-in callback failed: " + accepted.error());
        if (*accepted) {
            connection = std::move(**accepted);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // A silent browser must not hold the attempt forever; a failure to set the limit is ignored.
    timeval limit {std::chrono::seconds(callback_read_limit).count(), 0};
    (void)::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<char, 8192> buffer {};
    ssize_t n = -1;
    // Only a read interrupted by a signal is repeated. When the receive limit runs out, recv fails
    // with EAGAIN, and the attempt ends with an error and no page.
    do {
        n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail("Could not read the browser callback: " + os_error_text(errno));

    auto callback = read_callback(std::string_view(buffer.data(), size_t(n)));
    // The success page only for the callback this attempt waits for: a browser shown "Desktop
    // connected" for a callback that is then refused would tell the user the opposite of the truth.
    write_all(connection.get(), loopback_reply(callback && callback->state == expected_state));
    return callback;
}

Result<CloudAccountStatus> cloud_sign_in(
    bridge::AppHandle& app, const CloudContext& state, const CloudEndpoints& endpoints)
{
    auto current = current_session(state, endpoints);
    if (current) return hydrated_account_status(*current, endpoints);
    // Whether another session is stored is unknown: a sign-in now would install a second one.
    if (is_session_unknown(current.error())) return fail(std::move(current).error());

    // The listener comes first because its port is part of the callback URL that the cloud is
    // told.
    auto listener = net::LoopbackListener::open();
    if (!listener) return fail("Could not start the secure sign-in callback: " + listener.error());
    auto port = listener->port();
    if (!port) return fail("Could not read the sign-in callback address: " + port.error());

    Attempt attempt;
    attempt.callback_url = fmt::format("http://127.0.0.1:{}/callback", *port);
    // The flag has shared ownership because the context's field and the waiter on its pool thread
    // both hold it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Registering before the requests means a cancel that arrives during them is not lost: it sets
    // the flag, and the waiter stops at its first check.
    TRY(register_attempt(state, cancel));

    // Only the challenge is sent here. The verifier stays in memory until the token request, where
    // it proves that both requests come from the same client.
    json::Object authorization {{"requestId", attempt.request_id}, {"state", attempt.state},
        {"pkceChallenge", attempt.pkce_challenge()}, {"callbackUrl", attempt.callback_url},
        {"deviceName", std::string(sign_in_device_name)}};
    auto registered
        = TRY(send_json<AuthorizationResponse>({"POST", endpoints.api_base + "/desktop/v1/authorizations",
            json::Value(std::move(authorization)), {}, small_reply_limit}));
    // The URL comes from the cloud's reply and must pass the checks before the browser sees it.
    const std::string url
        = TRY(validated_connect_url(registered.connect_url, endpoints.web_base, attempt.request_id));
    if (auto opened = app.open_url(url); !opened)
        return fail("Could not open the system browser: " + opened.error());

    // The listener moves into the task, which closes it when the wait ends. The lambda is mutable
    // so that it can move its captures on; the state is copied because it is compared again below.
    auto waiter = tasks::spawn_blocking(
        [listener = std::move(*listener), cancel, expected = attempt.state]() mutable {
            return wait_for_browser_callback(std::move(listener), std::move(cancel), std::move(expected));
        });
    // A placeholder, since the result is assigned inside the try block; the catch branch returns,
    // so this empty failure never reaches the caller.
    Result<BrowserCallback> callback = fail(std::string());
    try {
        callback = waiter.get();
    } catch (const std::exception& error) {
        return fail(fmt::format("Cloud sign-in callback stopped unexpectedly: {}", error.what()));
    }
    if (!callback) return fail(std::move(callback).error());

    {
        // The inner scope releases the cloud lock before the token request, so no network wait
        // happens while it is held.
        auto cloud = state.cloud.lock();
        if (!cloud) return fail(std::string(state_unavailable_text));
        (*cloud)->sign_in_cancel.reset();
    }
    // This comes before the exchange, so a code that arrived with a foreign state is never sent to
    // the token endpoint.
    if (callback->state != attempt.state) return fail(std::string(state_mismatch_text));

    json::Object exchange {
        {"requestId", attempt.request_id}, {"code", callback->code}, {"codeVerifier", attempt.code_verifier}};
    auto token = TRY(send_json<TokenResponse>({"POST", endpoints.api_base + "/desktop/v1/token",
        json::Value(std::move(exchange)), {}, small_reply_limit}));

    CloudSession session;
    session.session_id = std::move(token.session_id);
    session.access_token = std::move(token.access_token);
    session.refresh_token = std::move(token.refresh_token);
    session.expires_at = token.expires_at;
    session.refresh_expires_at = token.refresh_expires_at;
    session.scopes = std::move(token.scopes);
    session.user = std::move(token.user);
    session.device_name = std::string(sign_in_device_name);
    session.credential_persisted = false;
    // The stored entry keeps credentialPersisted false; the installed copy carries the outcome.
    const CloudSession installed = TRY(install_session(state, endpoints, std::move(session)));
    return hydrated_account_status(installed, endpoints);
}

Result<void> cloud_cancel_sign_in(const CloudContext& state)
{
    auto cloud = state.cloud.lock();
    if (!cloud) return fail(std::string(state_unavailable_text));
    // Taking the flag out makes a repeated cancel find nothing and still succeed. The waiter
    // notices the flag at its next poll, about 100 ms later at most.
    if (auto flag = std::exchange((*cloud)->sign_in_cancel, nullptr)) flag->store(true);
    return {};
}

} // namespace cloud
