#pragma once

// The HTTP client: one thin layer over libcurl. TLS is always verified, only http and https are
// spoken, redirects are refused unless a request asks for them, and no error text ever carries a
// header value, a bearer token, a URL's query or its password.
//
// A non-2xx status is not an error here: the response carries the status and the body, and the
// caller words the failure.
//
// Error texts are sentence fragments that callers put after their own prefix
// ("Could not reach …: {error}"):
//   "request timed out after 45 seconds"         the total time limit ran out
//   "connection timed out after 10 seconds"      the connection limit ran out before connecting
//   "could not connect to 127.0.0.1 port 9: connection refused"
//   "could not resolve host example.invalid"
//   "invalid URL: …", "unsupported URL scheme \"ftp\""
//   "a reply header is longer than 100 KiB"      one header line passed curl's limit
//   "request was canceled"                       (`canceled_error`) the cancel flag or stop token
//   otherwise libcurl's own description, e.g. "SSL certificate problem: self-signed certificate"
// An error returned by a caller's body source or chunk sink is passed on unchanged.

#include "platform/result.h"
#include "platform/secret_string.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

inline constexpr std::string_view canceled_error = "request was canceled";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Byte counts of one transfer; a total is 0 while it is unknown.
struct Progress {
    uint64_t uploaded = 0;
    uint64_t upload_total = 0;
    uint64_t downloaded = 0;
    uint64_t download_total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};

// Fills `buffer` with the next bytes of an upload and returns how many; 0 ends the body.
// An error ends the request with that error text.
using BodySource = std::function<Result<size_t>(std::span<char> buffer)>;

struct StreamedBody {
    BodySource read;
    std::optional<uint64_t> size; // without a size the body goes out chunked
};

// A streamed body that reads a file from its start; the file stays open while the source lives.
// The file is opened through the read door (platform/files.h): a link at its name is not followed,
// and a FIFO or anything else but a regular file is refused without waiting on it. Fails with
// "Could not open {path}: {cause}".
Result<StreamedBody> file_body(const std::filesystem::path& path);

enum class Redirects { Refuse, Follow };

// Move-only, as it may hold a secret; build a new one to send a request again.
struct Request {
    std::string method = "GET";
    std::string url {};
    Headers headers {}; // sent in this order; names and values must not hold CR or LF
    std::optional<crypto::SecretString> bearer {}; // sent as "Authorization: Bearer {token}"
    // The reply carries secrets (a token refresh): every buffer of it that the client fills is
    // wiped before it is let go. libcurl's own buffers are beyond reach.
    bool secret_reply = false;
    // Headers that libcurl would add by itself (as "Accept: */*") and that this request must not carry.
    std::vector<std::string> without_headers {};
    // The body: bytes held in memory, or a streamed source. A POST, PUT or PATCH without either
    // sends an empty body with "Content-Length: 0".
    std::string body {};
    std::optional<StreamedBody> streamed_body {};
    // Limits that replace the client's own for this request.
    std::optional<std::chrono::milliseconds> timeout {};
    std::optional<std::chrono::milliseconds> connect_timeout {};
    Redirects redirects = Redirects::Refuse;
    // A connection of its own, closed once the response has been read; nothing this request learns
    // (resolved names, TLS sessions) serves another. For callers whose every request must stand
    // alone, while the client's handles are still reused.
    bool fresh_connection = false;
    // Called on the requesting thread whenever a byte count changes, and once more at the end.
    std::function<void(const Progress&)> progress {};
    // Either of these, when set, ends the request with `canceled_error` within 100 ms, also while
    // the server sends nothing. The flag must outlive the request and its response.
    std::stop_token stop {};
    const std::atomic<bool>* cancel = nullptr;
};

struct Response {
    long status = 0;
    Headers headers; // the final response's, in arrival order
    std::string body;
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

class Client;
struct Transfer;
struct SlotPool;

// A response whose status and headers have arrived and whose body has not been read yet.
// Dropping it before the body is read closes the connection. Use from one thread at a time.
class PendingResponse {
public:
    PendingResponse(PendingResponse&&) noexcept;
    PendingResponse& operator=(PendingResponse&&) noexcept;
    ~PendingResponse();

    long status() const;
    const Headers& headers() const;
    std::optional<std::string_view> header(std::string_view name) const
    {
        return find_header(headers(), name);
    }

    // The next bytes of the body as they arrive; an empty string once the body has ended.
    // Tests read bodies piece by piece through it to see how the transfer delivers them.
    Result<std::string> next_chunk();
    // Hands the bytes that arrive next to `sink` straight from the transfer, without queueing
    // them: one piece (what one read of the connection gave), unless the body ends first. False
    // once the body has ended. A sink error ends the transfer with that error text.
    Result<bool> read_some(const std::function<Result<void>(std::string_view chunk)>& sink);
    // From now on `flag`, once set, ends the transfer with `canceled_error` within 100 ms, also
    // while the server sends nothing, as a request's own `cancel` flag does. For a caller that
    // leaves the wait for the head alone but not the body. The flag must outlive the response.
    void cancel_on(const std::atomic<bool>* flag);

    // The rest of the body, in one piece.
    Result<std::string> read_all();
    // The rest of the body, in one piece, while it is at most `limit` bytes; nothing once it
    // declares or sends more, and the rest is then left unread. For replies whose size the peer
    // decides and that are held whole.
    Result<std::optional<std::string>> read_up_to(size_t limit);
    // Hands every further chunk of the body to `sink` as it arrives; a sink error ends the
    // transfer with that error text.
    Result<void> read_into(const std::function<Result<void>(std::string_view chunk)>& sink);

private:
    friend class Client;
    explicit PendingResponse(std::unique_ptr<Transfer>);
    std::unique_ptr<Transfer> m_transfer;
};

struct ClientOptions {
    std::optional<std::chrono::milliseconds> timeout {}; // total limit per request, connecting included
    std::optional<std::chrono::milliseconds> connect_timeout {};
    std::optional<std::string> user_agent {};
};

// Thread-safe: requests may run on several threads at once. Connections are reused between the
// requests of one client. A `PendingResponse` may outlive its client.
class Client {
public:
    static Result<Client> create(ClientOptions options = {});

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends the request and returns once the response's status and headers have arrived; an
    // error here means no response arrived.
    Result<PendingResponse> open(Request request);
    // Sends the request and reads the whole body. Tests read whole replies through it.
    Result<Response> send(Request request);

    const ClientOptions& options() const { return m_options; }

private:
    Client(ClientOptions, std::shared_ptr<SlotPool>);
    ClientOptions m_options;
    // Shared with the responses still being read, which hand their handles back when done.
    std::shared_ptr<SlotPool> m_pool;
};

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(long status);
// The standard reason phrase, or empty.
std::string_view reason_phrase(long status);
inline bool is_success(long status)
{
    return status >= 200 && status <= 299;
}
// Whether a request that got `status` may succeed when sent again: 408, 429 and any 5xx.
inline bool is_retryable_status(long status)
{
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

} // namespace http
