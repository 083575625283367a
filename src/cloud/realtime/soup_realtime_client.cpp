#include "cloud/realtime/soup_realtime_client.h"

#include "cloud/realtime/sync_message_reader.h"
#include "cloud/realtime/sync_protocol.h"
#include "platform/glib/gobject_ptr.h"
#include "platform/glib/handover.h"
#include "platform/ids.h"
#include "platform/time.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <libsoup/soup.h>
#include <optional>
#include <thread>

namespace cloud {

using glib::adopt_ref;
using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::GSourcePtr;
using Clock = std::chrono::steady_clock;

namespace {

// Results of the one query the client keeps; the backend numbers queries from 0.
constexpr uint64_t query_id = 0;

guint as_ms(std::chrono::milliseconds duration)
{
    return static_cast<guint>(std::clamp<int64_t>(duration.count(), 1, G_MAXUINT));
}

// ---- the whole-message limit ------------------------------------------------------------
//
// libsoup 3.2 limits each frame's payload but joins the frames of a fragmented message with no
// limit of its own, and reads on without returning to the loop while bytes keep arriving: nothing
// outside its reading sees a message grow. A WebSocket extension sees every frame as it is read,
// so the client adds one of its own that counts a message's bytes. The backend knows nothing of
// it: the client offers it in the handshake (a server ignores offers it does not know) and
// accepts it on the server's behalf as the handshake's answer arrives, so that libsoup makes it
// part of the socket. Past the limit it drops the frames' bytes and tells the client, which
// closes the socket.
//
// It also tells the client of every ping, before libsoup queues the pong that answers it: libsoup
// 3.2 answers each ping with no limit of its own, and keeps every pong that the peer does not read
// in a queue that only grows, so the client counts what it is asked to answer.

constexpr const char* message_limit_name = "x-kestrovan-message-limit";

struct MessageLimit {
    SoupWebsocketExtension parent_instance;
    guint64 limit;
    guint64 seen; // the data bytes of the message being read
    bool refused;
    void (*on_refused)(gpointer data);
    void (*on_ping)(gpointer data, gsize size);
    gpointer data;
};

struct MessageLimitClass {
    SoupWebsocketExtensionClass parent_class;
};

G_DEFINE_TYPE(MessageLimit, message_limit, SOUP_TYPE_WEBSOCKET_EXTENSION)

GBytes* message_limit_incoming(SoupWebsocketExtension* extension, guint8* header, GBytes* payload, GError**)
{
    auto* self = reinterpret_cast<MessageLimit*>(extension);
    const guint8 opcode = header[0] & 0x0f;
    constexpr guint8 ping = 0x09;
    if (opcode == ping && self->on_ping) self->on_ping(self->data, g_bytes_get_size(payload));
    if (opcode & 0x08) return payload; // control frames stand alone
    if (opcode != 0) self->seen = 0; // a message's first frame
    const gsize size = g_bytes_get_size(payload);
    if (!self->refused && size <= self->limit - std::min(self->seen, self->limit)) {
        self->seen += size;
        return payload;
    }
    g_bytes_unref(payload);
    if (!self->refused) {
        self->refused = true;
        if (self->on_refused) self->on_refused(self->data);
    }
    return g_bytes_new_static("", 0);
}

void message_limit_class_init(MessageLimitClass* type)
{
    auto* extension = SOUP_WEBSOCKET_EXTENSION_CLASS(type);
    extension->name = message_limit_name;
    extension->process_incoming_message = &message_limit_incoming;
}

void message_limit_init(MessageLimit* self)
{
    self->limit = G_MAXUINT64;
}

MessageLimit* message_limit_of(SoupWebsocketConnection* socket)
{
    for (GList* at = soup_websocket_connection_get_extensions(socket); at; at = at->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(at->data, message_limit_get_type()))
            return reinterpret_cast<MessageLimit*>(at->data);
    return nullptr;
}

// Connected to the handshake's message before libsoup's own handlers, so that the answer names
// the extension when libsoup checks it.
void accept_message_limit(SoupMessage* message, gpointer)
{
    if (soup_message_get_status(message) != SOUP_STATUS_SWITCHING_PROTOCOLS) return;
    SoupMessageHeaders* headers = soup_message_get_response_headers(message);
    const char* named = soup_message_headers_get_list(headers, "Sec-WebSocket-Extensions");
    const std::string extensions = named && *named ? fmt::format("{}, {}", named, message_limit_name)
                                                   : std::string(message_limit_name);
    soup_message_headers_replace(headers, "Sec-WebSocket-Extensions", extensions.c_str());
}

// A refusal of the handshake (any answer but 101) carries a body that libsoup reads to its end
// before it reports the refusal, with no limit of its own: a body longer than this, or of no
// declared length, ends the attempt as its headers arrive instead.
constexpr uint64_t refusal_body_limit = 64 * 1024;

// What libsoup adds to a frame the client sends: its header (two bytes up to 125 bytes of payload,
// fourteen at most) and the mask a client's frames carry.
constexpr uint64_t control_frame_overhead = 2 + 4;
constexpr uint64_t frame_overhead = 14;

} // namespace

// Everything below runs on the client's own thread, except `post` and the members set before
// the thread starts.
struct SoupRealtimeClient::Core {
    struct Query {
        std::string udf_path;
        json::Value args;
        std::shared_ptr<RealtimeItems> items;
    };

