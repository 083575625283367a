#pragma once

// A stand-in for the realtime backend on 127.0.0.1, written on libsoup's server side and speaking
// its WebSocket sync protocol: it accepts sockets on the sync path, records every frame each one
// receives, and sends what the test asks for: head values as Transitions (with the versions the
// protocol chains), chunked Transitions, query failures, auth errors, or any raw frame. It can drop
// a socket without a close handshake. Everything runs on a GLib main context of its own thread.

#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <libsoup/soup.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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
    bool wait_closed(size_t index)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, hang_guard, [&] { return m_sockets.size() > index && m_sockets[index]->closed; });
    }
    bool closed(size_t index)
    {
        std::lock_guard lock(m_mutex);
        return m_sockets.at(index)->closed;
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
        uint64_t query_set = 0;
        uint64_t identity = 0;
        uint64_t ts = 0;
    };

    static std::string version(uint64_t query_set, uint64_t identity, uint64_t ts)
    {
        return R"({"querySet":)" + std::to_string(query_set) + R"(,"identity":)" + std::to_string(identity)
            + R"(,"ts":")" + timestamp(ts) + R"("})";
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
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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
        {
            std::lock_guard lock(self.m_mutex);
            self.m_sockets.push_back(std::move(socket));
        }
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

    static void on_closed(SoupWebsocketConnection*, gpointer data)
    {
        auto* socket = static_cast<Socket*>(data);
        RealtimeServer* self = socket->owner;
        std::lock_guard lock(self->m_mutex);
        socket->closed = true;
        self->m_changed.notify_all();
    }

    GMainContext* m_context = g_main_context_new();
    GMainLoop* m_loop = g_main_loop_new(m_context, FALSE);
    std::thread m_thread;
    std::string m_origin;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Socket>> m_sockets;
};

} // namespace test_support
