#include "platform/http/client.h"

#include "platform/files.h"
#include "platform/http/curl_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace http {

namespace {

// Measured on loopback downloads: 64 KiB beat both curl's 16 KiB default and larger buffers,
// which fall out of the processor's caches between the read and the caller's write.
constexpr long receive_buffer_size = 64 * 1024;
constexpr long upload_buffer_size = 512 * 1024;
constexpr long max_redirects = 10;
constexpr size_t max_idle_slots = 4;
// A whole body read into memory is sized up front by its declared length up to this much.
constexpr size_t max_reserved_body = 64 * 1024 * 1024;

// Appends `bytes` to `to`; for a secret reply a buffer that `to` outgrows is wiped before it is
// let go, so that no copy of the reply stays behind in freed memory.
void append_body(std::string& to, std::string_view bytes, bool secret)
{
    if (secret && to.size() + bytes.size() > to.capacity()) {
        std::string grown;
        grown.reserve(std::max(to.capacity() * 2, to.size() + bytes.size()));
        grown.append(to);
        crypto::wipe(to);
        to = std::move(grown);
    }
    to.append(bytes);
}
// A cancel flag cannot wake the transfer loop, so the loop looks at it this often.
constexpr int cancel_poll_ms = 20;
// Without a flag nothing outside curl can end a wait early except a stop token's wake-up.
constexpr int idle_poll_ms = 1000;

Result<void> initialize_curl()
{
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return fail(curl_easy_strerror(code));
    return {};
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool is_token(std::string_view text)
{
    if (text.empty()) return false;
    return std::ranges::all_of(
        text, [](unsigned char c) { return c > 32 && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c); });
}

bool has_line_break(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty()
        && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::string describe_duration(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    if (ms % 1000 != 0) return fmt::format("{} ms", ms);
    const auto seconds = ms / 1000;
    return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

std::string lower_first(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// The parts of a URL that error texts may name, and the parts they must never show.
struct UrlFacts {
    std::string host;
    std::string port;
    std::vector<std::string> secrets; // query, user name, password
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || !raw) return {};
    CurlText text(raw);
    return text.get();
}

// A URL curl can parse, with the "http" or "https" scheme.
Result<UrlHandle> check_url(const std::string& text)
{
    UrlHandle url(curl_url());
    if (!url) return fail("could not allocate a URL parser");
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK)
        return fail(fmt::format("invalid URL: {}", lower_first(curl_url_strerror(code))));
    const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        return fail(fmt::format("unsupported URL scheme \"{}\"", scheme));
    return url;
}

// Only a failure's text needs these, so a request that succeeds never takes them apart.
UrlFacts facts_of(const std::string& text)
{
    UrlFacts facts;
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return facts;
    facts.host = url_part(url.get(), CURLUPART_HOST);
    facts.port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    for (auto part : {CURLUPART_QUERY, CURLUPART_USER, CURLUPART_PASSWORD}) {
        for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
            auto secret = url_part(url.get(), part, flags);
            if (!secret.empty()) facts.secrets.push_back(std::move(secret));
        }
    }
    return facts;
}

void replace_all(std::string& text, std::string_view secret)
{
    constexpr std::string_view mask = "[hidden]";
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
        text.replace(at, secret.size(), mask);
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name)
{
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// One easy handle and the multi handle that drives it. The multi handle keeps the connection
// cache, so a slot handed back to the pool keeps its open connections for the next request.
struct Slot {
    MultiHandle multi;
    EasyHandle easy;
};

struct SlotPool {
    std::mutex mutex;
    std::vector<Slot> idle;

    Result<Slot> take()
    {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Slot slot = std::move(idle.back());
                idle.pop_back();
                return slot;
            }
        }
        Slot slot {MultiHandle(curl_multi_init()), EasyHandle(curl_easy_init())};
        if (!slot.multi || !slot.easy) return fail("could not create a curl handle");
        return slot;
    }