    Options options;
    std::string url;
    const glib::GMainContextPtr context {g_main_context_new()};
    const glib::GMainLoopPtr loop {g_main_loop_new(context.get(), FALSE)};
    std::thread thread;
    std::promise<Result<void>> first_outcome;

    GObjectPtr<SoupSession> session;
    GObjectPtr<SoupWebsocketConnection> socket;
    GObjectPtr<GCancellable> connecting;
    // The handshake under way, its time limit, and why the client gave up on it, if it did.
    GObjectPtr<SoupMessage> handshake;
    GSourcePtr connect_timer;
    std::string given_up;
    GSourcePtr retry_timer;
    GSourcePtr silence_timer;
    GSourcePtr close_guard;
    // Token refreshes that AuthErrors ask for: one at a time, each after the pause that the
    // backend's refusals of the ones before it have built up (none once a token is confirmed).
    GSourcePtr refresh_timer;
    std::chrono::milliseconds refresh_backoff {0};
    // Ends a token fetch under way once the client closes. Triggered by the closing thread itself,
    // since a fetch holds this thread until it ends.
    std::stop_source auth_stop;
    // The socket's pings in the current window, and the bytes handed to libsoup (pongs and the
    // client's own frames) since the socket last took any.
    Clock::time_point ping_window_start;
    uint64_t pings_in_window = 0;
    uint64_t unsent_bytes = 0;
    // The query's results of the frames read in one turn of the loop, handed over together when
    // the turn ends: a burst of frames costs the consumer one wake-up, not one per frame.
    std::vector<RealtimeItem> pending;
    uint64_t pending_bytes = 0; // as `RealtimeItems::cost` counts them
    GSourcePtr flush_source; // see `attach_flush_source`
    bool first_done = false;
    bool closing = false;
    // Why the socket is being replaced, once one of the client's limits refused what it sent:
    // nothing more of it is read meanwhile.
    const char* refusal = nullptr;

    const std::string session_id = ids::uuid_v4();
    uint64_t connection_count = 0;
    std::string last_close_reason = "InitialConnect";
    std::optional<uint64_t> max_observed_ts;
    std::chrono::milliseconds backoff {0};

    RealtimeAuth auth;
    std::optional<Query> query;
    sync_protocol::StateVersion version;
    uint64_t identity_sent = 0;
    Clock::time_point last_heard;
    // A frame arrived this turn: `last_heard` is brought up to date once per turn, not per frame.
    bool heard_this_turn = false;

    struct Chunks {
        std::string transition_id;
        std::string text;
        uint64_t next_part = 0;
    };
    std::optional<Chunks> chunks;
    SyncMessageReader reader {query_id};

    // ---- from any thread ----------------------------------------------------------------

