#include "platform/tasks.h"

#include <algorithm>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>

namespace tasks {

namespace {

// Sets the calling thread's scheduling for `wakeup`. A thread starts with its creator's, so a
// thread that a waiting pool's task starts would wait too: the usual pools set theirs back.
void schedule_thread_for(Wakeup wakeup)
{
    const int wanted = wakeup == Wakeup::Waits ? SCHED_BATCH : SCHED_OTHER;
    if (::sched_getscheduler(0) == wanted) return;
    const sched_param param {};
    // Best effort: without it the pool still runs its tasks, only sooner than asked.
    (void)::pthread_setschedparam(::pthread_self(), wanted, &param);
}

} // namespace

Pool::Pool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle, Wakeup wakeup)
    : m_min_threads(min_threads)
    , m_max_threads(std::max(min_threads, max_threads))
    , m_idle(idle)
    , m_wakeup(wakeup)
{
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < m_min_threads; ++i)
        start_thread_locked();
}

Pool::~Pool()
{
    std::unique_lock lock(m_mutex);
    m_closing = true;
    m_work.notify_all();
    m_gone.wait(lock, [&] { return m_threads == 0; });
}

size_t Pool::thread_count() const
{
    std::lock_guard lock(m_mutex);
    return m_threads;
}

void Pool::start_thread_locked()
{
    // The threads are detached and counted rather than joined, so that a thread beyond the
    // minimum can leave on its own; the destructor waits for the count to reach zero.
    try {
        std::thread(&Pool::worker_loop, this).detach();
        ++m_threads;
    } catch (const std::system_error&) {
        // Out of threads: the queued task waits for a running thread, or runs on the caller's.
    }
}

void Pool::detach(std::move_only_function<void()> task)
{
    std::unique_lock lock(m_mutex);
    m_queue.push_back(std::move(task));
    if (m_idle_threads < m_queue.size() && m_threads < m_max_threads) start_thread_locked();
    if (m_threads == 0) {
        auto inline_task = std::move(m_queue.back());
        m_queue.pop_back();
        lock.unlock();
        try {
            inline_task();
        } catch (...) {
        }
        return;
    }
    // Woken after the lock is free, the worker takes the task at once instead of blocking on the
    // mutex that this thread still holds.
    lock.unlock();
    m_work.notify_one();
}

void Pool::detach_unhurried(std::move_only_function<void()> task)
{
    std::lock_guard lock(m_mutex);
    m_unhurried.push_back(std::move(task));
}

void Pool::worker_loop()
{
    schedule_thread_for(m_wakeup);
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_queue.empty() || !m_unhurried.empty()) {
            auto& from = m_queue.empty() ? m_unhurried : m_queue;
            auto task = std::move(from.front());
            from.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task that throws must not end the process that holds the user's work.
            }
            task = nullptr; // captured state is released outside the lock
            lock.lock();
            continue;
        }
        if (m_closing) break;
        ++m_idle_threads;
        const bool woken = m_work.wait_for(lock, m_idle, [&] { return !m_queue.empty() || m_closing; });
        --m_idle_threads;
        if (!woken && m_unhurried.empty() && m_threads > m_min_threads) break;
    }
    --m_threads;
    m_gone.notify_all();
}

// The process-wide pools are constructed once and never destroyed: joining at exit would hang on
// commands that are still running, and those are meant to end with the process.
Pool& runtime()
{
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool& pool = []() -> Pool& {
        const size_t threads = std::max<size_t>(4, std::thread::hardware_concurrency());
        return *std::construct_at(reinterpret_cast<Pool*>(storage), threads, threads);
    }();
    return pool;
}

Pool& blocking()
{
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool& pool = *std::construct_at(reinterpret_cast<Pool*>(storage), 0, 512);
    return pool;
}

