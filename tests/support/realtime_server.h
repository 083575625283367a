#pragma once

// A stand-in for the realtime backend on 127.0.0.1, written on libsoup's server side and speaking
// its WebSocket sync protocol: it accepts sockets on the sync path, records every frame each one
// receives, and sends what the test asks for: head values as Transitions (with the versions the
// protocol chains), chunked Transitions, query failures, auth errors, or any raw frame. It can drop
// a socket without a close handshake. Everything runs on a GLib main context of its own thread.

#include "platform/crypto.h"
#include "platform/glib/handover.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/raw_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <libsoup/soup.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class RealtimeServer {
public:
    static constexpr const char* sync_path = "/api/1.45.0/sync";
    static constexpr auto hang_guard = std::chrono::seconds(60);

    RealtimeServer()
    {
        std::promise<std::string> started;
        auto origin = started.get_future();
        m_thread = std::thread([this, &started] { run(started); });
        m_origin = origin.get();
        if (m_origin.empty()) throw std::runtime_error("the realtime stand-in could not listen");
    }
    ~RealtimeServer()
    {
        post([this] { g_main_loop_quit(m_loop); });
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    RealtimeServer(const RealtimeServer&) = delete;
    RealtimeServer& operator=(const RealtimeServer&) = delete;

    // The deployment URL a token reply names.
    const std::string& origin() const { return m_origin; }

    // ---- observing -------------------------------------------------------------------------

    size_t connections()
    {
        std::lock_guard lock(m_mutex);
        return m_sockets.size();
    }
    bool wait_connections(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, hang_guard, [&] { return m_sockets.size() >= count; });
    }
    // The frames socket `index` received, parsed.
    std::vector<json::Value> frames(size_t index)
    {
        std::lock_guard lock(m_mutex);
        std::vector<json::Value> out;
        for (const auto& text : m_sockets.at(index)->frames)
            out.push_back(json::parse(text).value_or(json::Value()));
        return out;
    }
    bool wait_frames(size_t index, size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, hang_guard,
            [&] { return m_sockets.size() > index && m_sockets[index]->frames.size() >= count; });
    }
    bool wait_closed(size_t index, std::chrono::seconds guard = hang_guard)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, guard, [&] { return m_sockets.size() > index && m_sockets[index]->closed; });
    }
    bool closed(size_t index)
    {
        std::lock_guard lock(m_mutex);
        return m_sockets.at(index)->closed;
    }
    // The code of the close frame socket `index` received (0 before it closed).
    int close_code(size_t index)
    {
        std::lock_guard lock(m_mutex);
        return m_sockets.at(index)->close_code;
    }
    // The bytes `stream` has written to socket `index` so far.
    uint64_t streamed(size_t index)
    {
        std::lock_guard lock(m_mutex);
        return m_sockets.at(index)->streamed;
    }
    // Waits until the stream to socket `index` has ended: it ran out or the socket went.
    bool wait_stream_ended(size_t index)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, hang_guard, [&] { return m_sockets.size() > index && m_sockets[index]->stream_ended; });
    }

    // ---- sending ---------------------------------------------------------------------------

    // Timestamps as the protocol writes them: 8 little-endian bytes in Base64.
    static std::string timestamp(uint64_t value)
    {
        std::array<uint8_t, 8> bytes {};
        for (size_t i = 0; i < 8; ++i)
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        return crypto::base64_encode(bytes);
    }

    // A Transition for query 0 of socket `index` carrying `modification` (a JSON object text),
    // chained from the socket's last version; the identity is the count of Authenticate frames.
    std::string transition(size_t index, const std::string& modification)
    {
        std::lock_guard lock(m_mutex);
        Socket& socket = *m_sockets.at(index);
        uint64_t identity = 0;
        for (const auto& text : socket.frames)
            identity += text.find("\"Authenticate\"") != std::string::npos;
        const std::string start = version(socket.query_set, socket.identity, socket.ts);
        socket.query_set = 1;
        socket.identity = identity;
        ++socket.ts;
        return R"({"type":"Transition","startVersion":)" + start + R"(,"endVersion":)"
            + version(socket.query_set, socket.identity, socket.ts) + R"(,"modifications":[)" + modification
            + "]}";
    }
    static std::string updated(const std::string& value)
    {
        return R"({"type":"QueryUpdated","queryId":0,"value":)" + value + R"(,"logLines":[],"journal":null})";
    }
    static std::string failed(const std::string& message)
    {
        return R"({"type":"QueryFailed","queryId":0,"errorMessage":)" + json::quote_json(message)
            + R"(,"logLines":[],"journal":null})";
    }
    // A failure carrying the application's error data (a JSON text).
    static std::string failed_with(const std::string& message, const std::string& data)
    {
        return R"({"type":"QueryFailed","queryId":0,"errorMessage":)" + json::quote_json(message)
            + R"(,"errorData":)" + data + R"(,"logLines":[],"journal":null})";
    }

    // Every socket accepted from now on is handed `value` at once, as its query's first Transition,
    // right behind the handshake's answer: as the backend hands a new socket the query's current
    // value, with no turn of this server's to wait for in between.
    void greet_new_sockets(std::string value)
    {
        std::lock_guard lock(m_mutex);
        m_greeting = std::move(value);
    }

    void push_value(size_t index, const std::string& value)
    {
        send(index, transition(index, updated(value)));
    }
    void push_failure(size_t index, const std::string& message)
    {
        send(index, transition(index, failed(message)));
    }
    // The Transition of `value` cut into `parts` TransitionChunk frames.
    void push_chunked(size_t index, const std::string& value, size_t parts)
    {
        const std::string whole = transition(index, updated(value));
        const size_t size = (whole.size() + parts - 1) / parts;
        std::vector<std::string> frames;
        for (size_t part = 0; part < parts; ++part) {
            json::Object chunk {{"type", "TransitionChunk"}, {"chunk", whole.substr(part * size, size)},
                {"partNumber", static_cast<unsigned long long>(part)},
                {"totalParts", static_cast<unsigned long long>(parts)}, {"transitionId", "t-1"}};
            frames.push_back(json::to_compact(json::Value(std::move(chunk))));
        }
        send_all(index, std::move(frames));
    }

    void send(size_t index, std::string frame) { send_all(index, {std::move(frame)}); }
    // `starting` runs on the server's thread just before the first frame is handed to the
    // socket, so a benchmark's clock starts where the frames do, not where it asked for them.
    void send_all(size_t index, std::vector<std::string> frames, std::function<void()> starting = {})
    {
        post([this, index, frames = std::move(frames), starting = std::move(starting)] {
            SoupWebsocketConnection* socket = live(index);
            if (!socket) return;
            if (starting) starting();
            for (const auto& frame : frames)
                soup_websocket_connection_send_text(socket, frame.c_str());
        });
    }
    // ---- raw frames, made as the socket takes them ------------------------------------------

    // The header of a frame from the server (never masked): `first` holds FIN and the opcode.
    static std::string frame_header(uint8_t first, uint64_t length)
    {
        std::string header(1, static_cast<char>(first));
        if (length < 126) return header + static_cast<char>(length);
        const int bytes = length <= 0xffff ? 2 : 8;
        header += static_cast<char>(bytes == 2 ? 126 : 127);
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
            header += static_cast<char>((length >> shift) & 0xff);
        return header;
    }
    static constexpr uint8_t text_frame = 0x81; // FIN, text
    static constexpr uint8_t first_fragment = 0x01; // text, more to come
    static constexpr uint8_t next_fragment = 0x00; // continuation, more to come

    // Writes onto socket `index` the bytes `next` makes, piece by piece as the socket takes them,
    // so that the stand-in holds one piece at a time however much it sends: `next` appends the
    // next piece and answers false once none follows. It runs on the server's thread and may call
    // `transition`. The stream ends when `next` does or the socket goes.
    void stream(size_t index, std::function<bool(std::string&)> next)
    {
        post([this, index, next = std::move(next)]() mutable {
            SoupWebsocketConnection* connection = live(index);
            if (!connection) return mark_stream_ended(index);
            GOutputStream* output
                = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(connection));
            auto* writer = new Writer {
                this, index, G_POLLABLE_OUTPUT_STREAM(g_object_ref(output)), std::move(next), {}, 0};
            GSource* source = g_pollable_output_stream_create_source(writer->output, nullptr);
            g_source_set_callback(
                source, G_SOURCE_FUNC(&RealtimeServer::write_some), writer, [](gpointer data) {
                    auto* done = static_cast<Writer*>(data);
                    done->owner->mark_stream_ended(done->index);
                    g_object_unref(done->output);
                    delete done;
                });
            g_source_attach(source, m_context);
            g_source_unref(source);
        });
    }

    // One text message of `total` bytes of 'x' in fragments of `fragment` bytes, never finished
    // when `finish` is false: the message a server sends without end.
    void stream_fragments(size_t index, uint64_t fragment, uint64_t total, bool finish = false)
    {
        stream(index, [fragment, total, finish, sent = uint64_t(0)](std::string& out) mutable {
            if (sent >= total) return false;
            const uint64_t size = std::min(fragment, total - sent);
            const bool last = finish && sent + size == total;
            const uint8_t kind = sent == 0 ? first_fragment : next_fragment;
            out += frame_header(static_cast<uint8_t>(kind | (last ? 0x80 : 0)), size);
            out.append(size, 'x');
            sent += size;
            return true;
        });
    }

    // `parts` TransitionChunk frames of one transition that declares `total_parts`, each chunk
    // `chunk_bytes` of 'x'.
    void stream_chunks(size_t index, uint64_t chunk_bytes, uint64_t total_parts, uint64_t parts)
    {
        stream(index, [chunk_bytes, total_parts, parts, part = uint64_t(0)](std::string& out) mutable {
            if (part >= parts) return false;
            const std::string tail = R"(","partNumber":)" + std::to_string(part) + R"(,"totalParts":)"
                + std::to_string(total_parts) + R"(,"transitionId":"t-endless"})";
            const std::string head = R"({"type":"TransitionChunk","chunk":")";
            out += frame_header(text_frame, head.size() + chunk_bytes + tail.size());
            out += head;
            out.append(chunk_bytes, 'x');
            out += tail;
            ++part;
            return true;
        });
    }

    // `count` head values for `workspace`, each padded with a member of `padding` bytes, as
    // Transitions chained like `push_value`'s; the padding is made a megabyte at a time.
    void stream_values(size_t index, const std::string& workspace, uint64_t padding, uint64_t count)
    {
        struct Progress {
            uint64_t sent = 0;
            uint64_t padding_left = 0;
            std::string rest; // what follows the padding of the value being sent
        };
        stream(index, [this, index, workspace, padding, count, at = Progress {}](std::string& out) mutable {
            if (at.padding_left > 0) {
                const uint64_t size = std::min<uint64_t>(at.padding_left, 1 << 20);
                out.append(size, 'x');
                at.padding_left -= size;
                return true;
            }
            if (!at.rest.empty()) {
                out += std::exchange(at.rest, {});
                return true;
            }
            if (at.sent >= count) return false;
            const std::string marker = "<padding>";
            const std::string text = transition(index,
                updated(R"({"workspaceId":")" + workspace + R"(","headRevisionId":"rev-)"
                    + std::to_string(at.sent) + R"(","headSnapshotHash":"hash-)" + std::to_string(at.sent)
                    + R"(","padding":")" + marker + R"("})"));
            const size_t cut = text.find(marker);
            out += frame_header(text_frame, text.size() - marker.size() + padding);
            out.append(text, 0, cut);
            at.padding_left = padding;
            at.rest = text.substr(cut + marker.size());
            ++at.sent;
            return true;
        });
    }

    // `frames` as text frames written in one piece, so that the client finds them all there at
    // once and reads them in one turn of its loop.
    void send_at_once(size_t index, const std::vector<std::string>& frames)
    {
        std::string piece;
        for (const auto& frame : frames)
            piece += frame_header(text_frame, frame.size()) + frame;
        stream(index, [piece = std::move(piece)](std::string& out) mutable {
            if (piece.empty()) return false;
            out = std::exchange(piece, {});
            return true;
        });
    }

    // Closes socket `index`'s stream without a close frame, as a network failure would.
    void drop(size_t index)
    {
        post([this, index] {
            if (SoupWebsocketConnection* socket = live(index))
                g_io_stream_close(soup_websocket_connection_get_io_stream(socket), nullptr, nullptr);
        });
    }

