#pragma once

// The task runtime: thread pools for asynchronous commands, detached tasks and blocking work, plus
// the small synchronisation tools the core shares between them (abort handles, stop-aware waits,
// a FIFO-fair closable semaphore, a bounded queue with sender/receiver ends, a broadcast cell,
// concurrent polling of a set of operations, timers).
//
// Every blocking call takes a std::stop_token and returns promptly once a stop is requested;
// failures to wait are a WaitError, never an exception.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace tasks {

using Clock = std::chrono::steady_clock;

// Why a wait ended without its value.
enum class WaitError {
    Closed, // the other side is gone or the object was closed; nothing more will come
    Stopped, // the caller's stop token was triggered
    TimedOut, // the deadline passed
};

// ---------------------------------------------------------------------------------------------
// Pools

// How a pool's threads compete with the thread that hands them a task.
enum class Wakeup {
    // A woken thread may take the processor of the thread that woke it at once.
    Preempts,
    // A woken thread never preempts (Linux's batch scheduling): it runs on an idle processor, or
    // once the waker sleeps or its time slice ends. For work nobody waits for soon, so that handing
    // it over does not delay what the waker does next.
    Waits,
};

// A pool of worker threads. `min_threads` start at once and stay; while every thread is busy a
// new task starts another one, up to `max_threads`; a thread beyond the minimum leaves after
// `idle` without work. A pool that cannot start any thread runs each task on the caller's thread,
// so a task is never lost. Tasks must not throw; an escaping exception is swallowed so that it
// cannot take the process (and the user's unsaved work) down with it.
class Pool {
public:
    Pool(size_t min_threads, size_t max_threads,
        std::chrono::milliseconds idle = std::chrono::milliseconds(10'000), Wakeup wakeup = Wakeup::Preempts);
    // Runs every task already queued, then waits for the threads to end.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs `task` on a pool thread; nothing waits for it.
    void detach(std::move_only_function<void()> task);
    // Queues `task` without waking a thread for it: it runs when a thread next looks at the queue,
    // after the tasks it was woken for (or at the end of an idle thread's wait); a pool that ends
    // without a thread drops it. For work that only prepares something ahead: waking a thread
    // costs the waker more than such a task gains when the waker is on a user's path.
    void detach_unhurried(std::move_only_function<void()> task);

    // Runs `fn` on a pool thread; the future carries its result.
    template<class F>
    auto spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>>
    {
        std::packaged_task<std::invoke_result_t<std::decay_t<F>>()> task(std::forward<F>(fn));
        auto future = task.get_future();
        detach([task = std::move(task)]() mutable { task(); });
        return future;
    }

    // Tests watch the pool grow and shrink through it.
    size_t thread_count() const;

private:
    void worker_loop();
    void start_thread_locked();

    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_gone;
    std::deque<std::move_only_function<void()>> m_queue;
    std::deque<std::move_only_function<void()>> m_unhurried; // taken after m_queue, woken for by nobody
    const size_t m_min_threads;
    const size_t m_max_threads;
    const std::chrono::milliseconds m_idle;
    const Wakeup m_wakeup;
    size_t m_threads = 0;
    size_t m_idle_threads = 0;
    bool m_closing = false;
};

// The process-wide pools. They live until the process ends and are never joined: running
// commands and transfers simply end with the process.
// The runtime pool has a fixed number of threads (at least 4) for asynchronous commands and
// detached tasks; the blocking pool grows up to 512 threads for file work and long waits, so a
// command that waits on blocking work never starves the runtime pool. The background pool's few
// threads (Wakeup::Waits) take upkeep that follows a reply, such as flushing a written file to the
// disk, without delaying the thread that replies; its tasks must not wait for one another.
Pool& runtime();
Pool& blocking();
Pool& background();

template<class F>
auto spawn(F&& fn)
{
    return runtime().spawn(std::forward<F>(fn));
}

template<class F>
auto spawn_blocking(F&& fn)
{
    return blocking().spawn(std::forward<F>(fn));
}

inline void spawn_detached(std::move_only_function<void()> task)
{
    runtime().detach(std::move(task));
}

// ---------------------------------------------------------------------------------------------
// Abortable operations and stop-aware waits

// Asks an operation to stop. Copies share one stop state; the operation watches `token()` and
// gives up at its next wait.
class AbortHandle {
public:
    void abort() { m_source.request_stop(); }
    std::stop_token token() const { return m_source.get_token(); }

private:
    std::stop_source m_source;
};

// Sleeps for `duration` unless `stop` is triggered first. True when the whole time passed.
bool sleep_for(Clock::duration duration, std::stop_token stop);
bool sleep_until(Clock::time_point deadline, std::stop_token stop);

// Waits on `cv` (with `lock` held) until `ready()` holds, `stop` is triggered or `deadline`
// passes (none: no deadline). `ready()` wins when several hold at once.
template<class Lock, class Predicate>
std::expected<void, WaitError> wait(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
    std::optional<Clock::time_point> deadline, Predicate ready)
{
    const bool done = deadline ? cv.wait_until(lock, stop, *deadline, ready) : cv.wait(lock, stop, ready);
    if (done || ready()) return {};
    if (stop.stop_requested()) return std::unexpected(WaitError::Stopped);
    return std::unexpected(WaitError::TimedOut);
}

inline std::optional<Clock::time_point> deadline_after(std::optional<Clock::duration> timeout)
{
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
}

// Runs `fn` on `pool` after `delay` unless the returned handle is aborted first. The wait holds
// one thread of the blocking pool; `pool` must outlive the timer (the shared pools always do).
AbortHandle after(Clock::duration delay, std::move_only_function<void()> fn, Pool& pool = runtime());

// ---------------------------------------------------------------------------------------------
// Semaphore

namespace detail {
struct SemaphoreWaiter {
    std::condition_variable_any cv;
    bool granted = false;
};
struct SemaphoreState {
    std::mutex mutex;
    size_t permits = 0;
    bool closed = false;
    std::list<std::shared_ptr<SemaphoreWaiter>> queue;

    void release(size_t count);
};
} // namespace detail

// One permit of a Semaphore, given back when it is destroyed. It keeps the semaphore's state
// alive, so it may outlive the Semaphore object itself.
class Permit {
public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

private:
    friend class PendingPermit;
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<detail::SemaphoreState> m_state;
};

// A place in a Semaphore's queue, taken when it was made. Destroying it leaves the queue (or
// gives back a permit granted to it but never taken).
class PendingPermit {
public:
    PendingPermit(PendingPermit&&) noexcept = default;
    PendingPermit& operator=(PendingPermit&& other) noexcept;
    ~PendingPermit();

    std::expected<Permit, WaitError> wait(std::stop_token stop = {});

private:
    friend class Semaphore;
    PendingPermit(
        std::shared_ptr<detail::SemaphoreState> state, std::shared_ptr<detail::SemaphoreWaiter> waiter);
    std::expected<Permit, WaitError> wait_until(
        std::optional<Clock::time_point> deadline, std::stop_token stop);
    void leave();

    std::shared_ptr<detail::SemaphoreState> m_state;
    std::shared_ptr<detail::SemaphoreWaiter> m_waiter;
};

// A counting semaphore that grants permits strictly in arrival order and can be closed.
// std::counting_semaphore is neither fair nor closable. Closing wakes every waiter with
// WaitError::Closed and refuses later acquisitions; permits already held stay valid.
// All members are thread-safe.
class Semaphore {
public:
    explicit Semaphore(size_t permits);

    // Tests take permits and queue waiters through these two, then watch the queue's order.
    std::expected<Permit, WaitError> acquire(std::stop_token stop = {});
    // A permit only when one is free and nobody is queued before us.
    std::optional<Permit> try_acquire();
    // Joins the queue now and waits later: a caller that must hand out places in a given order
    // (say, targets in list order) enqueues them in that order before starting the waiters.
    PendingPermit enqueue();

    // Tests grant queued places, close the gate under a caller and read the counts through these.
    void add_permits(size_t count);
    void close();
    size_t available() const;
    // How many are queued for a permit.
    size_t waiting() const;

private:
    std::shared_ptr<detail::SemaphoreState> m_state;
};

// ---------------------------------------------------------------------------------------------
// Bounded queue and channel

// A bounded multi-producer multi-consumer queue. Pushing waits while it is full; after close()
// pushing fails and popping drains what is left, then fails with WaitError::Closed.
template<class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity)
        : m_capacity(capacity == 0 ? 1 : capacity)
    {
    }

