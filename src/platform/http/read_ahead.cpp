#include "platform/http/read_ahead.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

namespace {

// Pieces received and not yet handled: while the reader is behind they fill up to their room, so
// about 1 MiB, more than enough to ride out a reader's pause without letting a fast server fill
// memory.
constexpr size_t queued_pieces = 16;
// Room of a buffer: what one read of the client gives is at most its receive buffer.
constexpr size_t piece_room = 64 * 1024;
// Buffers kept for the next pieces and transfers, shared by every transfer of the process.
constexpr size_t kept_buffers = 2 * queued_pieces + 4;
// Bytes read on the reader's thread before the rest of a body goes to a pool thread: more than most
// replies hold, and a small part of the large ones, whose overlap then starts a little later.
constexpr size_t read_directly_first = 256 * 1024;
// How long a pool thread that is up for a body looks for it before it sleeps. The reader hands it
// over after the piece it is handling, tens of microseconds on a fast stream; a slow stream's
// reader may take far longer, and waking the thread again then costs nothing that shows.
constexpr auto look_for_body = std::chrono::milliseconds(1);

class BufferPool {
public:
    std::string take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                std::string buffer = std::move(m_free.back());
                m_free.pop_back();
                return buffer;
            }
        }
        std::string buffer;
        buffer.reserve(piece_room);
        return buffer;
    }

    void give_back(std::string buffer)
    {
        // A piece larger than usual grew its buffer; such room is not worth keeping.
        if (buffer.capacity() < piece_room || buffer.capacity() > 2 * piece_room) return;
        buffer.clear();
        std::lock_guard lock(m_mutex);
        if (m_free.size() < kept_buffers) m_free.push_back(std::move(buffer));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_free;
};

BufferPool& buffers()
{
    static BufferPool pool;
    return pool;
}

} // namespace

bool ReadAhead::Handoff::wait_for_room(std::unique_lock<std::mutex>& lock, const std::stop_token& stop)
{
    m_receiver_sleeps = true;
    const bool room = m_room.wait(lock, stop, [&] { return m_pieces.size() < queued_pieces; });
    m_receiver_sleeps = false;
    return room;
}

void ReadAhead::Handoff::add(std::unique_lock<std::mutex>& lock, Piece piece)
{
    m_pieces.push_back(std::move(piece));
    const bool wake = m_reader_sleeps;
    lock.unlock();
    if (wake) m_ready.notify_one();
}

bool ReadAhead::Handoff::push_bytes(std::string_view bytes, const std::stop_token& stop)
{
    std::unique_lock lock(m_mutex);
    // The reader cannot be waiting while a piece is queued, so joining one needs no wake.
    if (!m_pieces.empty() && !m_pieces.back().end
        && m_pieces.back().bytes.size() + bytes.size() <= piece_room) {
        m_pieces.back().bytes.append(bytes);
        return true;
    }
    if (!wait_for_room(lock, stop)) return false;
    std::string buffer = buffers().take();
    buffer.assign(bytes);
    add(lock, Piece {std::move(buffer)});
    return true;
}

bool ReadAhead::Handoff::push_end(Piece end, const std::stop_token& stop)
{
    std::unique_lock lock(m_mutex);
    if (!wait_for_room(lock, stop)) return false;
    add(lock, std::move(end));
    return true;
}

std::optional<ReadAhead::Piece> ReadAhead::Handoff::try_pop()
{
    std::unique_lock lock(m_mutex);
    if (m_pieces.empty()) return std::nullopt;
    Piece piece = std::move(m_pieces.front());
    m_pieces.pop_front();
    const bool wake = m_receiver_sleeps;
    lock.unlock();
    if (wake) m_room.notify_one();
    return piece;
}

std::optional<ReadAhead::Piece> ReadAhead::Handoff::pop(const std::stop_token& stop)
{
    {
        std::unique_lock lock(m_mutex);
        m_reader_sleeps = true;
        const bool ready = m_ready.wait(lock, stop, [&] { return !m_pieces.empty(); });
        m_reader_sleeps = false;
        if (!ready) return std::nullopt;
    }
    // Only this thread takes pieces, so the one found is still there.
    return try_pop();
}