private:
    struct Socket {
        RealtimeServer* owner = nullptr;
        SoupWebsocketConnection* connection = nullptr;
        std::vector<std::string> frames;
        bool closed = false;
        int close_code = 0;
        uint64_t streamed = 0;
        bool stream_ended = false;
        uint64_t query_set = 0;
        uint64_t identity = 0;
        uint64_t ts = 0;
    };

    static std::string version(uint64_t query_set, uint64_t identity, uint64_t ts)
    {
        return R"({"querySet":)" + std::to_string(query_set) + R"(,"identity":)" + std::to_string(identity)
            + R"(,"ts":")" + timestamp(ts) + R"("})";
    }

    struct Writer {
        RealtimeServer* owner;
        size_t index;
        GPollableOutputStream* output;
        std::function<bool(std::string&)> next;
        std::string piece;
        size_t at = 0;
    };

    // Writes while the socket takes bytes, a bounded number of pieces per turn so that the
    // server's other work (new sockets, frames received) goes on beside an endless stream.
    static gboolean write_some(GObject*, gpointer data)
    {
        auto& writer = *static_cast<Writer*>(data);
        for (int turn = 0; turn < 64; ++turn) {
            if (writer.at == writer.piece.size()) {
                writer.piece.clear();
                writer.at = 0;
                if (!writer.next(writer.piece)) return G_SOURCE_REMOVE;
            }
            GError* error = nullptr;
            const gssize written = g_pollable_output_stream_write_nonblocking(writer.output,
                writer.piece.data() + writer.at, writer.piece.size() - writer.at, nullptr, &error);
            if (written < 0) {
                const bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
                g_error_free(error);
                return later ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            }
            writer.at += static_cast<size_t>(written);
            std::lock_guard lock(writer.owner->m_mutex);
            writer.owner->m_sockets.at(writer.index)->streamed += static_cast<uint64_t>(written);
        }
        return G_SOURCE_CONTINUE;
    }

    void mark_stream_ended(size_t index)
    {
        {
            std::lock_guard lock(m_mutex);
            if (index < m_sockets.size()) m_sockets[index]->stream_ended = true;
        }
        m_changed.notify_all();
    }

    SoupWebsocketConnection* live(size_t index)
    {
        std::lock_guard lock(m_mutex);
        if (index >= m_sockets.size() || m_sockets[index]->closed) return nullptr;
        return m_sockets[index]->connection;
    }

    void post(std::function<void()> work)
    {
        auto boxed = std::make_unique<std::function<void()>>(std::move(work));
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                glib::taking_over(data);
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed.get(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        glib::handing_over(boxed.release());
        g_source_attach(source, m_context);
        g_source_unref(source);
    }

    void run(std::promise<std::string>& started)
    {
        g_main_context_push_thread_default(m_context);
        SoupServer* server = soup_server_new(nullptr, nullptr);
        soup_server_add_websocket_handler(
            server, sync_path, nullptr, nullptr, &RealtimeServer::on_socket, this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            g_error_free(error);
            started.set_value("");
        } else {
            GSList* uris = soup_server_get_uris(server);
            started.set_value(
                "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        }
        g_main_loop_run(m_loop);
        {
            std::lock_guard lock(m_mutex);
            for (auto& socket : m_sockets) {
                if (!socket->connection) continue;
                g_signal_handlers_disconnect_by_data(socket->connection, socket.get());
                if (soup_websocket_connection_get_state(socket->connection) == SOUP_WEBSOCKET_STATE_OPEN)
                    g_io_stream_close(
                        soup_websocket_connection_get_io_stream(socket->connection), nullptr, nullptr);
                g_clear_object(&socket->connection);
            }
        }
        soup_server_disconnect(server);
        g_object_unref(server);
        while (g_main_context_iteration(m_context, FALSE)) { }
        g_main_context_pop_thread_default(m_context);
    }

    static void on_socket(
        SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* connection, gpointer data)
    {
        auto& self = *static_cast<RealtimeServer*>(data);
        auto socket = std::make_unique<Socket>();
        socket->owner = &self;
        socket->connection = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
        soup_websocket_connection_set_keepalive_interval(connection, 0);
        g_signal_connect(connection, "message", G_CALLBACK(&RealtimeServer::on_message), socket.get());
        g_signal_connect(connection, "closed", G_CALLBACK(&RealtimeServer::on_closed), socket.get());
        std::optional<std::string> greeting;
        size_t index = 0;
        {
            std::lock_guard lock(self.m_mutex);
            self.m_sockets.push_back(std::move(socket));
            index = self.m_sockets.size() - 1;
            greeting = self.m_greeting;
        }
        if (greeting)
            soup_websocket_connection_send_text(
                connection, self.transition(index, updated(*greeting)).c_str());
        self.m_changed.notify_all();
    }

    static void on_message(SoupWebsocketConnection*, gint, GBytes* message, gpointer data)
    {
        auto* socket = static_cast<Socket*>(data);
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        RealtimeServer* self = socket->owner;
        std::lock_guard lock(self->m_mutex);
        socket->frames.emplace_back(bytes, size);
        self->m_changed.notify_all();
    }

    // A closed socket is let go at once. libsoup 3.2 answers a peer's close frame whose answer it
    // cannot write (the peer went first) by closing the stream and then arming a 5-second wait for
    // the peer to close it, and that wait, once it runs out, leaves its source behind for good;
    // the connection's end removes the wait, so nothing may keep the connection past its close.
    static void on_closed(SoupWebsocketConnection* connection, gpointer data)
    {
        auto* socket = static_cast<Socket*>(data);
        RealtimeServer* self = socket->owner;
        {
            std::lock_guard lock(self->m_mutex);
            socket->closed = true;
            socket->close_code = soup_websocket_connection_get_close_code(connection);
        }
        g_signal_handlers_disconnect_by_data(connection, socket);
        g_clear_object(&socket->connection);
        self->m_changed.notify_all();
    }

    GMainContext* m_context = g_main_context_new();
    GMainLoop* m_loop = g_main_loop_new(m_context, FALSE);
    std::thread m_thread;
    std::string m_origin;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Socket>> m_sockets;
    std::optional<std::string> m_greeting;
};

// A realtime backend whose first handshake opens a socket that it closes as soon as the client
// speaks, and whose later handshakes (the client's reconnects) are never accepted: each is answered
// with a 200 whose body never ends, written until the client drops the connection or `cap` bytes
// have gone, or is not answered at all until the client drops it. By hand on a raw listener,
// since a ready-made server answers a handshake as it should.
class RefusingReconnectServer {
public:
    enum class Refusal { EndlessBody, Silence };
    // How a refused handshake ended.
    struct Refused {
        uint64_t written = 0; // body bytes
        bool dropped = false; // by the client, not by the cap or the hang guard
    };

    RefusingReconnectServer(Refusal refusal, uint64_t cap)
        : m_refusal(refusal)
        , m_cap(cap)
        , m_raw([this](int fd, const std::string& head) { serve(fd, head); })
    {
    }

    std::string origin() const { return m_raw.origin(); }
    // The refused handshakes that have ended, in order.
    std::vector<Refused> refused()
    {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }
    bool wait_refused(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, RealtimeServer::hang_guard, [&] { return m_refused.size() >= count; });
    }

    // The answer that accepts a WebSocket handshake whose request head is `head`.
    static std::string accepting_reply(const std::string& head)
    {
        std::string lower = head;
        std::transform(
            lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::string name = "\r\nsec-websocket-key:";
        const size_t at = lower.find(name);
        if (at == std::string::npos) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        const size_t start = head.find_first_not_of(' ', at + name.size());
        const std::string key = head.substr(start, head.find("\r\n", start) - start);
        const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        std::array<uint8_t, 20> digest {};
        gsize length = digest.size();
        GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
        g_checksum_update(
            sha1, reinterpret_cast<const guchar*>(keyed.data()), static_cast<gssize>(keyed.size()));
        g_checksum_get_digest(sha1, digest.data(), &length);
        g_checksum_free(sha1);
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: "
            + crypto::base64_encode(digest) + "\r\n\r\n";
    }

private:
    void serve(int fd, const std::string& head)
    {
        if (m_served++ == 0) {
            RawServer::send_all(fd, accepting_reply(head));
            // The client's first frame shows it took the socket; then the socket goes.
            char byte;
            pollfd ready {fd, POLLIN, 0};
            if (::poll(&ready, 1, 60'000) > 0) (void)::recv(fd, &byte, 1, 0);
            return;
        }
        Refused refused;
        if (m_refusal == Refusal::Silence) {
            refused.dropped = RawServer::wait_for_close(fd);
        } else {
            RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
            const std::string block(64 * 1024, 'x');
            while (refused.written < m_cap) {
                const ssize_t sent = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (sent <= 0) {
                    refused.dropped = true;
                    break;
                }
                refused.written += static_cast<uint64_t>(sent);
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_refused.push_back(refused);
        }
        m_changed.notify_all();
    }

    const Refusal m_refusal;
    const uint64_t m_cap;
    size_t m_served = 0; // on the listener's thread
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Refused> m_refused;
    RawServer m_raw; // last: its thread serves with the members above
};

// A realtime backend whose first socket pings the client without pause and never reads a byte of
// what the client sends back (its pongs pile up unread); the client's next socket is accepted and
// its first frame kept. By hand on a raw listener, since a ready-made server reads every socket.
class PingFloodServer {
public:
    // How the flood of the first socket ended.
    struct Flood {
        uint64_t pings = 0; // written whole
        bool dropped = false; // the client closed the socket; not the hang guard
    };

    PingFloodServer()
        : m_raw([this](int fd, const std::string& head) { serve(fd, head); })
    {
    }

    std::string origin() const { return m_raw.origin(); }
    // The flood once it has ended; none after the hang guard.
    std::optional<Flood> wait_flood_ended()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, RealtimeServer::hang_guard, [&] { return m_flood.has_value(); }))
            return std::nullopt;
        return m_flood;
    }
    // The first frame of the client's next socket (its Connect); none after the hang guard.
    std::optional<json::Value> wait_next_connect()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, RealtimeServer::hang_guard, [&] { return m_next_connect.has_value(); }))
            return std::nullopt;
        return m_next_connect;
    }