    std::expected<void, WaitError> push(T value, std::stop_token stop = {})
    {
        return push_until(std::move(value), std::nullopt, std::move(stop));
    }
    std::expected<T, WaitError> pop(std::stop_token stop = {})
    {
        return pop_until(std::nullopt, std::move(stop));
    }
    std::expected<T, WaitError> pop_for(Clock::duration timeout, std::stop_token stop = {})
    {
        return pop_until(Clock::now() + timeout, std::move(stop));
    }

    // Refuses further pushes; `discard` also drops the items still queued.
    void close(bool discard = false)
    {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            if (discard) dropped.swap(m_items);
        }
        m_not_full.notify_all();
        m_not_empty.notify_all();
    }

private:
    std::expected<void, WaitError> push_until(
        T value, std::optional<Clock::time_point> deadline, std::stop_token stop)
    {
        std::unique_lock lock(m_mutex);
        auto room = wait(m_not_full, lock, std::move(stop), deadline,
            [&] { return m_closed || m_items.size() < m_capacity; });
        if (!room) return room;
        if (m_closed) return std::unexpected(WaitError::Closed);
        m_items.push_back(std::move(value));
        lock.unlock();
        m_not_empty.notify_one();
        return {};
    }

    std::expected<T, WaitError> pop_until(std::optional<Clock::time_point> deadline, std::stop_token stop)
    {
        std::unique_lock lock(m_mutex);
        auto ready = wait(
            m_not_empty, lock, std::move(stop), deadline, [&] { return m_closed || !m_items.empty(); });
        if (!ready) return std::unexpected(ready.error());
        if (m_items.empty()) return std::unexpected(WaitError::Closed);
        return take_locked();
    }

    T take_locked()
    {
        T value = std::move(m_items.front());
        m_items.pop_front();
        m_not_full.notify_one();
        return value;
    }

    mutable std::mutex m_mutex;
    std::condition_variable_any m_not_full;
    std::condition_variable_any m_not_empty;
    std::deque<T> m_items;
    const size_t m_capacity;
    bool m_closed = false;
};