    void give_back(Slot slot)
    {
        std::lock_guard lock(mutex);
        if (idle.size() < max_idle_slots) idle.push_back(std::move(slot));
    }
};

struct MultiWakeup {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
};

// The state of one request from sending to the last byte of its body. Lives on the heap because
// curl and the stop callback hold its address.
struct Transfer {
    std::shared_ptr<SlotPool> pool;
    Slot slot;
    Request request;
    std::chrono::milliseconds total_limit {0};
    std::chrono::milliseconds connect_limit {0};
    HeaderList header_list;
    std::optional<std::stop_callback<MultiWakeup>> stop_wakeup;
    bool attached = false;
    char error_buffer[CURL_ERROR_SIZE] = {};

    Headers headers;
    long status = 0;
    // A status line has arrived: a failure from here to `head_complete` is the head's.
    bool head_started = false;
    bool head_complete = false;
    // While the head is awaited the body is left in curl, paused at its first piece: one wait
    // for the head could otherwise take in megabytes of a fast body, copied into `pending` only
    // to be handed on again.
    bool hold_body = false;
    bool body_held = false;
    std::string pending;
    const std::function<Result<void>(std::string_view)>* sink = nullptr;
    // A read of one piece: the pieces after it in the same round of curl's are held in curl for
    // the next read. Curl reads on while the socket has bytes, so one round can take in megabytes
    // that the reader would then handle before it could hand the rest of the body to another
    // thread.
    bool one_piece = false;
    bool piece_delivered = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    bool canceled = false;
    std::optional<std::string> callback_error;
    Progress reported;
    uint64_t source_bytes = 0; // handed to curl by a streamed body

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    ~Transfer()
    {
        if (request.secret_reply) crypto::wipe(pending);
        stop_wakeup.reset();
        const bool reusable = done && result == CURLE_OK && !canceled && !callback_error;
        detach();
        // The handle still points at this transfer's header list and error buffer.
        if (slot.easy) curl_easy_reset(slot.easy.get());
        if (reusable && pool)
            pool->give_back(std::move(slot));
        else
            slot = Slot {};
    }

    void detach()
    {
        // Removing an unfinished transfer closes its connection, which is what dropping a
        // response promises.
        if (attached) curl_multi_remove_handle(slot.multi.get(), slot.easy.get());
        attached = false;
    }

    bool cancel_requested() const
    {
        return request.stop.stop_requested()
            || (request.cancel && request.cancel->load(std::memory_order_relaxed));
    }

    Result<void> configure();
    void release_body();
    Result<void> hand_over_pending(const std::function<Result<void>(std::string_view)>& sink);
    Result<void> drive(const std::function<bool()>& ready);
    void finish_early();
    void collect_messages();
    void report_final_progress();
    void report_progress(Progress now);
    std::string error_text();
    std::string describe_curl_failure();
    std::string scrub(std::string text) const;

    static size_t on_header(char* data, size_t, size_t size, void* self);
    static size_t on_write(char* data, size_t, size_t size, void* self);
    static size_t on_read(char* buffer, size_t, size_t size, void* self);
    static int on_progress(
        void* self, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now);
};

size_t Transfer::on_header(char* data, size_t, size_t size, void* self)
{
    auto& t = *static_cast<Transfer*>(self);
    const std::string_view raw(data, size);
    if (raw.starts_with("HTTP/")) {
        // A new response begins: an interim 1xx, or the next hop of a followed redirect.
        t.headers.clear();
        t.head_started = true;
        t.head_complete = false;
        return size;
    }
    if (t.head_complete) return size; // trailers of a chunked body
    const std::string_view line = trim_blanks(raw);
    if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(t.slot.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        const bool interim = code < 200;
        const bool followed = t.request.redirects == Redirects::Follow && is_redirect(code)
            && find_header(t.headers, "location").has_value();
        if (!interim && !followed) {
            t.status = code;
            t.head_complete = true;
        }
        return size;
    }
    if ((raw.front() == ' ' || raw.front() == '\t') && !t.headers.empty()) {
        // An obsolete folded continuation line.
        t.headers.back().second.append(" ").append(line);
        return size;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size;
    t.headers.emplace_back(
        std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1))));
    return size;
}

