// The command transport: "POST ipc://localhost/<name>" requests become calls of the dispatcher or
// of a built-in facility, and their replies become responses.

#include "app/export_requests.h"
#include "platform/json/writer.h"
#include "shell/window/main_thread.h"
#include "shell/window/page_channel.h"
#include "shell/window/scheme_response.h"
#include "shell/window/shell_app.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace shell {
namespace {

constexpr unsigned status_ok = 200;
constexpr unsigned status_no_content = 204;
constexpr unsigned status_error = 400;
constexpr size_t report_excerpt = 4096;

std::vector<std::pair<std::string, std::string>> cors_headers()
{
    return {{"Access-Control-Allow-Origin", std::string(app_origin)}};
}

void refuse(WebKitURISchemeRequest* request, std::string_view message)
{
    finish_request(request, {status_error, "application/json", cors_headers()}, json::quote_json(message));
}

bridge::Headers request_headers(WebKitURISchemeRequest* request)
{
    bridge::Headers headers;
    if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            soup,
            +[](const char* name, const char* value, gpointer data) {
                static_cast<bridge::Headers*>(data)->add(name, value);
            },
            &headers);
    }
    return headers;
}

// Reads a request body to its end without blocking the main thread; frames of an export arrive
// this way and can be tens of megabytes. The bytes are read once, straight into the buffer that the
// call then carries (and an export frame is written to FFmpeg from), which is sized up front where
// the size is known and never zero-filled.
struct BodyReader {
    glib::GObjectPtr<GInputStream> stream;
    std::string bytes;
    size_t used = 0;
    std::move_only_function<void(Result<std::string>)> done;

    static void start(glib::GObjectPtr<GInputStream> stream, size_t expected,
        std::move_only_function<void(Result<std::string>)> done)
    {
        auto reader = std::make_unique<BodyReader>();
        reader->stream = std::move(stream);
        reader->done = std::move(done);
        // One byte more than expected, so that the end of the stream is seen without growing.
        if (expected > 0)
            reader->bytes.resize_and_overwrite(expected + 1, [](char*, size_t size) { return size; });
        read_more(std::move(reader));
    }

    static void read_more(std::unique_ptr<BodyReader> reader)
    {
        // What is already there is taken at once, without a turn of the loop per chunk; only when
        // the stream would block does the reader wait for it.
        if (G_IS_POLLABLE_INPUT_STREAM(reader->stream.get())
            && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(reader->stream.get()))) {
            for (;;) {
                auto room = make_room(*reader);
                if (!room) return reader->done(fail(room.error()));
                GError* raw_error = nullptr;
                gssize count
                    = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(reader->stream.get()),
                        reader->bytes.data() + reader->used, *room, nullptr, &raw_error);
                glib::GErrorPtr error(raw_error);
                if (count > 0) {
                    reader->used += static_cast<size_t>(count);
                    continue;
                }
                if (count == 0) return finish(std::move(reader));
                if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                    return reader->done(
                        fail(fmt::format("Could not read the request body: {}", error->message)));
                }
                break;
            }
        }
        auto room = make_room(*reader);
        if (!room) return reader->done(fail(room.error()));
        BodyReader* pending = reader.release();
        g_input_stream_read_async(pending->stream.get(), pending->bytes.data() + pending->used, *room,
            G_PRIORITY_DEFAULT, nullptr, on_read, pending);
    }

    // Room for the next read. A body longer than expected (or of unknown size) grows the buffer
    // geometrically, without zero-filling, until it passes the limit, which ends the read.
    static Result<size_t> make_room(BodyReader& reader)
    {
        if (reader.used > bridge::max_raw_body_bytes)
            return fail(std::string(bridge::raw_body_too_large_text));
        if (reader.used == reader.bytes.size()) {
            const size_t grown
                = std::min(reader.used + std::clamp<size_t>(reader.used, 64 * 1024, 256 * 1024 * 1024),
                    bridge::max_raw_body_bytes + 1);
            reader.bytes.resize_and_overwrite(grown, [](char*, size_t size) { return size; });
        }
        return reader.bytes.size() - reader.used;
    }

    static void finish(std::unique_ptr<BodyReader> reader)
    {
        reader->bytes.resize(reader->used);
        auto done = std::move(reader->done);
        done(std::move(reader->bytes));
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<BodyReader> reader(static_cast<BodyReader*>(data));
        GError* raw_error = nullptr;
        gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &raw_error);
        glib::GErrorPtr error(raw_error);
        if (count < 0) {
            return reader->done(fail(fmt::format(
                "Could not read the request body: {}", error ? error->message : "unknown error")));
        }
        if (count == 0) return finish(std::move(reader));
        reader->used += static_cast<size_t>(count);
        read_more(std::move(reader));
    }
};

// The length of a body stream that can tell it: a seekable stream is measured from where it stands
// to its end, then put back.
std::optional<uint64_t> stream_length(GInputStream* stream)
{
    if (!G_IS_SEEKABLE(stream) || !g_seekable_can_seek(G_SEEKABLE(stream))) return std::nullopt;
    GSeekable* seekable = G_SEEKABLE(stream);
    const goffset here = g_seekable_tell(seekable);
    if (!g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) return std::nullopt;
    const goffset end = g_seekable_tell(seekable);
    if (!g_seekable_seek(seekable, here, G_SEEK_SET, nullptr, nullptr)) return std::nullopt;
    if (end < here) return std::nullopt;
    return static_cast<uint64_t>(end - here);
}

} // namespace

Result<void> ShellApp::check_caller(WebKitURISchemeRequest* request, const bridge::Headers& headers) const
{
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    bool main_window = m_window && view == m_window->view() && m_window->label() == "main";
    if (!main_window || !from_app_origin(headers.find("Origin"), page ? page : ""))
        return fail(fmt::format("Calls are allowed only from the window \"main\" of {}.", app_origin));
    return {};
}