Pool& background()
{
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool& pool = *std::construct_at(
        reinterpret_cast<Pool*>(storage), 0, 8, std::chrono::milliseconds(10'000), Wakeup::Waits);
    return pool;
}

bool sleep_until(Clock::time_point deadline, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested() && Clock::now() >= deadline;
}

bool sleep_for(Clock::duration duration, std::stop_token stop)
{
    return sleep_until(Clock::now() + duration, std::move(stop));
}

AbortHandle after(Clock::duration delay, std::move_only_function<void()> fn, Pool& pool)
{
    AbortHandle handle;
    const auto deadline = Clock::now() + delay;
    blocking().detach([deadline, fn = std::move(fn), token = handle.token(), &pool]() mutable {
        if (!sleep_until(deadline, token)) return;
        pool.detach(std::move(fn));
    });
    return handle;
}

// ---------------------------------------------------------------------------------------------
// Semaphore

void detail::SemaphoreState::release(size_t count)
{
    std::lock_guard lock(mutex);
    permits += count;
    while (permits > 0 && !queue.empty()) {
        auto waiter = std::move(queue.front());
        queue.pop_front();
        --permits;
        waiter->granted = true;
        waiter->cv.notify_one();
    }
}

Permit& Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        if (m_state) m_state->release(1);
        m_state = std::move(other.m_state);
    }
    return *this;
}

Permit::~Permit()
{
    if (m_state) m_state->release(1);
}

PendingPermit::PendingPermit(
    std::shared_ptr<detail::SemaphoreState> state, std::shared_ptr<detail::SemaphoreWaiter> waiter)
    : m_state(std::move(state))
    , m_waiter(std::move(waiter))
{
}

PendingPermit& PendingPermit::operator=(PendingPermit&& other) noexcept
{
    if (this != &other) {
        leave();
        m_state = std::move(other.m_state);
        m_waiter = std::move(other.m_waiter);
    }
    return *this;
}

PendingPermit::~PendingPermit()
{
    leave();
}

void PendingPermit::leave()
{
    if (!m_waiter) return;
    bool granted = false;
    {
        std::lock_guard lock(m_state->mutex);
        granted = m_waiter->granted;
        if (!granted) m_state->queue.remove(m_waiter);
    }
    // One permit per waiter means a waiter is queued only while no permit is free, so leaving
    // the queue never lets anyone behind us through; a permit granted to us goes back.
    if (granted) m_state->release(1);
    m_waiter.reset();
}

std::expected<Permit, WaitError> PendingPermit::wait(std::stop_token stop)
{
    return wait_until(std::nullopt, std::move(stop));
}

std::expected<Permit, WaitError> PendingPermit::wait_until(
    std::optional<Clock::time_point> deadline, std::stop_token stop)
{
    if (!m_waiter) return std::unexpected(WaitError::Closed);
    std::unique_lock lock(m_state->mutex);
    auto waiter = m_waiter;
    auto ready = tasks::wait(
        waiter->cv, lock, std::move(stop), deadline, [&] { return waiter->granted || m_state->closed; });
    if (waiter->granted) {
        m_waiter.reset();
        return Permit(m_state);
    }
    m_state->queue.remove(waiter);
    m_waiter.reset();
    if (!ready) return std::unexpected(ready.error());
    return std::unexpected(WaitError::Closed);
}

Semaphore::Semaphore(size_t permits)
    : m_state(std::make_shared<detail::SemaphoreState>())
{
    m_state->permits = permits;
}

PendingPermit Semaphore::enqueue()
{
    auto waiter = std::make_shared<detail::SemaphoreWaiter>();
    std::lock_guard lock(m_state->mutex);
    if (!m_state->closed) {
        if (m_state->queue.empty() && m_state->permits > 0) {
            --m_state->permits;
            waiter->granted = true;
        } else {
            m_state->queue.push_back(waiter);
        }
    }
    return PendingPermit(m_state, std::move(waiter));
}

std::expected<Permit, WaitError> Semaphore::acquire(std::stop_token stop)
{
    return enqueue().wait(std::move(stop));
}

std::optional<Permit> Semaphore::try_acquire()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed || !m_state->queue.empty() || m_state->permits == 0) return std::nullopt;
    --m_state->permits;
    return Permit(m_state);
}

void Semaphore::add_permits(size_t count)
{
    m_state->release(count);
}

void Semaphore::close()
{
    std::list<std::shared_ptr<detail::SemaphoreWaiter>> woken;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        woken.swap(m_state->queue);
        for (auto& waiter : woken)
            waiter->cv.notify_all();
    }
}

size_t Semaphore::available() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->permits;
}

size_t Semaphore::waiting() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->queue.size();
}

} // namespace tasks
