#pragma once

// Reads the backend's server messages for the realtime client without building a value tree.
// Every head update is one Transition frame of which the client needs a few members; reading it
// into a tree and freeing the tree again cost more than receiving it. The reader keeps its flat
// document and its message from frame to frame, so a frame allocates little beyond the query
// results it hands out.
//
// Not thread-safe: the client's thread owns its reader.

#include "cloud/realtime/realtime_client.h"
#include "cloud/realtime/sync_protocol.h"
#include "platform/json/flat_document.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// The close reason of a frame that holds more than the client's value limit allows.
inline constexpr const char* value_too_large = "ValueTooLarge";

// What one server message asks of the client.
struct SyncMessage {
    enum class Kind {
        Transition, // `start`, `end` (absent when not valid versions) and the query's `results`
        TransitionChunk, // `chunk`, `part`, `total_parts` and `transition_id`
        AuthError, // `base_version` when the message names one
        FatalError, // `error`
        Other, // Ping, replies to mutations and actions: proof that the socket lives, no more
        Invalid, // `invalid_reason` is the close reason the client reports
    };
    Kind kind = Kind::Other;
    std::optional<sync_protocol::StateVersion> start;
    std::optional<sync_protocol::StateVersion> end;
    // In the order of the modifications: a value (its encoded text, which the query's queue
    // decodes to plain JSON as the consumer takes it, see `RealtimeItem::encoded`; one that does
    // not decode is the object {"$invalid":true}, which no reader of values accepts), an error,
    // or an application error with its data's encoded text, decoded the same way (data that does
    // not decode is null).
    std::vector<RealtimeItem> results;
    std::string_view chunk; // valid until the next read
    uint64_t part = 0;
    uint64_t total_parts = 0;
    std::string transition_id;
    std::optional<uint64_t> base_version;
    std::string error;
    const char* invalid_reason = "";
};

class SyncMessageReader {
public:
    // Results are kept for the query with this id only. Transitions of the usual form are read
    // in place unless `usual_transitions` is false (tests compare both ways of reading).
    explicit SyncMessageReader(uint64_t query_id, bool usual_transitions = true)
        : m_query_id(query_id)
        , m_usual_transitions(usual_transitions)
    {
    }

    // Bounds the values a frame read by the general reader keeps to those one value of `bytes`
    // of text holds, with the frame's own members: a value is kept as its text, but the reader's
    // table holds an entry for every value inside it, so that a frame of megabytes of tiny values
    // would cost many times its size. A frame past the bound is Invalid ("ValueTooLarge").
    void limit_values(uint64_t bytes);

    // The message `text` holds; `text` must outlive the message's `chunk`. The message is this
    // reader's and is overwritten by the next read; the caller may move its results out.
    SyncMessage& read(std::string_view text);

private:
    bool read_usual_transition(std::string_view text);
    void read_transition(json::FlatValue frame);
    void read_chunk(json::FlatValue frame);
    void read_result(json::FlatValue modification);
    SyncMessage& invalid(const char* reason);

    uint64_t m_query_id;
    bool m_usual_transitions;
    json::FlatDocument m_document;
    SyncMessage m_message;
};

} // namespace cloud