private:
    void serve(int fd, const std::string& head)
    {
        RawServer::send_all(fd, RefusingReconnectServer::accepting_reply(head));
        if (m_served++ == 0) {
            const Flood flood = flood_pings(fd);
            {
                std::lock_guard lock(m_mutex);
                m_flood = flood;
            }
            m_changed.notify_all();
            return;
        }
        const std::string first = read_client_frame(fd);
        {
            std::lock_guard lock(m_mutex);
            m_next_connect = json::parse(first).value_or(json::Value());
        }
        m_changed.notify_all();
        RawServer::wait_for_close(fd);
    }

    // Pings of the largest payload a control frame may carry, written as fast as the socket takes
    // them until the client closes it.
    static Flood flood_pings(int fd)
    {
        const std::string ping = RealtimeServer::frame_header(0x89, 125) + std::string(125, 'p');
        std::string burst;
        for (int i = 0; i < 64; ++i)
            burst += ping;
        Flood flood;
        uint64_t written = 0;
        size_t at = 0;
        const auto deadline = std::chrono::steady_clock::now() + RealtimeServer::hang_guard;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready {fd, POLLOUT, 0};
            if (::poll(&ready, 1, 1000) <= 0) continue;
            const ssize_t sent
                = ::send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (sent <= 0) {
                flood.dropped = true;
                break;
            }
            written += static_cast<uint64_t>(sent);
            at = (at + static_cast<size_t>(sent)) % burst.size();
        }
        flood.pings = written / ping.size();
        return flood;
    }

    // One masked text frame of the client, unmasked; empty when none arrives whole.
    static std::string read_client_frame(int fd)
    {
        const auto read_exactly = [fd](size_t count) {
            std::string out(count, '\0');
            size_t at = 0;
            while (at < count) {
                pollfd ready {fd, POLLIN, 0};
                if (::poll(&ready, 1, 60'000) <= 0) return std::string();
                const ssize_t got = ::recv(fd, out.data() + at, count - at, 0);
                if (got <= 0) return std::string();
                at += static_cast<size_t>(got);
            }
            return out;
        };
        const std::string header = read_exactly(2);
        if (header.size() < 2) return {};
        uint64_t length = static_cast<uint8_t>(header[1]) & 0x7f;
        if (length >= 126) {
            const std::string extended = read_exactly(length == 126 ? 2 : 8);
            length = 0;
            for (const char byte : extended)
                length = (length << 8) | static_cast<uint8_t>(byte);
        }
        const std::string mask = read_exactly(4);
        std::string payload = read_exactly(length);
        if (mask.size() < 4) return {};
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        return payload;
    }

    size_t m_served = 0; // on the listener's thread
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Flood> m_flood;
    std::optional<json::Value> m_next_connect;
    RawServer m_raw; // last: its thread serves with the members above
};

} // namespace test_support
