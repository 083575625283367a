#pragma once

// A response body received on a blocking-pool thread while its reader works through the bytes that
// came before, so that receiving and handling them overlap instead of taking turns. The first bytes
// are read on the reader's own thread: most bodies (a model's answer, an error) end within them,
// and for those a thread that wakes, receives and wakes the reader again costs more than reading.
// Only a body that goes on past them is handed to the pool thread, and only once that thread runs:
// a woken thread can take a millisecond to get a processor (on a virtual machine whose processor
// slept), and the reader goes on reading meanwhile instead of waiting for it. The bytes go
// across through a bounded queue of pieces (a reader that falls behind holds the transfer back
// rather than letting memory grow), in buffers that are reused across pieces and transfers: fresh
// memory costs more page faults than the bytes cost to handle.

#include "platform/http/client.h"
#include "platform/tasks.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace http {

class ReadAhead {
public:
    // Follows `stop`: the request must be opened with `stop_token()` so that both a stop of the
    // caller's and dropping this end the transfer within the client's 100 ms.
    explicit ReadAhead(std::stop_token stop);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Ends the transfer if it still runs and waits for the receiving thread.
    ~ReadAhead();

    std::stop_token stop_token() const { return m_source.get_token(); }

    // Takes the body of `response` (opened with `stop_token()`). Its first bytes are read by
    // read_some itself; the rest is received on a pool thread, where the request's progress
    // callback and time limit then run too. A pool thread, not a new one: starting a thread and
    // faulting in its stack cost a short reply more than its parsing.
    void start(PendingResponse response);

    // As `PendingResponse::read_some`, from the pieces received so far: hands the next piece to
    // `sink`, waiting for one; false once the body has ended. A sink error ends the transfer and
    // is returned; a transfer error comes after every piece received before it; a stop gives
    // `canceled_error`. Call from one thread at a time.
    Result<bool> read_some(const std::function<Result<void>(std::string_view chunk)>& sink);

private:
    struct Piece {
        std::string bytes {};
        bool end = false;
        std::optional<std::string> error {}; // the end's: how the transfer failed
    };
    struct Follow {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };

    // The pieces between the two threads. The client hands over what one read of the socket gave
    // (about 13 KiB on loopback, far less than its buffer); bytes that come while the reader is
    // busy join the last piece it has not taken, so a reader that falls behind catches up in a few
    // large pieces instead of hundreds of small ones. Either side wakes the other only when that
    // one sleeps: a wake is a system call for the receiver.
    class Handoff {
    public:
        // False when `stop` came while waiting for room.
        bool push_bytes(std::string_view bytes, const std::stop_token& stop);
        bool push_end(Piece end, const std::stop_token& stop);
        // Nothing when `stop` came while waiting for a piece.
        std::optional<Piece> pop(const std::stop_token& stop);
        std::optional<Piece> try_pop();

    private:
        bool wait_for_room(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
        void add(std::unique_lock<std::mutex>& lock, Piece piece);

        std::mutex m_mutex;
        std::condition_variable_any m_ready;
        std::condition_variable_any m_room;
        std::deque<Piece> m_pieces;
        bool m_reader_sleeps = false;
        bool m_receiver_sleeps = false;
    };

    // The pool thread's part: waits for the body, then receives it.
    void take_over(std::thread::id caller);
    void receive(PendingResponse response);
    // Wakes a pool thread for the rest of the body; the reader keeps the body until it runs.
    void start_receiver();
    // Gives the body to the pool thread, which waits for it.
    void hand_over();
    // Tells a pool thread that waits for the body that none will come.
    void call_off_receiver();

    std::stop_source m_source;
    std::stop_callback<Follow> m_follow;
    Handoff m_queue;
    bool m_ended = false;
    // The body while it is read here directly: its first bytes, or all of it when no pool thread
    // could be had to receive it (`m_stays_direct`).
    std::optional<PendingResponse> m_direct;
    size_t m_read_directly = 0;
    bool m_stays_direct = false;
    // The body on its way from the reader to the pool thread.
    std::atomic<bool> m_receiver_waits = false;
    std::mutex m_pass_mutex;
    std::condition_variable_any m_passed;
    std::optional<PendingResponse> m_passing;
    bool m_called_off = false;
    std::future<void> m_received; // waited for before the queue and the source go
};

} // namespace http