void ShellApp::receive_call(WebKitURISchemeRequest* request)
{
    std::string_view method = webkit_uri_scheme_request_get_http_method(request);
    if (method == "OPTIONS") {
        finish_request(request,
            {status_no_content, "",
                {{"Access-Control-Allow-Origin", std::string(app_origin)},
                    {"Access-Control-Allow-Methods", "POST"},
                    {"Access-Control-Allow-Headers",
                        fmt::format("content-type, {}, {}, {}", app::export_session_header,
                            app::frame_index_header, app::export_name_header)},
                    {"Access-Control-Max-Age", "600"}}},
            "");
        return;
    }
    std::string command = command_from_path(webkit_uri_scheme_request_get_path(request));
    // With the "ipc" event of the reply, this tells the time a call spent in the shell from the
    // time the engine took to bring it here and its reply back.
    if (m_report) m_report->write({{"event", "received"}, {"command", command}});
    if (method != "POST")
        return refuse(request, fmt::format("Command {} must be called with POST.", command));
    bridge::Headers headers = request_headers(request);
    if (auto allowed = check_caller(request, headers); !allowed) return refuse(request, allowed.error());

    auto body = glib::adopt_ref(webkit_uri_scheme_request_get_http_body(request));
    if (!body) return serve_call(glib::add_ref(request), std::move(command), std::move(headers), {});
    // The size is checked before a byte is read, where the request tells it.
    const auto announced = announced_length(headers.find("Content-Length"));
    const auto measured = announced ? announced : stream_length(body.get());
    if (measured && *measured > bridge::max_raw_body_bytes)
        return refuse(request, bridge::raw_body_too_large_text);
    // Otherwise a call usually carries what its last call carried (an export's frames all have one
    // size), so that size is the first guess.
    const auto hint = m_body_size_hints.find(command);
    const size_t expected = measured ? size_t(*measured) : hint != m_body_size_hints.end() ? hint->second : 0;
    BodyReader::start(std::move(body), expected,
        [weak = weak_from_this(), request = glib::add_ref(request), command = std::move(command),
            headers = std::move(headers)](Result<std::string> bytes) mutable {
            auto shell = weak.lock();
            if (!bytes || !shell)
                return refuse(request.get(), bytes ? "The editor is shutting down." : bytes.error());
            shell->m_body_size_hints[command] = bytes->size();
            shell->serve_call(std::move(request), std::move(command), std::move(headers), std::move(*bytes));
        });
}

void ShellApp::serve_call(glib::GObjectPtr<WebKitURISchemeRequest> request, std::string command,
    bridge::Headers headers, std::string body)
{
    Responder respond = responder(std::move(request), command, body.size());
    const std::string* content_type = headers.find("Content-Type");
    auto decoded = decode_call(std::move(command), content_type ? *content_type : "", std::move(body));
    if (!decoded) return respond(bridge::Reply::error(std::move(decoded).error()));

    if (decoded->builtin)
        return serve_builtin(*decoded->builtin, std::get<json::Value>(decoded->body), std::move(respond));

    bridge::Call call {
        .command = std::move(decoded->command),
        .body = std::move(decoded->body),
        .headers = std::move(headers),
        // Asynchronous commands bind their channels inside their task, off the main thread, so
        // the window is captured here rather than read from the shell later.
        // So is the page the call came from: its channels stop when it is replaced.
        .open_channel
        = [window = std::weak_ptr<ScriptTarget>(m_window), pages = m_window ? m_window->pages() : nullptr,
              page = m_window ? m_window->pages()->current() : 0](
              const json::Value& reference) -> Result<bridge::ChannelPtr> {
            uint64_t id = TRY(channel_id(reference));
            return bridge::ChannelPtr(std::make_shared<PageChannel>(id, window, pages, page));
        },
        .respond = std::move(respond),
    };
    if (!m_dispatcher->dispatch(call))
        call.respond(bridge::Reply::error(app::command_not_found(call.command)));
}

ShellApp::Responder ShellApp::responder(
    glib::GObjectPtr<WebKitURISchemeRequest> request, std::string command, size_t request_bytes)
{
    // The reply may come from any thread. The request travels to the main thread inside the
    // posted work, so that its last reference is always dropped there.
    struct Slot {
        glib::GObjectPtr<WebKitURISchemeRequest> request;
    };
    auto slot = std::make_shared<Slot>(Slot {std::move(request)});
    return [weak = weak_from_this(), slot, command = std::move(command), request_bytes](bridge::Reply reply) {
        post_to_main<ShellApp>(weak,
            [request = std::move(slot->request), command, request_bytes, reply = std::move(reply)](
                ShellApp& shell) mutable {
                if (request) shell.finish_call(request.get(), command, request_bytes, std::move(reply));
            });
    };
}

void ShellApp::finish_call(
    WebKitURISchemeRequest* request, const std::string& command, size_t request_bytes, bridge::Reply reply)
{
    SchemeResponse response {status_ok, "application/json", cors_headers()};
    std::string body = std::move(reply.data);
    switch (reply.kind) {
    case bridge::Reply::Kind::Json:
        break;
    case bridge::Reply::Kind::Bytes:
        response.content_type = "application/octet-stream";
        break;
    case bridge::Reply::Kind::Error:
        response.status = status_error;
        body = json::quote_json(body);
        break;
    }
    if (m_report) {
        m_report->write({{"event", "ipc"}, {"command", command}, {"requestBytes", request_bytes},
            {"status", response.status}, {"contentType", response.content_type},
            {"body", body.substr(0, std::min(body.size(), report_excerpt))}});
    }
    finish_request(request, std::move(response), std::move(body));
}

} // namespace shell
