#pragma once

// The realtime backend client: the backend's WebSocket sync protocol on libsoup, for one query
// subscription at a time. Its connection work runs on a GLib main context owned by a thread of
// its own; the public methods hand their work to that thread and never touch the socket.
//
// On its thread it connects (Connect with a fresh session id), authenticates with the token the
// callback answers, adds the query, checks every Transition against the socket's current version
// (reassembling chunked ones) and hands each result of the query to the consumer. A socket that
// closes, stays silent past the silence limit or breaks the protocol is replaced after a back-off
// that doubles from the first to the longest pause; the new socket announces the next connection
// count, authenticates again (asking the callback for a token) and adds the query from version 0.
// An AuthError about the latest attempt asks the callback for a fresh token and authenticates
// again on the same socket, one refresh at a time, each after a pause that doubles while the
// backend keeps refusing them; one about an attempt never made breaks the protocol. Closing ends
// a token fetch under way.
// A socket whose message, chunked transition or value passes its limit (closed with 1009, a
// message too large), or whose results find no room in the consumer's queue (1001), is replaced
// too: the new socket's first Transition brings the query's current value again. So is a socket
// that pings past the ping limit, or that leaves the client's answers unread past the unsent limit
// (closed with 1008, a policy violation, which such a peer may never read). A handshake that
// does not open within the connect limit, or that is refused with a long body, counts as a socket
// that closed.
// The token appears only in the Authenticate frame, never in an error text.

#include "cloud/realtime/realtime_client.h"

#include <chrono>
#include <memory>
#include <string>

namespace cloud {

class SoupRealtimeClient final : public RealtimeClient {
public:
    struct Options {
        // Limit of each connection's handshake, the first (which `connect` waits for) and every
        // reconnect; one that does not open in time is replaced as a closed socket is.
        std::chrono::milliseconds connect_limit = std::chrono::seconds(30);
        // The backend pings an idle socket about every 15 s; a socket silent this long is replaced.
        std::chrono::milliseconds silence_limit = std::chrono::seconds(60);
        std::chrono::milliseconds first_backoff = std::chrono::seconds(1);
        std::chrono::milliseconds longest_backoff = std::chrono::seconds(16);
        // What the client holds for the backend, each past its limit a reason to replace the
        // socket: one message, whatever the frames it comes in; the parts of one chunked
        // transition, their bytes together and their count; one value's encoded text (a query's
        // result or an error's data), which the consumer reads into a tree, and the values a
        // frame holds, no more than one such text can; the bytes of the results that wait for
        // the consumer.
        uint64_t message_limit = 4ull << 20;
        uint64_t transition_limit = 8ull << 20;
        uint64_t transition_parts_limit = 512;
        uint64_t value_limit = 1ull << 20;
        uint64_t waiting_limit = 8ull << 20;
        // The backend pings an idle socket about every 15 s, and libsoup answers every ping with a
        // pong that waits in memory until the peer reads it: more pings than this within the
        // window, or more bytes handed to a socket that takes none, are reasons to replace it.
        uint64_t ping_limit = 64;
        std::chrono::milliseconds ping_window = std::chrono::seconds(16);
        uint64_t unsent_limit = 256 * 1024;
    };

    // Starts the client's thread and opens the first socket to `deployment_url` (http or https);
    // fails with the handshake's error when that socket does not open.
    static Result<std::unique_ptr<SoupRealtimeClient>> connect(
        const std::string& deployment_url, Options options);
    static Result<std::unique_ptr<SoupRealtimeClient>> connect(const std::string& deployment_url)
    {
        return connect(deployment_url, Options {});
    }

    // Closes the connection and ends the thread.
    ~SoupRealtimeClient() override;

    void set_auth(RealtimeAuth auth) override;
    Result<std::unique_ptr<RealtimeQuery>> subscribe(std::string_view udf_path, json::Object args) override;
    // Sends a close frame, waits up to a second for the peer's answer, then ends the thread.
    void close() override;

    struct Core;

private:
    explicit SoupRealtimeClient(std::unique_ptr<Core> core);
    std::unique_ptr<Core> m_core;
};

} // namespace cloud