size_t Transfer::on_write(char* data, size_t, size_t size, void* self)
{
    auto& t = *static_cast<Transfer*>(self);
    if (!t.head_complete) {
        curl_easy_getinfo(t.slot.easy.get(), CURLINFO_RESPONSE_CODE, &t.status);
        t.head_complete = true;
    }
    if (t.cancel_requested()) {
        t.canceled = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!t.sink && t.hold_body) {
        t.body_held = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t.sink) {
        append_body(t.pending, std::string_view(data, size), t.request.secret_reply);
        return size;
    }
    if (t.one_piece && t.piece_delivered) {
        t.body_held = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.piece_delivered = true;
    try {
        if (auto written = (*t.sink)(std::string_view(data, size)); !written) {
            t.callback_error = std::move(written).error();
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        t.callback_error = "the response body could not be handled";
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

size_t Transfer::on_read(char* buffer, size_t, size_t size, void* self)
{
    auto& t = *static_cast<Transfer*>(self);
    if (t.cancel_requested()) {
        t.canceled = true;
        return CURL_READFUNC_ABORT;
    }
    try {
        auto count = t.request.streamed_body->read(std::span<char>(buffer, size));
        if (!count) {
            t.callback_error = std::move(count).error();
            return CURL_READFUNC_ABORT;
        }
        const size_t taken = std::min(*count, size);
        t.source_bytes += taken;
        return taken;
    } catch (...) {
        t.callback_error = "the request body could not be read";
        return CURL_READFUNC_ABORT;
    }
}

int Transfer::on_progress(
    void* self, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now)
{
    auto& t = *static_cast<Transfer*>(self);
    if (t.cancel_requested()) {
        t.canceled = true;
        return 1;
    }
    t.report_progress(Progress {static_cast<uint64_t>(ul_now), static_cast<uint64_t>(ul_total),
        static_cast<uint64_t>(dl_now), static_cast<uint64_t>(dl_total)});
    return 0;
}

void Transfer::report_progress(Progress now)
{
    // curl counts a chunked upload's framing too; the caller wants the bytes of its body.
    if (request.streamed_body && !request.streamed_body->size)
        now.uploaded = std::min(now.uploaded, source_bytes);
    if (!request.progress || now == reported) return;
    reported = now;
    try {
        request.progress(now);
    } catch (...) {
        // A progress display that fails must not end the transfer.
    }
}

void Transfer::report_final_progress()
{
    curl_off_t uploaded = 0, downloaded = 0, upload_total = -1, download_total = -1;
    CURL* easy = slot.easy.get();
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &upload_total);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &download_total);
    report_progress(Progress {static_cast<uint64_t>(uploaded),
        static_cast<uint64_t>(std::max<curl_off_t>(upload_total, 0)), static_cast<uint64_t>(downloaded),
        static_cast<uint64_t>(std::max<curl_off_t>(download_total, 0))});
}

Result<void> Transfer::configure()
{
    CURL* easy = slot.easy.get();
    const auto& r = request;

    if (!is_token(r.method)) return fail("invalid HTTP method");
    curl_slist* list = nullptr;
    // Lines may carry secrets, so each is wiped once curl has its copy.
    auto append = [&](std::string line) -> Result<void> {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        crypto::wipe(line);
        if (!grown) return fail("could not allocate the request headers");
        // After the first line the list keeps its head, so only the first append changes owners.
        if (!list) header_list.reset(grown);
        list = grown;
        return {};
    };
    bool has_content_type = false, has_expect = false;
    for (const auto& [name, value] : r.headers) {
        if (!is_token(name)) return fail("invalid header name");
        if (has_line_break(value)) return fail(fmt::format("invalid value for header {}", name));
        has_content_type |= equal_ignoring_case(name, "content-type");
        has_expect |= equal_ignoring_case(name, "expect");
        // curl removes a header given as "Name:", so an empty value takes its "Name;" form.
        TRY(append(value.empty() ? name + ";" : name + ": " + value));
    }
    if (r.bearer) {
        if (has_line_break(r.bearer->view())) return fail("invalid bearer token");
        std::string line = "Authorization: Bearer ";
        line.append(r.bearer->view());
        TRY(append(std::move(line)));
    }
    for (const auto& name : r.without_headers) {
        if (!is_token(name)) return fail("invalid header name");
        TRY(append(name + ":"));
    }
    // A 100-continue handshake only adds a round trip (or a second's wait) before every upload.
    if (!has_expect) TRY(append("Expect:"));

    // The handle is new or was reset when its last transfer ended, so it holds no earlier option.
    auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(easy, option, value); };
    CURLcode code = CURLE_OK;
    auto check = [&](CURLcode c) {
        if (code == CURLE_OK) code = c;
    };
    check(set(CURLOPT_URL, r.url.c_str()));
    check(set(CURLOPT_PROTOCOLS_STR, "http,https"));
    check(set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    check(set(CURLOPT_NOSIGNAL, 1L));
    check(set(CURLOPT_SSL_VERIFYPEER, 1L));
    check(set(CURLOPT_SSL_VERIFYHOST, 2L));
    check(set(CURLOPT_ERRORBUFFER, error_buffer));
    check(set(CURLOPT_HEADERFUNCTION, &Transfer::on_header));
    check(set(CURLOPT_HEADERDATA, this));
    check(set(CURLOPT_WRITEFUNCTION, &Transfer::on_write));
    check(set(CURLOPT_WRITEDATA, this));
    check(set(CURLOPT_NOPROGRESS, 0L));
    check(set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress));
    check(set(CURLOPT_XFERINFODATA, this));
    check(set(CURLOPT_BUFFERSIZE, receive_buffer_size));
    check(set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    check(set(CURLOPT_TCP_KEEPALIVE, 1L));
    if (total_limit.count() > 0) check(set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count())));
    if (connect_limit.count() > 0)
        check(set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count())));
    if (r.fresh_connection) {
        check(set(CURLOPT_FRESH_CONNECT, 1L));
        check(set(CURLOPT_FORBID_REUSE, 1L));
        check(set(CURLOPT_DNS_CACHE_TIMEOUT, 0L));
        check(set(CURLOPT_SSL_SESSIONID_CACHE, 0L));
    }
    if (r.redirects == Redirects::Follow) {
        check(set(CURLOPT_FOLLOWLOCATION, 1L));
        check(set(CURLOPT_MAXREDIRS, max_redirects));
    }

    const bool body_method = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (r.method == "HEAD") {
        check(set(CURLOPT_NOBODY, 1L));
    } else if (r.streamed_body) {
        check(set(CURLOPT_UPLOAD, 1L));
        check(set(CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_size));
        check(set(CURLOPT_READFUNCTION, &Transfer::on_read));
        check(set(CURLOPT_READDATA, this));
        if (r.streamed_body->size)
            check(set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*r.streamed_body->size)));
        if (r.method != "PUT") check(set(CURLOPT_CUSTOMREQUEST, r.method.c_str()));
    } else if (!r.body.empty() || body_method) {
        check(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())));
        check(set(CURLOPT_POSTFIELDS, r.body.data()));
        if (r.method != "POST") check(set(CURLOPT_CUSTOMREQUEST, r.method.c_str()));
        // Otherwise curl labels the body as a submitted form.
        if (!has_content_type) TRY(append("Content-Type:"));
    } else if (r.method != "GET") {
        check(set(CURLOPT_CUSTOMREQUEST, r.method.c_str()));
    }
    check(set(CURLOPT_HTTPHEADER, header_list.get()));
    if (code != CURLE_OK)
        return fail(fmt::format("could not set up the request: {}", curl_easy_strerror(code)));
    return {};
}