    void post(std::function<void(Core&)> work)
    {
        struct Boxed {
            Core* core;
            std::function<void(Core&)> work;
        };
        auto boxed = std::make_unique<Boxed>(Boxed {this, std::move(work)});
        const GSourcePtr source(g_idle_source_new());
        g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source.get(),
            [](gpointer data) -> gboolean {
                glib::taking_over(data);
                auto* box = static_cast<Boxed*>(data);
                box->work(*box->core);
                return G_SOURCE_REMOVE;
            },
            boxed.get(), [](gpointer data) { std::unique_ptr<Boxed>(static_cast<Boxed*>(data)); });
        glib::handing_over(boxed.release());
        g_source_attach(source.get(), context.get());
    }

    // ---- the thread ---------------------------------------------------------------------

    void run()
    {
        g_main_context_push_thread_default(context.get());
        session = adopt_ref(soup_session_new());
        // The extension manager comes with permessage-deflate, which the client has never offered.
        soup_session_add_feature_by_type(session.get(), SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
        soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
        soup_session_add_feature_by_type(session.get(), message_limit_get_type());
        backoff = options.first_backoff;
        attach_flush_source();
        open_socket();
        g_main_loop_run(loop.get());
        // Cancelled connects answer soon; wait for them so that nothing refers to us afterwards.
        while (connecting)
            g_main_context_iteration(context.get(), TRUE);
        drop_socket();
        remove_timer(connect_timer);
        remove_timer(retry_timer);
        remove_timer(silence_timer);
        remove_timer(close_guard);
        remove_timer(refresh_timer);
        flush();
        remove_timer(flush_source);
        soup_session_abort(session.get());
        session.reset();
        while (g_main_context_iteration(context.get(), FALSE)) { }
        g_main_context_pop_thread_default(context.get());
        if (query) query->items->end();
        if (!first_done) first_outcome.set_value(fail("the client closed before it connected"));
    }

    void open_socket()
    {
        const auto message = adopt_ref(soup_message_new("GET", url.c_str()));
        if (!message) return connect_failed(fmt::format("{} is not a valid address", url));
        connecting = adopt_ref(g_cancellable_new());
        given_up.clear();
        handshake = glib::add_ref(message.get());
        g_signal_connect(message.get(), "got-informational", G_CALLBACK(&accept_message_limit), nullptr);
        g_signal_connect(message.get(), "got-headers", G_CALLBACK(&Core::on_refusal_headers), this);
        // Every attempt has the first one's limit: a reconnect whose handshake never ends would
        // otherwise leave the subscription waiting for it without a word.
        connect_timer = add_timer(options.connect_limit, [](gpointer data) -> gboolean {
            auto& core = *static_cast<Core*>(data);
            core.connect_timer.reset();
            core.give_up_attempt("the realtime connection did not open in time");
            return G_SOURCE_REMOVE;
        });
        soup_session_websocket_connect_async(session.get(), message.get(), nullptr, nullptr,
            G_PRIORITY_DEFAULT, connecting.get(), &Core::on_connected, this);
    }

    // The final answer's headers: a refusal's, unless the server switched protocols.
    static void on_refusal_headers(SoupMessage* message, gpointer data)
    {
        auto& core = *static_cast<Core*>(data);
        if (soup_message_get_status(message) == SOUP_STATUS_SWITCHING_PROTOCOLS) return;
        SoupMessageHeaders* headers = soup_message_get_response_headers(message);
        const bool short_body = soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
            && static_cast<uint64_t>(soup_message_headers_get_content_length(headers)) <= refusal_body_limit;
        if (short_body) return;
        core.give_up_attempt(fmt::format(
            "the server refused the realtime connection with HTTP {}", soup_message_get_status(message)));
    }

    void give_up_attempt(std::string why)
    {
        if (!connecting || !given_up.empty()) return;
        given_up = std::move(why);
        g_cancellable_cancel(connecting.get());
    }

    static void on_connected(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto& core = *static_cast<Core*>(data);
        GError* raw = nullptr;
        auto socket = adopt_ref(soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &raw));
        GErrorPtr error(raw);
        core.connecting.reset();
        remove_timer(core.connect_timer);
        if (core.handshake) g_signal_handlers_disconnect_by_data(core.handshake.get(), &core);
        core.handshake.reset();
        if (core.closing) return;
        if (!socket && !core.given_up.empty()) return core.connect_failed(core.given_up);
        if (!socket) return core.connect_failed(error ? error->message : "unknown error");
        core.adopt_socket(std::move(socket));
    }