template<class T>
class Sender;
template<class T>
class Receiver;
template<class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity);

namespace detail {
// A channel end's hold on its queue: closes the queue when the last handle that shares it goes
// away.
template<class T>
struct CloseOnDrop {
    // Spelled out: clang 14, which builds the fuzz targets, has no parenthesized aggregate init.
    CloseOnDrop(std::shared_ptr<BoundedQueue<T>> queue, bool discard)
        : queue(std::move(queue))
        , discard(discard)
    {
    }
    std::shared_ptr<BoundedQueue<T>> queue;
    bool discard;
    ~CloseOnDrop() { queue->close(discard); }
};
} // namespace detail

// The sending end of a channel. Copies share one sending side; when the last copy goes, the
// receiver drains what is queued and then sees WaitError::Closed.
template<class T>
class Sender {
public:
    // Waits for room; WaitError::Closed when the receiver is gone (the value is dropped).
    std::expected<void, WaitError> send(T value, std::stop_token stop = {})
    {
        return m_end->queue->push(std::move(value), std::move(stop));
    }

private:
    template<class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Sender(std::shared_ptr<detail::CloseOnDrop<T>> end)
        : m_end(std::move(end))
    {
    }
    std::shared_ptr<detail::CloseOnDrop<T>> m_end;
};

// The receiving end of a channel (move-only). Destroying it closes the channel and drops what is
// queued, so senders learn at once that nobody listens.
template<class T>
class Receiver {
public:
    std::expected<T, WaitError> receive(std::stop_token stop = {})
    {
        return m_end->queue->pop(std::move(stop));
    }
    std::expected<T, WaitError> receive_for(Clock::duration timeout, std::stop_token stop = {})
    {
        return m_end->queue->pop_for(timeout, std::move(stop));
    }

private:
    template<class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Receiver(std::unique_ptr<detail::CloseOnDrop<T>> end)
        : m_end(std::move(end))
    {
    }
    std::unique_ptr<detail::CloseOnDrop<T>> m_end;
};