void Transfer::collect_messages()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(slot.multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == slot.easy.get()) {
            done = true;
            result = message->data.result;
        }
    }
}

// Lets the held body go on; what curl kept of it is written to `pending` right away.
void Transfer::release_body()
{
    hold_body = false;
    if (!body_held || done) return;
    body_held = false;
    if (auto code = curl_easy_pause(slot.easy.get(), CURLPAUSE_CONT); code != CURLE_OK) {
        if (!canceled && !callback_error) callback_error = curl_easy_strerror(code);
        finish_early();
    }
}

// Bytes that came before any sink was set; a sink error ends the transfer with its text.
Result<void> Transfer::hand_over_pending(const std::function<Result<void>(std::string_view)>& sink)
{
    if (pending.empty()) return {};
    auto written = sink(pending);
    if (request.secret_reply)
        crypto::wipe(pending);
    else
        pending.clear();
    if (!written) {
        callback_error = written.error();
        finish_early();
    }
    return written;
}

void Transfer::finish_early()
{
    detach();
    done = true;
    if (result == CURLE_OK) result = CURLE_ABORTED_BY_CALLBACK;
}

Result<void> Transfer::drive(const std::function<bool()>& ready)
{
    const int poll_ms = request.cancel ? cancel_poll_ms : idle_poll_ms;
    while (!done && !ready()) {
        if (cancel_requested()) {
            canceled = true;
            finish_early();
            break;
        }
        int running = 0;
        if (auto code = curl_multi_perform(slot.multi.get(), &running); code != CURLM_OK) {
            callback_error = curl_multi_strerror(code);
            finish_early();
            break;
        }
        collect_messages();
        if (done || ready()) break;
        if (auto code = curl_multi_poll(slot.multi.get(), nullptr, 0, poll_ms, nullptr); code != CURLM_OK) {
            callback_error = curl_multi_strerror(code);
            finish_early();
            break;
        }
    }
    if (done) {
        stop_wakeup.reset();
        if (result == CURLE_OK) {
            report_final_progress();
            if (!head_complete) {
                curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &status);
                head_complete = true;
            }
        }
        detach();
    }
    if (done && result != CURLE_OK) return fail(error_text());
    return {};
}