    void connect_failed(const std::string& error)
    {
        if (!first_done) {
            first_done = true;
            first_outcome.set_value(fail(error));
            closing = true;
            g_main_loop_quit(loop.get());
            return;
        }
        schedule_reconnect("ConnectFailed");
    }

    void adopt_socket(GObjectPtr<SoupWebsocketConnection> fresh)
    {
        socket = std::move(fresh);
        refusal = nullptr;
        soup_websocket_connection_set_max_incoming_payload_size(socket.get(), options.message_limit);
        soup_websocket_connection_set_keepalive_interval(socket.get(), 0);
        if (MessageLimit* limit = message_limit_of(socket.get())) {
            limit->limit = options.message_limit;
            limit->on_refused = [](gpointer data) {
                static_cast<Core*>(data)->refuse("MessageTooLarge", SOUP_WEBSOCKET_CLOSE_TOO_BIG);
            };
            limit->on_ping = [](gpointer data, gsize size) { static_cast<Core*>(data)->on_ping(size); };
            limit->data = this;
        }
        g_signal_connect(socket.get(), "message", G_CALLBACK(&Core::on_message), this);
        g_signal_connect(socket.get(), "error", G_CALLBACK(&Core::on_error), this);
        g_signal_connect(socket.get(), "closed", G_CALLBACK(&Core::on_closed), this);
        version = {};
        identity_sent = 0;
        chunks.reset();
        ping_window_start = Clock::now();
        pings_in_window = 0;
        unsent_bytes = 0;
        heard();
        arm_silence_timer();
        if (!first_done) {
            first_done = true;
            first_outcome.set_value({});
        }
        send(sync_protocol::connect_message({session_id, connection_count, last_close_reason, max_observed_ts,
            timeutil::system_clock().now_ms()}));
        if (auth) authenticate(false);
        if (socket && query) send(sync_protocol::add_query_message(query_id, query->udf_path, query->args));
    }

    void send(std::string_view frame)
    {
        if (!socket || soup_websocket_connection_get_state(socket.get()) != SOUP_WEBSOCKET_STATE_OPEN) return;
        const glib::GBytesPtr bytes(g_bytes_new_static(frame.data(), frame.size()));
        soup_websocket_connection_send_message(socket.get(), SOUP_WEBSOCKET_DATA_TEXT, bytes.get());
        count_unsent(frame.size() + frame_overhead);
    }

    void authenticate(bool force_refresh)
    {
        if (auth_stop.stop_requested()) return;
        auto token = auth(force_refresh, auth_stop.get_token());
        // The callback may take a while; the socket may have gone meanwhile, or the client closed.
        if (!socket || auth_stop.stop_requested()) return;
        if (!token) {
            deliver(RealtimeItem::of_error(token.error()));
            return replace_socket("AuthCallbackFailed");
        }
        const auto frame = sync_protocol::authenticate_message(*token, identity_sent++);
        send(frame.view());
    }

