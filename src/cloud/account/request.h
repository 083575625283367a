#pragma once

// The one way to the cloud's HTTP API: JSON requests with the desktop's fixed headers and a
// 45-second limit, the fixed error texts, a deterministic retry after network failures, and asset
// requests that a transfer's cancel flag can abandon.
//
// Error texts (passed to the front end unchanged):
//   "Cloud HTTP client could not start: {error}"
//   "Could not reach Kestrovan Cloud: {error}"         no status line arrived
//   "Cloud response could not be read: {error}"       the body failed (the time limit included)
//   the reply's "message" string, else its "error" string (both scrubbed of live secrets), else
//                                                     "Cloud request failed with 404 Not Found."
//   "Cloud returned an invalid response: {error}"     a 2xx body that is not the reply type, or
//                                                     one larger than its call's `reply_limit`
//                                                     ("the reply is larger than 1 MiB.", see
//                                                     `reply_too_large_text`)
//   "Cloud sync canceled."
//   "Private Cloud transfer failed: {error}"          an asset request got no response
// No state of the application is touched here and no lock is taken; callers release theirs first.

#include "platform/http/client.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/secret_string.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view unreachable_prefix = "Could not reach Kestrovan Cloud:";
inline constexpr std::string_view unreadable_prefix = "Cloud response could not be read:";
inline constexpr std::string_view sync_canceled_text = "Cloud sync canceled.";
inline constexpr auto request_time_limit = std::chrono::seconds(45);

// The desktop's headers, in the order they are sent.
inline constexpr std::string_view desktop_version_header = "X-Kestrovan-Desktop-Version";
inline constexpr std::string_view project_format_header = "X-Kestrovan-Project-Format";
inline constexpr std::string_view project_format_version = "0.2.0";

// A transfer's cancel flag: written by the cancel command, read here.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The most bytes read of a reply, by what it carries: past its limit a reply is refused rather
// than held in memory, however long the cloud (or whatever answers in its place) goes on.
// Account, devices, sessions, sign-in, status and acknowledgements: records of a few KiB.
inline constexpr size_t small_reply_limit = size_t {1} << 20;
// Signed storage URLs, one per asset of a project (at most 512) or per image of a website's
// profile, each up to a few KiB.
inline constexpr size_t grant_reply_limit = size_t {4} << 20;
// A listing: up to 100 revisions without their snapshots, or the user's My Library.
inline constexpr size_t listing_reply_limit = size_t {16} << 20;
// A managed run's result, and any reply not sized otherwise: at most 256 scenes, whose code is
// rarely more than a few dozen KiB each. A revision's snapshot has limits of its own, derived from
// a project's (cloud/sync/cloud_revision.h).
inline constexpr size_t project_reply_limit = size_t {64} << 20;
// A refusal's body is read only for its "message" or "error": past this much only its status is
// reported.
inline constexpr size_t error_reply_limit = size_t {64} << 10;

// The most values a reply (or an error body) may be read into. A value costs 16 to 56 bytes
// however few bytes spell it, so a reply of zeros cost about 18 times its size; a record of
// the account or a listing holds far fewer.
inline constexpr size_t max_reply_values = 1024 * 1024;

// One JSON request: the body, when given, goes out as compact JSON; the token as a bearer header.
struct JsonCall {
    std::string method;
    std::string url;
    std::optional<json::Value> body;
    std::optional<crypto::SecretString> token;
    size_t reply_limit = project_reply_limit;
    size_t reply_values = max_reply_values; // read as a tree by send_json and its kin
};

// Whether an error text means that the cloud could not be reached or its reply not read.
bool is_network_failure(std::string_view error);

// Sends `call` on a connection of its own and returns the body text of a 2xx reply, or the error text.
// Blocks the calling thread until the reply has been read.
Result<std::string> send_json_text(const JsonCall& call);
// The same, also giving the reply's status (0 when none arrived), for a caller that must tell a
// refused credential (401) from the other failures.
Result<std::string> send_json_text(const JsonCall& call, long& status);
inline constexpr long unauthorized_status = 401;
// The same with a total time limit of its own instead of the 45 seconds.
Result<std::string> send_json_text(const JsonCall& call, std::chrono::milliseconds time_limit);
// The same with the body already written as compact JSON text (`call.body` is not read): a body of
// megabytes goes out as written, never built as a tree and serialised a second time.
Result<std::string> send_json_text(
    const JsonCall& call, std::string compact_body, std::chrono::milliseconds time_limit);