ReadAhead::ReadAhead(std::stop_token stop)
    : m_follow(std::move(stop), Follow {&m_source})
{
}

ReadAhead::~ReadAhead()
{
    m_source.request_stop();
    call_off_receiver();
    if (m_received.valid()) m_received.wait();
    while (auto piece = m_queue.try_pop())
        buffers().give_back(std::move(piece->bytes));
}

void ReadAhead::start(PendingResponse response)
{
    m_direct.emplace(std::move(response));
}

void ReadAhead::start_receiver()
{
    const std::thread::id caller = std::this_thread::get_id();
    m_received = tasks::blocking().spawn([this, caller] { take_over(caller); });
}

void ReadAhead::take_over(std::thread::id caller)
{
    // A pool that could start no thread runs this on the caller's own, where it would wait for
    // a reader that never comes once the queue is full: the reader keeps the body instead.
    if (std::this_thread::get_id() == caller) {
        m_stays_direct = true;
        return;
    }
    m_receiver_waits.store(true, std::memory_order_release);
    std::optional<PendingResponse> body;
    {
        std::unique_lock lock(m_pass_mutex);
        const auto until = std::chrono::steady_clock::now() + look_for_body;
        // Yielding, not sleeping: a thread that sleeps leaves its processor to sleep too, and waking
        // both again is what this thread was started early to avoid. Yielding also lets a reader
        // that shares this processor go on with the piece it is handling.
        while (!m_passing && !m_called_off && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        m_passed.wait(lock, m_source.get_token(), [&] { return m_passing || m_called_off; });
        body = std::move(m_passing);
        m_passing.reset();
    }
    if (body) receive(std::move(*body));
}

void ReadAhead::hand_over()
{
    {
        std::lock_guard lock(m_pass_mutex);
        m_passing = std::move(m_direct);
    }
    m_direct.reset();
    m_passed.notify_one();
}

void ReadAhead::call_off_receiver()
{
    {
        std::lock_guard lock(m_pass_mutex);
        m_called_off = true;
    }
    m_passed.notify_one();
}

void ReadAhead::receive(PendingResponse response)
{
    Piece end {.end = true};
    {
        PendingResponse body = std::move(response);
        auto read = body.read_into([this](std::string_view chunk) -> Result<void> {
            if (!m_queue.push_bytes(chunk, m_source.get_token())) return fail(std::string(canceled_error));
            return {};
        });
        if (!read) end.error = std::move(read).error();
        // The response goes here, before the end is announced: a finished transfer's connection
        // is then back with its client for the reader's next request.
    }
    (void)m_queue.push_end(std::move(end), m_source.get_token());
}

Result<bool> ReadAhead::read_some(const std::function<Result<void>(std::string_view chunk)>& sink)
{
    if (m_direct) {
        auto more = m_direct->read_some([&](std::string_view chunk) -> Result<void> {
            m_read_directly += chunk.size();
            return sink(chunk);
        });
        if (!more || !*more) {
            call_off_receiver();
        } else if (!m_stays_direct) {
            if (!m_received.valid()) {
                if (m_read_directly >= read_directly_first) start_receiver();
            } else if (m_receiver_waits.load(std::memory_order_acquire)) {
                // At once: the pool thread receives while the reader handles what it was just given.
                hand_over();
            }
        }
        return more;
    }
    if (m_ended) return false;
    if (m_source.stop_requested()) return fail(std::string(canceled_error));
    auto piece = m_queue.pop(m_source.get_token());
    if (!piece) return fail(std::string(canceled_error));
    if (piece->end) {
        m_ended = true;
        m_received.wait();
        if (piece->error) return fail(std::move(*piece->error));
        return false;
    }
    auto fed = sink(piece->bytes);
    buffers().give_back(std::move(piece->bytes));
    if (!fed) {
        m_source.request_stop();
        return fail(std::move(fed).error());
    }
    return true;
}

} // namespace http
