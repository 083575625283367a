#include "cloud/account/request.h"

#include "cloud/account/retry_wait_watch.h"
#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/tasks.h"

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>

namespace cloud {

namespace {

constexpr uint64_t max_attempts = 3;
constexpr auto asset_wait_slice = std::chrono::milliseconds(100);

// The text of a failed reply: its "message" string, else its "error" string, else the status.
// Scrubbed here, while the request's token and body are alive to be known: a cloud (or whatever
// answers in its place) may quote the request it refused.
std::string failed_status_text(long status, std::string_view body)
{
    if (auto value = json::parse(body, json::Duplicates::Collapse, {max_reply_values});
        value && value->is_object()) {
        for (std::string_view key : {"message", "error"}) {
            if (const json::Value* member = value->find(key); member && member->is_string())
                return crypto::scrub(member->as_string());
        }
    }
    return fmt::format("Cloud request failed with {}.", http::status_text(status));
}

// "1 MiB", "64 KiB": the limits are whole numbers of either.
std::string describe_size(size_t bytes)
{
    if (bytes % (size_t {1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} KiB", bytes >> 10);
}

// A refusal's body up to `error_reply_limit`; a longer one is dropped unread past that, and gives
// an empty text, whose status then speaks for it.
Result<std::string> error_body(http::PendingResponse& response)
{
    auto body = response.read_up_to(error_reply_limit);
    if (!body) return fail(fmt::format("{} {}", unreadable_prefix, body.error()));
    return std::move(*body).value_or(std::string());
}

// The curl handles behind every cloud request. Each request still stands alone on the wire (a
// connection of its own, closed after its reply, nothing cached from it for the next one); only
// the handles are kept, since making them anew was about a sixth of each request's work.
struct SharedClient {
    std::mutex mutex;
    std::optional<http::Client> client;
};

// Built once and never destroyed: a request still running on a pool thread at exit must not find
// its client gone.
Result<http::Client*> shared_client()
{
    alignas(SharedClient) static unsigned char storage[sizeof(SharedClient)];
    static SharedClient& shared = *std::construct_at(reinterpret_cast<SharedClient*>(storage));
    std::lock_guard lock(shared.mutex);
    if (!shared.client) shared.client = TRY(http::Client::create({.timeout = request_time_limit}));
    return &*shared.client;
}

// What may end a request before its reply: a stop token, or a transfer's cancel flag.
struct Abandon {
    std::stop_token stop {};
    const std::atomic<bool>* cancel = nullptr;
};

// One request with its body, when there is one, already compact JSON text.

Result<std::string> send_body(const JsonCall& call, std::optional<std::string> body,
    std::chrono::milliseconds time_limit, Abandon abandon = {},
    std::optional<http::StreamedBody> streamed = {}, long* status = nullptr, bool secret_reply = false)
{
    auto client = shared_client();
    if (!client) return fail("Cloud HTTP client could not start: " + client.error());
    http::Request request;
    request.method = call.method;
    request.url = call.url;
    request.fresh_connection = true;
    request.secret_reply = secret_reply;
    request.timeout = time_limit;
    request.stop = std::move(abandon.stop);
    request.cancel = abandon.cancel;
    request.headers = {
        {"Accept", "application/json"},
        {std::string(desktop_version_header), KESTROVAN_VERSION},
        {std::string(project_format_header), std::string(project_format_version)},
    };
    if (body || streamed) request.headers.emplace_back("Content-Type", "application/json");
    if (body) request.body = std::move(*body);
    if (streamed) request.streamed_body = std::move(streamed);
    if (call.token) request.bearer = call.token->duplicate();
    auto response = (*client)->open(std::move(request));
    if (!response) return fail(fmt::format("{} {}", unreachable_prefix, response.error()));
    if (status) *status = response->status();
    return response_text(std::move(*response), call.reply_limit);
}

struct RetryRun {
    JsonCall call;
    CancelFlag cancel;
    std::string key;
    std::move_only_function<void(Result<std::string>)> done;
};

void run_attempt(const std::shared_ptr<RetryRun>& run, uint64_t attempt)
{
    if (run->cancel && run->cancel->load(std::memory_order_relaxed)) {
        run->done(fail(std::string(sync_canceled_text)));
        return;
    }
    auto result = send_json_text(run->call, run->cancel);
    if (result || !is_network_failure(result.error()) || attempt + 1 >= max_attempts) {
        run->done(std::move(result));
        return;
    }
    tasks::after(
        transfer_retry_delay(run->key, attempt), [run, attempt] { run_attempt(run, attempt + 1); },
        tasks::blocking());
}

} // namespace

bool is_network_failure(std::string_view error)
{
    return error.starts_with(unreachable_prefix) || error.starts_with(unreadable_prefix);
}

Result<std::string> send_json_text(const JsonCall& call)
{
    return send_json_text(call, request_time_limit);
}

Result<std::string> send_json_text(const JsonCall& call, long& status)
{
    status = 0;
    std::optional<std::string> body;
    if (call.body) body = json::to_compact(*call.body);
    return send_body(call, std::move(body), request_time_limit, {}, std::nullopt, &status);
}

Result<std::string> send_json_text(const JsonCall& call, std::chrono::milliseconds time_limit)
{
    std::optional<std::string> body;
    if (call.body) body = json::to_compact(*call.body);
    return send_body(call, std::move(body), time_limit);
}

Result<std::string> send_json_text(
    const JsonCall& call, std::string compact_body, std::chrono::milliseconds time_limit)
{
    return send_body(call, std::move(compact_body), time_limit);
}

Result<crypto::SecretString> send_secret_json_text(const JsonCall& call, const crypto::SecretString& body)
{
    // Read out of the caller's buffer as the upload goes, so the request holds no copy of its own.
    auto sent = std::make_shared<size_t>(0);
    http::StreamedBody source {[&body, sent](std::span<char> buffer) -> Result<size_t> {
                                   const size_t count = std::min(buffer.size(), body.size() - *sent);
                                   std::copy_n(body.view().data() + *sent, count, buffer.data());
                                   *sent += count;
                                   return count;
                               },
        body.size()};
    auto reply = send_body(call, std::nullopt, request_time_limit, {}, std::move(source), nullptr, true);
    if (!reply) return fail(std::move(reply).error());
    return crypto::SecretString(std::move(*reply));
}

Result<std::string> send_json_text(const JsonCall& call, std::stop_token stop)
{
    std::optional<std::string> body;
    if (call.body) body = json::to_compact(*call.body);
    return send_body(call, std::move(body), request_time_limit, {.stop = std::move(stop)});
}

Result<std::string> send_json_text(const JsonCall& call, const CancelFlag& cancel)
{
    if (!cancel) return send_json_text(call);
    std::optional<std::string> body;
    if (call.body) body = json::to_compact(*call.body);
    auto reply = send_body(call, std::move(body), request_time_limit, {.cancel = cancel.get()});
    // Only the drop itself is reported as the cancel; any other failure keeps its own text.
    if (!reply && cancel->load(std::memory_order_relaxed) && reply.error().ends_with(http::canceled_error))
        return fail(std::string(sync_canceled_text));
    return reply;
}

Result<std::string> response_text(http::PendingResponse response, size_t limit)
{
    const long status = response.status();
    if (!http::is_success(status)) return fail(failed_status_text(status, TRY(error_body(response))));
    auto body = response.read_up_to(limit);
    if (!body) return fail(fmt::format("{} {}", unreadable_prefix, body.error()));
    if (!*body) return fail(reply_too_large_text(limit));
    return std::move(**body);
}

std::string reply_too_large_text(size_t limit)
{
    return fmt::format(
        "Cloud returned an invalid response: the reply is larger than {}.", describe_size(limit));
}

std::chrono::milliseconds transfer_retry_delay(std::string_view retry_key, uint64_t attempt)
{
    note_retry_wait(retry_key, attempt);
    const auto digest = crypto::sha256(fmt::format("{}:{}", retry_key, attempt));
    const uint64_t jitter = ((uint64_t(digest[0]) << 8) | digest[1]) % 200;
    return std::chrono::milliseconds((uint64_t(250) << std::min<uint64_t>(attempt, 3)) + jitter);
}

void send_json_with_network_retry(JsonCall call, CancelFlag cancel, std::string retry_key,
    std::move_only_function<void(Result<std::string>)> done)
{
    auto run = std::make_shared<RetryRun>(
        RetryRun {std::move(call), std::move(cancel), std::move(retry_key), std::move(done)});
    tasks::blocking().detach([run] { run_attempt(run, 0); });
}

Result<http::PendingResponse> send_cancelable_asset_request(
    http::Client& client, http::Request request, const CancelFlag& cancel)
{
    // The client ends the request within its poll interval once this source is stopped; it is
    // stopped only from the 100 ms slices below, never before the first one has passed.
    std::stop_source abandon;
    request.stop = abandon.get_token();
    tasks::AbortHandle answered;
    if (cancel) {
        tasks::blocking().detach([abandon, cancel, token = answered.token()]() mutable {
            while (tasks::sleep_for(asset_wait_slice, token)) {
                if (cancel->load(std::memory_order_relaxed)) {
                    abandon.request_stop();
                    return;
                }
            }
        });
    }
    auto response = client.open(std::move(request));
    answered.abort();
    if (response) {
        // A body that stalls sends no chunk, so a check per chunk alone would wait out the whole
        // time limit of the request.
        if (cancel) response->cancel_on(cancel.get());
        return response;
    }
    if (abandon.stop_requested() && response.error() == http::canceled_error)
        return fail(std::string(sync_canceled_text));
    return fail("Private Cloud transfer failed: " + response.error());
}

} // namespace cloud