std::string Transfer::error_text()
{
    if (canceled) return std::string(canceled_error);
    if (callback_error) return *callback_error;
    return scrub(describe_curl_failure());
}

std::string Transfer::describe_curl_failure()
{
    CURL* easy = slot.easy.get();
    switch (result) {
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        const bool connecting = pretransfer == 0;
        const bool connect_limit_fired = connecting && connect_limit.count() > 0
            && (total_limit.count() == 0 || connect_limit <= total_limit);
        if (connect_limit_fired) return "connection timed out after " + describe_duration(connect_limit);
        if (total_limit.count() > 0) return "request timed out after " + describe_duration(total_limit);
        return connecting ? "connection timed out" : "request timed out";
    }
    case CURLE_COULDNT_RESOLVE_HOST:
        return "could not resolve host " + facts_of(request.url).host;
    case CURLE_COULDNT_CONNECT: {
        long os_error = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
        const std::string cause = os_error ? lower_first(std::strerror(static_cast<int>(os_error)))
                                           : std::string("connection failed");
        const UrlFacts url = facts_of(request.url);
        return fmt::format("could not connect to {} port {}: {}", url.host, url.port, cause);
    }
    case CURLE_OUT_OF_MEMORY:
        // Curl refuses a header line longer than its limit with this code and no text of its own;
        // the machine is not out of memory.
        if (head_started && !head_complete)
            return fmt::format("a reply header is longer than {} KiB", CURL_MAX_HTTP_HEADER / 1024);
        break;
    default:
        break;
    }
    if (error_buffer[0]) {
        std::string text(error_buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }
    return curl_easy_strerror(result);
}