    static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data)
    {
        auto& core = *static_cast<Core*>(data);
        if (type != SOUP_WEBSOCKET_DATA_TEXT || core.refusal) return;
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        core.heard_this_turn = true;
        core.on_frame(std::string_view(bytes, size));
    }

    void on_frame(std::string_view text)
    {
        SyncMessage& message = reader.read(text);
        if (message.kind != SyncMessage::Kind::TransitionChunk) chunks.reset();
        switch (message.kind) {
        case SyncMessage::Kind::Transition:
            return on_transition(message);
        case SyncMessage::Kind::TransitionChunk:
            return on_chunk(message);
        case SyncMessage::Kind::AuthError:
            return on_auth_error(message);
        case SyncMessage::Kind::FatalError:
            deliver(RealtimeItem::of_error(std::move(message.error)));
            return replace_socket("FatalError");
        case SyncMessage::Kind::Invalid:
            if (std::string_view(message.invalid_reason) == value_too_large)
                return refuse(value_too_large, SOUP_WEBSOCKET_CLOSE_TOO_BIG);
            return replace_socket(message.invalid_reason);
        case SyncMessage::Kind::Other:
            // Ping only proves the socket alive; responses to mutations and actions are not ours.
            return;
        }
    }

    void on_chunk(const SyncMessage& message)
    {
        if (message.part == 0) chunks = Chunks {message.transition_id, {}, 0};
        if (!chunks || chunks->transition_id != message.transition_id || chunks->next_part != message.part)
            return replace_socket("InvalidTransitionChunk");
        if (message.total_parts > options.transition_parts_limit
            || message.chunk.size() > options.transition_limit - chunks->text.size())
            return refuse("TransitionTooLarge", SOUP_WEBSOCKET_CLOSE_TOO_BIG);
        chunks->text += message.chunk;
        ++chunks->next_part;
        if (chunks->next_part < message.total_parts) return;
        // The reader's message views the text it read: the whole text stays until it is handled.
        const std::string whole = std::move(chunks->text);
        chunks.reset();
        SyncMessage& transition = reader.read(whole);
        if (transition.kind != SyncMessage::Kind::Transition) return replace_socket("InvalidTransitionChunk");
        on_transition(transition);
    }

    // The query's results move out of the message instead of being copied.
    void on_transition(SyncMessage& message)
    {
        if (!message.start || !message.end || *message.start != version)
            return replace_socket("InvalidStartVersion");
        for (const RealtimeItem& item : message.results)
            if (item.encoded.size() > options.value_limit)
                return refuse(value_too_large, SOUP_WEBSOCKET_CLOSE_TOO_BIG);
        // A transition whose results do not all fit is not applied: the socket is being replaced.
        for (RealtimeItem& item : message.results)
            if (!deliver(std::move(item))) return;
        // The backend took the latest token: a refusal of a later one is answered at once again.
        if (message.end->identity > version.identity) refresh_backoff = {};
        version = *message.end;
        max_observed_ts = std::max(max_observed_ts.value_or(0), message.end->ts);
        // The socket works: the next failure starts the back-off from the beginning again.
        backoff = options.first_backoff;
    }

    void on_auth_error(const SyncMessage& message)
    {
        // An error about an attempt the client never made answers nothing it sent: the backend
        // breaks the protocol, and a token fetched for each such error would only feed it.
        if (!message.base_version || *message.base_version >= identity_sent)
            return replace_socket("AuthErrorForUnsentVersion");
        // An error about an older attempt than the latest one is stale.
        if (*message.base_version + 1 < identity_sent || !auth) return;
        refresh_token();
    }

    // One refresh at a time: errors that arrive while one waits ask for nothing more.
    void refresh_token()
    {
        if (refresh_timer) return;
        const auto delay = refresh_backoff;
        refresh_backoff
            = std::min(std::max(options.first_backoff, refresh_backoff * 2), options.longest_backoff);
        if (delay.count() == 0) return authenticate(true);
        refresh_timer = add_timer(delay, [](gpointer data) -> gboolean {
            auto& core = *static_cast<Core*>(data);
            core.refresh_timer.reset();
            if (core.socket && !core.refusal) core.authenticate(true);
            return G_SOURCE_REMOVE;
        });
    }

    // Called for every ping, inside libsoup's reading and before it queues the pong.
    void on_ping(gsize size)
    {
        const auto now = Clock::now();
        if (now - ping_window_start >= options.ping_window) {
            ping_window_start = now;
            pings_in_window = 0;
        }
        if (++pings_in_window > options.ping_limit)
            return refuse("TooManyPings", SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
        count_unsent(size + control_frame_overhead);
    }

    // libsoup tells nothing of what waits in its queue, but a socket that takes bytes empties it
    // soon: what the client hands libsoup while the socket takes none is what a peer that does
    // not read leaves waiting.
    void count_unsent(uint64_t bytes)
    {
        if (!socket || refusal) return;
        GOutputStream* output
            = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(socket.get()));
        if (g_pollable_output_stream_is_writable(G_POLLABLE_OUTPUT_STREAM(output))) unsent_bytes = 0;
        unsent_bytes += bytes;
        if (unsent_bytes > options.unsent_limit)
            refuse("PeerNotReading", SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
    }

    // libsoup refuses a frame past the message limit on its own and closes the socket at once.
    static void on_error(SoupWebsocketConnection*, GError* error, gpointer data)
    {
        auto& core = *static_cast<Core*>(data);
        if (g_error_matches(error, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_TOO_BIG) && !core.refusal)
            core.refusal = "MessageTooLarge";
    }

    static void on_closed(SoupWebsocketConnection*, gpointer data)
    {
        auto& core = *static_cast<Core*>(data);
        if (core.closing) return core.finish_close();
        core.replace_socket(core.refusal ? core.refusal : "SocketClosed");
    }

    // Called from inside libsoup's reading or a source's preparation, where the socket must stay:
    // the close frame ends libsoup's reading of it, and the next turn of the loop replaces it.
    void refuse(const char* reason, SoupWebsocketCloseCode code)
    {
        if (!socket || refusal) return;
        refusal = reason;
        if (soup_websocket_connection_get_state(socket.get()) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(socket.get(), code, nullptr);
        post([generation = connection_count](Core& core) {
            if (core.socket && core.refusal && core.connection_count == generation)
                core.replace_socket(core.refusal);
        });
    }

    // Each result is counted against the room the consumer's queue has left as it arrives, not
    // when the turn ends: libsoup reads on while bytes keep arriving, so a turn's results have no
    // bound of their own. The first that does not fit ends the socket; those before it are kept.
    // False when it did not fit.
    bool deliver(RealtimeItem item)
    {
        if (!query) return true;
        const uint64_t weight = RealtimeItems::cost(item);
        const uint64_t room = query->items->room();
        if (weight > room - std::min(room, pending_bytes)) {
            refuse("ConsumerBehind", SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
            return false;
        }
        pending_bytes += weight;
        pending.push_back(std::move(item));
        return true;
    }

    // The consumer only ever makes room, so what `deliver` let wait always fits here.
    void flush()
    {
        if (heard_this_turn) heard();
        if (query && !pending.empty() && !query->items->push_all(pending))
            refuse("ConsumerBehind", SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
        pending.clear();
        pending_bytes = 0;
    }

    // Hands over what the last turn delivered, and notes when the socket was last heard, as the
    // loop begins its next turn and before it waits: a source that is never ready and flushes
    // while the loop asks whether it is. A source that became ready instead (an idle one, say)
    // would cost every turn that reads a frame a second turn, with a poll and a dispatch of its
    // own. At a high priority, so that no ready source of a higher one keeps the loop from asking.
    void attach_flush_source()
    {
        struct FlushSource {
            GSource source;
            Core* core;
        };
        static GSourceFuncs funcs = {
            .prepare = [](GSource* source, gint* timeout) -> gboolean {
                *timeout = -1;
                reinterpret_cast<FlushSource*>(source)->core->flush();
                return FALSE;
            },
            .check = nullptr,
            .dispatch = [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
            .finalize = nullptr,
            .closure_callback = nullptr,
            .closure_marshal = nullptr,
        };
        flush_source.reset(g_source_new(&funcs, sizeof(FlushSource)));
        reinterpret_cast<FlushSource*>(flush_source.get())->core = this;
        g_source_set_priority(flush_source.get(), G_PRIORITY_HIGH);
        g_source_attach(flush_source.get(), context.get());
    }

    // ---- connection lifecycle -----------------------------------------------------------

    void heard()
    {
        last_heard = Clock::now();
        heard_this_turn = false;
    }

    void arm_silence_timer()
    {
        remove_timer(silence_timer);
        const auto period
            = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(20), options.silence_limit / 4);
        silence_timer = add_timer(period, [](gpointer data) -> gboolean {
            auto& core = *static_cast<Core*>(data);
            if (core.heard_this_turn || Clock::now() - core.last_heard < core.options.silence_limit)
                return G_SOURCE_CONTINUE;
            core.replace_socket("InactiveServer");
            return G_SOURCE_REMOVE;
        });
    }

    GSourcePtr add_timer(std::chrono::milliseconds delay, GSourceFunc fn)
    {
        GSourcePtr source(g_timeout_source_new(as_ms(delay)));
        g_source_set_callback(source.get(), fn, this, nullptr);
        g_source_attach(source.get(), context.get());
        return source;
    }

    static void remove_timer(GSourcePtr& timer)
    {
        if (!timer) return;
        g_source_destroy(timer.get());
        timer.reset();
    }

    void drop_socket()
    {
        remove_timer(refresh_timer);
        if (!socket) return;
        g_signal_handlers_disconnect_by_data(socket.get(), this);
        if (soup_websocket_connection_get_state(socket.get()) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(socket.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        socket.reset();
    }

    void replace_socket(const char* reason)
    {
        drop_socket();
        remove_timer(silence_timer);
        schedule_reconnect(reason);
    }

    void schedule_reconnect(const char* reason)
    {
        if (closing || retry_timer) return;
        last_close_reason = reason;
        const auto delay = backoff;
        backoff = std::min(backoff * 2, options.longest_backoff);
        retry_timer = add_timer(delay, [](gpointer data) -> gboolean {
            auto& core = *static_cast<Core*>(data);
            core.retry_timer.reset();
            ++core.connection_count;
            core.open_socket();
            return G_SOURCE_REMOVE;
        });
    }

    void begin_close()
    {
        if (closing) return;
        closing = true;
        if (connecting) g_cancellable_cancel(connecting.get());
        remove_timer(connect_timer);
        remove_timer(retry_timer);
        remove_timer(silence_timer);
        remove_timer(refresh_timer);
        if (!socket || soup_websocket_connection_get_state(socket.get()) != SOUP_WEBSOCKET_STATE_OPEN)
            return finish_close();
        soup_websocket_connection_close(socket.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        // A peer that never answers the close frame does not hold us longer than this.
        close_guard = add_timer(std::chrono::seconds(1), [](gpointer data) -> gboolean {
            auto& core = *static_cast<Core*>(data);
            core.close_guard.reset();
            core.finish_close();
            return G_SOURCE_REMOVE;
        });
    }

    void finish_close()
    {
        flush();
        if (query) query->items->end();
        g_main_loop_quit(loop.get());
    }
};

SoupRealtimeClient::SoupRealtimeClient(std::unique_ptr<Core> core)
    : m_core(std::move(core))
{
}

Result<std::unique_ptr<SoupRealtimeClient>> SoupRealtimeClient::connect(
    const std::string& deployment_url, Options options)
{
    auto core = std::make_unique<Core>();
    core->options = options;
    core->reader.limit_values(options.value_limit);
    core->url = TRY(sync_protocol::sync_url(deployment_url));
    auto outcome = core->first_outcome.get_future();
    core->thread = std::thread([raw = core.get()] { raw->run(); });
    auto client = std::unique_ptr<SoupRealtimeClient>(new SoupRealtimeClient(std::move(core)));
    if (outcome.wait_for(options.connect_limit) != std::future_status::ready) {
        client->close();
        return fail("the realtime connection did not open in time");
    }
    auto opened = outcome.get();
    if (!opened) {
        client->close();
        return fail(opened.error());
    }
    return client;
}

SoupRealtimeClient::~SoupRealtimeClient()
{
    close();
}

void SoupRealtimeClient::set_auth(RealtimeAuth auth)
{
    m_core->post([auth = std::move(auth)](Core& core) mutable {
        core.auth = std::move(auth);
        if (core.socket) core.authenticate(false);
    });
}

Result<std::unique_ptr<RealtimeQuery>> SoupRealtimeClient::subscribe(
    std::string_view udf_path, json::Object args)
{
    if (!m_core->thread.joinable()) return fail("the realtime connection is closed");
    auto items = std::make_shared<RealtimeItems>(m_core->options.waiting_limit);
    m_core->post([query = Core::Query {std::string(udf_path), json::Value(std::move(args)), items}](
                     Core& core) mutable {
        if (core.closing) return query.items->end();
        core.flush();
        core.query = std::move(query);
        core.send(sync_protocol::add_query_message(query_id, core.query->udf_path, core.query->args));
    });
    return std::make_unique<RealtimeQuery>(std::move(items));
}

void SoupRealtimeClient::close()
{
    if (!m_core || !m_core->thread.joinable()) return;
    m_core->auth_stop.request_stop();
    m_core->post([](Core& core) { core.begin_close(); });
    m_core->thread.join();
}

} // namespace cloud