template<class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity)
{
    auto queue = std::make_shared<BoundedQueue<T>>(capacity);
    return {Sender<T>(std::make_shared<detail::CloseOnDrop<T>>(queue, false)),
        Receiver<T>(std::make_unique<detail::CloseOnDrop<T>>(queue, true))};
}

// ---------------------------------------------------------------------------------------------
// Broadcast cell

namespace detail {
template<class T>
struct BroadcastState {
    mutable std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<T> value;
    uint64_t version = 0;
    bool closed = false;

    void close()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }
};
template<class T>
struct BroadcastCloser {
    std::shared_ptr<BroadcastState<T>> state;
    ~BroadcastCloser() { state->close(); }
};
} // namespace detail

template<class T>
class BroadcastReceiver;

// A single-value broadcast cell: the publishing side. The cell holds the latest published value
// (usually published once, a final outcome); any number of receivers read it or wait for it.
// Copies share the cell; when the last copy goes, the cell closes and waiting receivers learn
// that nothing more will come.
template<class T>
class Broadcast {
public:
    Broadcast()
        : m_state(std::make_shared<detail::BroadcastState<T>>())
    {
        m_closer = std::make_shared<detail::BroadcastCloser<T>>(m_state);
    }

    // Replaces the value and wakes every waiting receiver.
    void publish(T value)
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->value = std::move(value);
            ++m_state->version;
        }
        m_state->changed.notify_all();
    }

    std::optional<T> current() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // Whether a value was published, without copying it: a run's outcome carries its whole project.
    bool published() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value.has_value();
    }

    // A receiver for which the value present now counts as already seen.
    BroadcastReceiver<T> subscribe() const;

private:
    std::shared_ptr<detail::BroadcastState<T>> m_state;
    std::shared_ptr<detail::BroadcastCloser<T>> m_closer;
};

// Reads a Broadcast cell. Copyable; each copy remembers what it has seen.
template<class T>
class BroadcastReceiver {
public:
    // The latest value, seen or not. Tests read what a receiver has seen through this,
    // `has_changed` and `changed`.
    std::optional<T> current() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    bool has_changed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }

    // The current value when there is one (so a receiver attached after publication never
    // waits), else the first one published. Closed when the cell closes without a value.
    std::expected<T, WaitError> value(std::stop_token stop = {}, std::optional<Clock::duration> timeout = {})
    {
        std::unique_lock lock(m_state->mutex);
        auto ready = wait(m_state->changed, lock, std::move(stop), deadline_after(timeout),
            [&] { return m_state->value.has_value() || m_state->closed; });
        if (!ready) return std::unexpected(ready.error());
        if (!m_state->value) return std::unexpected(WaitError::Closed);
        m_seen = m_state->version;
        return *m_state->value;
    }

    // Waits for a value newer than the last one this receiver saw. Closed when the cell closes
    // with nothing unseen.
    std::expected<T, WaitError> changed(
        std::stop_token stop = {}, std::optional<Clock::duration> timeout = {})
    {
        std::unique_lock lock(m_state->mutex);
        auto ready = wait(m_state->changed, lock, std::move(stop), deadline_after(timeout),
            [&] { return m_state->version != m_seen || m_state->closed; });
        if (!ready) return std::unexpected(ready.error());
        if (m_state->version == m_seen) return std::unexpected(WaitError::Closed);
        m_seen = m_state->version;
        return *m_state->value;
    }

private:
    friend class Broadcast<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, uint64_t seen)
        : m_state(std::move(state))
        , m_seen(seen)
    {
    }
    std::shared_ptr<detail::BroadcastState<T>> m_state;
    uint64_t m_seen;
};

template<class T>
BroadcastReceiver<T> Broadcast<T>::subscribe() const
{
    std::lock_guard lock(m_state->mutex);
    return BroadcastReceiver<T>(m_state, m_state->version);
}

} // namespace tasks