std::string Transfer::scrub(std::string text) const
{
    std::vector<std::string_view> secrets;
    if (request.bearer && !request.bearer->empty()) secrets.push_back(request.bearer->view());
    for (const auto& [name, value] : request.headers) {
        // Very short values ("1", "no") would mask ordinary words and cannot be worth hiding.
        if (value.size() >= 3) secrets.push_back(value);
    }
    const UrlFacts url = facts_of(request.url);
    for (const auto& secret : url.secrets)
        secrets.push_back(secret);
    std::ranges::sort(secrets, [](auto a, auto b) { return a.size() > b.size(); });
    for (auto secret : secrets)
        replace_all(text, secret);
    return text;
}

// ----- PendingResponse

PendingResponse::PendingResponse(std::unique_ptr<Transfer> transfer)
    : m_transfer(std::move(transfer))
{
}
PendingResponse::PendingResponse(PendingResponse&&) noexcept = default;
PendingResponse& PendingResponse::operator=(PendingResponse&&) noexcept = default;
PendingResponse::~PendingResponse() = default;

long PendingResponse::status() const
{
    return m_transfer->status;
}
const Headers& PendingResponse::headers() const
{
    return m_transfer->headers;
}

Result<std::string> PendingResponse::next_chunk()
{
    auto& t = *m_transfer;
    t.release_body();
    if (t.pending.empty()) TRY(t.drive([&] { return !t.pending.empty(); }));
    return std::exchange(t.pending, {});
}

Result<bool> PendingResponse::read_some(const std::function<Result<void>(std::string_view chunk)>& sink)
{
    auto& t = *m_transfer;
    t.release_body();
    if (!t.pending.empty()) {
        TRY(t.hand_over_pending(sink));
        return true;
    }
    t.sink = &sink;
    t.one_piece = true;
    t.piece_delivered = false;
    auto outcome = t.drive([&] { return t.piece_delivered; });
    t.sink = nullptr;
    t.one_piece = false;
    TRY(outcome);
    return t.piece_delivered;
}

void PendingResponse::cancel_on(const std::atomic<bool>* flag)
{
    m_transfer->request.cancel = flag;
}

Result<std::string> PendingResponse::read_all()
{
    auto& t = *m_transfer;
    // A declared length sizes the buffer once; growing it by doubling copies a large body about
    // twice over. The length is the peer's word, so only a bounded amount is taken on trust.
    curl_off_t declared = -1;
    if (curl_easy_getinfo(t.slot.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK
        && declared > 0 && t.pending.empty())
        t.pending.reserve(std::min<size_t>(static_cast<size_t>(declared), max_reserved_body));
    t.release_body();
    TRY(t.drive([] { return false; }));
    return std::exchange(t.pending, {});
}

Result<std::optional<std::string>> PendingResponse::read_up_to(size_t limit)
{
    const bool secret = m_transfer->request.secret_reply;
    std::string body;
    // What is not handed over is wiped on every way out.
    struct Wipe {
        std::string& body;
        bool secret;
        ~Wipe()
        {
            if (secret) crypto::wipe(body);
        }
    } wipe_left {body, secret};
    curl_off_t declared = -1;
    if (curl_easy_getinfo(m_transfer->slot.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared)
            == CURLE_OK
        && declared > 0) {
        if (static_cast<uint64_t>(declared) > limit) return std::nullopt;
        body.reserve(static_cast<size_t>(declared));
    }
    constexpr std::string_view past_limit = "the body is longer than its limit";
    auto read = read_into([&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > limit - body.size()) return fail(std::string(past_limit));
        append_body(body, chunk, secret);
        return {};
    });
    if (!read && read.error() == past_limit) return std::nullopt;
    if (!read) return fail(std::move(read).error());
    return std::exchange(body, {});
}