// The same for a body and a reply that carry secrets (the token refresh): the body is read out of
// `body` as it is sent, and the reply's text is handed over in self-erasing memory; every buffer
// of it that the HTTP client filled is wiped. Copies in libcurl's own buffers are beyond reach.
Result<crypto::SecretString> send_secret_json_text(const JsonCall& call, const crypto::SecretString& body);
// The same, dropped (its connection closed) once `stop` is triggered, also while the cloud sends
// nothing: it then fails with a network failure whose cause is `http::canceled_error`.
Result<std::string> send_json_text(const JsonCall& call, std::stop_token stop);
// The same for a step of a transfer: once `cancel` is set the request is dropped within 100 ms,
// also while the cloud sends nothing, and the call fails with "Cloud sync canceled.".
Result<std::string> send_json_text(const JsonCall& call, const CancelFlag& cancel);
// Reads a response whose status has arrived: the body text of a 2xx reply of at most `limit`
// bytes, or the error text.
Result<std::string> response_text(http::PendingResponse response, size_t limit);
// The refusal of a 2xx reply longer than `limit`: "Cloud returned an invalid response: the reply is
// larger than {limit} MiB." (or KiB).
std::string reply_too_large_text(size_t limit);

// A 2xx body read as `T` (a record of the toolkit or json::Value).
// At most `max_values` values are read.
template<class T>
Result<T> read_reply(std::string_view body, size_t max_values = max_reply_values)
{
    auto read = json::from_text<T>(body, json::Limits {max_values});
    if (!read) return fail("Cloud returned an invalid response: " + read.error());
    return read;
}

// The text is dropped as soon as its tree is read: a reply is held once as text and once as a
// tree only while it is being read.
template<class T>
Result<T> send_json(const JsonCall& call)
{
    return read_reply<T>(TRY(send_json_text(call)), call.reply_values);
}

template<class T>
Result<T> send_json(const JsonCall& call, const CancelFlag& cancel)
{
    return read_reply<T>(TRY(send_json_text(call, cancel)), call.reply_values);
}

template<class T>
Result<T> response_json(http::PendingResponse response, size_t limit)
{
    return read_reply<T>(TRY(response_text(std::move(response), limit)));
}

// The wait before attempt `attempt` + 1: 250 ms shifted left by min(attempt, 3) plus a jitter of
// 0 to 199 ms taken from the SHA-256 of "{key}:{attempt}", so a transfer waits the same on every run.
std::chrono::milliseconds transfer_retry_delay(std::string_view retry_key, uint64_t attempt);

// Up to three attempts; a network failure is tried again after `transfer_retry_delay`, any other
// outcome ends the call. A set cancel flag ends it with "Cloud sync canceled." before an attempt,
// and drops an attempt under way as `send_json_text` with a flag does.
// Attempts run on the blocking pool and the waits are timers there, so no runtime thread is held;
// `done` is called once, on a pool thread.
void send_json_with_network_retry(JsonCall call, CancelFlag cancel, std::string retry_key,
    std::move_only_function<void(Result<std::string>)> done);

// The same, delivering the reply read as `T` through a future.
template<class T>
std::future<Result<T>> send_json_with_network_retry(JsonCall call, CancelFlag cancel, std::string retry_key)
{
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    const size_t values = call.reply_values;
    send_json_with_network_retry(std::move(call), std::move(cancel), std::move(retry_key),
        [promise, values](Result<std::string> body) {
            promise->set_value(
                body ? read_reply<T>(*body, values) : Result<T>(std::unexpected(std::move(body).error())));
        });
    return future;
}

// Opens `request` on `client` and returns the response as soon as its status has arrived, whatever
// the status. Every 100 ms without a response the cancel flag is read; once it is set the request
// is dropped (its connection closed) and the call fails with "Cloud sync canceled.". The flag is
// not read before the first 100 ms have passed, so a reply within them is never abandoned. The
// request's own stop token is replaced. While the body is read the flag ends it too, within 100 ms
// even when no byte arrives: the body's read then fails with `http::canceled_error`, and the
// caller, seeing the flag, reports "Cloud sync canceled.".
Result<http::PendingResponse> send_cancelable_asset_request(
    http::Client& client, http::Request request, const CancelFlag& cancel);

} // namespace cloud
