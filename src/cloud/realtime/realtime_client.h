#pragma once

// What the workspace-head subscription needs of a realtime backend client: connect to a
// deployment, hand it an authentication callback, subscribe to a named query with an argument
// object, take the query's results one at a time within a time limit, close. The real client
// (soup_realtime_client.h) speaks the backend's WebSocket sync protocol; tests script their own.
//
// Thread-safety: every method may be called from any thread; a query's items are taken by one
// consumer at a time.

#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/secret_string.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// One result of a query subscription, or why there was none.
struct RealtimeItem {
    enum class Kind {
        Value, // `value` holds the query's new result as plain JSON (null included)
        Error, // `message` holds the query's error message
        ApplicationError, // `message` and the error's data in `value`
        End, // the client has gone away; nothing more will come
        TimedOut, // nothing arrived within the limit
    };
    Kind kind = Kind::TimedOut;
    json::Value value {};
    std::string message {};
    // A Value, or an ApplicationError's data, read off the wire and not decoded yet: the backend's
    // encoding of `value` as JSON text. The connection's thread only copies it, within the same
    // limit for both; `RealtimeItems::next` decodes it on the consumer's side, so a consumer never
    // sees it set.
    std::string encoded {};

    static RealtimeItem of_value(json::Value value) { return {Kind::Value, std::move(value), {}, {}}; }
    static RealtimeItem of_error(std::string message) { return {Kind::Error, {}, std::move(message), {}}; }
    static RealtimeItem end() { return {Kind::End, {}, {}, {}}; }
    // `text` must be valid JSON (a value cut from a frame already read).
    static RealtimeItem of_encoded(std::string_view text) { return {Kind::Value, {}, {}, std::string(text)}; }

    static RealtimeItem of_encoded_error(std::string message, std::string_view data)
    {
        return {Kind::ApplicationError, {}, std::move(message), std::string(data)};
    }

    // Turns `encoded` into the plain JSON `value`; a value that does not decode becomes the
    // object {"$invalid":true}, which no reader of values accepts, and error data that does not
    // decode becomes null. Nothing to do when not encoded.
    void decode();
};

// Answers a token, or an error text, for the client; `force_refresh` asks for one fetched anew.
// A fetch under way ends once `stop` is triggered: the client closes.
using RealtimeAuth = std::function<Result<crypto::SecretString>(bool force_refresh, std::stop_token stop)>;

// The queue between a client's connection work and the query's consumer. Pushing never waits, so
// the connection never stalls on a slow consumer; what it refuses instead is an item that would
// take the bytes waiting past the queue's limit (`cost`), and the client then sheds what it was
// sent (every value replaces the one before, so a new socket brings the current one again). After
// `end()` the items still queued are taken first, then every wait answers End.
//
// A burst of results costs the consumer one wake-up, not one per result: a push wakes the
// consumer only when it is waiting, and the consumer takes everything queued at once and hands
// it out from its own side, so the two threads meet once per burst.
class RealtimeItems {
public:
    explicit RealtimeItems(uint64_t limit = UINT64_MAX)
        : m_limit(limit)
    {
    }

    // What an item weighs while it waits: itself and the texts it holds (a value and an error's
    // data wait as their encoding; the trees of those that do not are a null).
    static uint64_t cost(const RealtimeItem& item)
    {
        return sizeof(RealtimeItem) + item.encoded.size() + item.message.size();
    }

    // False when the item does not fit; it is then dropped.
    bool push(RealtimeItem item)
    {
        std::vector<RealtimeItem> items;
        items.push_back(std::move(item));
        return push_all(items);
    }
    // `items` in order, with one lock and at most one wake-up, up to the first that does not fit:
    // false when there is one, and it and those after it are dropped. Leaves `items` empty.
    bool push_all(std::vector<RealtimeItem>& items)
    {
        bool waiting = false;
        bool fitted = true;
        {
            std::lock_guard lock(m_mutex);
            for (RealtimeItem& item : items) {
                if (m_ended) break;
                const uint64_t weight = cost(item);
                if (weight > m_limit - std::min(m_limit, m_bytes.load(std::memory_order_relaxed))) {
                    fitted = false;
                    break;
                }
                m_bytes.fetch_add(weight, std::memory_order_relaxed);
                m_items.push_back(std::move(item));
            }
            waiting = m_waiting;
        }
        items.clear();
        if (waiting) m_changed.notify_one();
        return fitted;
    }
    // The bytes waiting for the consumer, as `cost` counts them.
    uint64_t waiting_bytes() const { return m_bytes.load(std::memory_order_relaxed); }
    // What more may wait, as `cost` counts it; it only grows until the producer pushes again.
    uint64_t room() const { return m_limit - std::min(m_limit, waiting_bytes()); }
    void end()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    }
    RealtimeItem next(std::chrono::milliseconds limit)
    {
        std::lock_guard taking(m_taking);
        if (m_taken.empty()) {
            std::unique_lock lock(m_mutex);
            if (m_items.empty() && !m_ended) {
                m_waiting = true;
                const bool arrived
                    = m_changed.wait_for(lock, limit, [&] { return !m_items.empty() || m_ended; });
                m_waiting = false;
                if (!arrived) return {};
            }
            if (m_items.empty()) return RealtimeItem::end();
            m_taken.swap(m_items);
        }
        RealtimeItem item = std::move(m_taken.front());
        m_taken.pop_front();
        m_bytes.fetch_sub(cost(item), std::memory_order_relaxed);
        if (!item.encoded.empty()) item.decode();
        return item;
    }

private:
    // The consumer's side: the batch taken last, handed out one item at a time.
    std::mutex m_taking;
    std::deque<RealtimeItem> m_taken;
    // The producer's side.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<RealtimeItem> m_items;
    bool m_waiting = false; // the consumer waits for m_changed
    bool m_ended = false;
    const uint64_t m_limit;
    // Added by the producer, under m_mutex; taken off by the consumer as it hands an item out,
    // without it, so that a burst still costs the two threads one meeting.
    std::atomic<uint64_t> m_bytes {0};
};

// A query subscription: its results in arrival order.
class RealtimeQuery {
public:
    explicit RealtimeQuery(std::shared_ptr<RealtimeItems> items)
        : m_items(std::move(items))
    {
    }
    // The next item, or TimedOut when none came within `limit`; End once the client is gone.
    RealtimeItem next(std::chrono::milliseconds limit) { return m_items->next(limit); }

private:
    std::shared_ptr<RealtimeItems> m_items;
};

class RealtimeClient {
public:
    virtual ~RealtimeClient() = default;
    // The client calls `auth` whenever it needs a token, from its own thread.
    virtual void set_auth(RealtimeAuth auth) = 0;
    // Subscribes to `udf_path` ("module:function") with `args` (plain JSON).
    virtual Result<std::unique_ptr<RealtimeQuery>> subscribe(std::string_view udf_path, json::Object args)
        = 0;
    // Closes the connection; the query's consumer then sees End. Idempotent.
    virtual void close() = 0;
};

// Creates a client for a deployment URL and opens its connection, or fails with the text to show.
using RealtimeConnector
    = std::function<Result<std::unique_ptr<RealtimeClient>>(const std::string& deployment_url)>;

} // namespace cloud