Result<void> PendingResponse::read_into(const std::function<Result<void>(std::string_view chunk)>& sink)
{
    auto& t = *m_transfer;
    t.release_body();
    TRY(t.hand_over_pending(sink));
    t.sink = &sink;
    auto outcome = t.drive([] { return false; });
    t.sink = nullptr;
    return outcome;
}

// ----- Client

Client::Client(ClientOptions options, std::shared_ptr<SlotPool> pool)
    : m_options(std::move(options))
    , m_pool(std::move(pool))
{
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientOptions options)
{
    TRY(initialize_curl());
    auto pool = std::make_shared<SlotPool>();
    // Making the first handles now lets a client that cannot work fail here rather than later.
    pool->give_back(TRY(pool->take()));
    return Client(std::move(options), std::move(pool));
}

Result<PendingResponse> Client::open(Request request)
{
    auto transfer = std::make_unique<Transfer>();
    Transfer& t = *transfer;
    TRY(check_url(request.url));
    t.total_limit = request.timeout.value_or(m_options.timeout.value_or(std::chrono::milliseconds(0)));
    t.connect_limit
        = request.connect_timeout.value_or(m_options.connect_timeout.value_or(std::chrono::milliseconds(0)));
    t.request = std::move(request);
    if (t.request.streamed_body && !t.request.streamed_body->read)
        return fail("the streamed body has no source");
    if (t.cancel_requested()) return fail(std::string(canceled_error));
    t.pool = m_pool;
    t.slot = TRY(m_pool->take());
    TRY(t.configure());
    if (m_options.user_agent)
        curl_easy_setopt(t.slot.easy.get(), CURLOPT_USERAGENT, m_options.user_agent->c_str());
    if (auto code = curl_multi_add_handle(t.slot.multi.get(), t.slot.easy.get()); code != CURLM_OK)
        return fail(fmt::format("could not start the request: {}", curl_multi_strerror(code)));
    t.attached = true;
    t.hold_body = true;
    if (t.request.stop.stop_possible())
        t.stop_wakeup.emplace(t.request.stop, MultiWakeup {t.slot.multi.get()});
    // A failure after the head arrived belongs to the body: the caller reads it from there.
    if (auto driven = t.drive([&] { return t.head_complete; }); !driven && !t.head_complete)
        return fail(driven.error());
    return PendingResponse(std::move(transfer));
}

Result<Response> Client::send(Request request)
{
    auto pending = TRY(open(std::move(request)));
    auto body = TRY(pending.read_all());
    return Response {pending.status(), pending.headers(), std::move(body)};
}

// ----- Bodies

Result<StreamedBody> file_body(const std::filesystem::path& path)
{
    // Through the read door's open: no link followed, and a FIFO or device opened without waiting
    // for a writer, then refused, so an upload reads only the plain file it was handed.
    auto opened = files::open_without_following(path);
    if (!opened) {
        const int error = errno;
        return fail(files::io_error(
            "open", path, error == ELOOP ? std::string(files::link_refusal_text()) : std::strerror(error)));
    }
    struct stat facts { };
    if (::fstat(opened->get(), &facts) != 0) return fail(files::io_error("open", path, std::strerror(errno)));
    if (!S_ISREG(facts.st_mode)) return fail(files::io_error("open", path, "not a regular file"));
    auto shared = std::make_shared<files::FileDescriptor>(std::move(*opened));
    auto read = [shared, path](std::span<char> buffer) -> Result<size_t> {
        while (true) {
            const ssize_t count = ::read(shared->get(), buffer.data(), buffer.size());
            if (count >= 0) return static_cast<size_t>(count);
            if (errno != EINTR) return fail(files::io_error("read", path, std::strerror(errno)));
        }
    };
    return StreamedBody {std::move(read), static_cast<uint64_t>(facts.st_size)};
}

// ----- Status texts

std::string_view reason_phrase(long status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return {};
    }
}

std::string status_text(long status)
{
    const auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

} // namespace http
