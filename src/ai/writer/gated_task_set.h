#pragma once

// A set of gated tasks: the items of one run (scene writers, scene editors) that may each work only
// while they hold a permit of the run's gate, a FIFO tasks::Semaphore (three permits for writers
// and editors). Each item's work runs as a job on the blocking pool once its permit is granted;
// finished items reach the run's thread through a channel, in the order they finish.
//
// - Nothing happens before the first poll (next()): only then do the items take their places in
//   the gate's queue, all at once and in the order they were added, so permits go to them in that
//   order whatever other users of the gate do meanwhile.
// - No thread waits per queued item: one job of the set waits for the grants, one after the
//   other, and starts each item's job as its permit arrives; a queued item costs a place in the
//   gate's queue and nothing more.
// - The run's cancel flag is read once per item, when its permit is granted. A set flag makes the
//   item's `canceled` outcome instead of starting its job.
// - An item's job reports its own outcome (progress events) before it returns; the permit goes
//   back after that and before the item is handed to the run.
// - Every wait honours the run's stop token. Once it fires (or abort() is called), the jobs are
//   asked to stop and joined, every permit and every queued place goes back, and no item more
//   reaches the run: what a stopped job returns is dropped.
//
// All members are for the run's thread (the one that added the items and polls them).

#include "platform/tasks.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace ai {

// The three ways one item of a gated set can end; each makes the item the run receives.
template<class Item>
struct GatedTask {
    // The item's work, run on a blocking-pool thread while it holds its permit. It reports the
    // outcome's progress itself before returning. `stop` fires when the run is stopped or the set
    // aborted: the job should then end promptly and send nothing; what it returns is dropped.
    std::move_only_function<Item(std::stop_token stop)> run;
    // The run's cancel flag was set when the permit was granted: the job never starts. Called with
    // the permit still held; the permit goes back right after.
    std::move_only_function<Item()> canceled;
    // The gate was closed before a permit could be granted; no permit was ever held.
    std::move_only_function<Item()> refused;
};

template<class Item>
class GatedTaskSet {
public:
    // `gate` and `cancel_requested` are the run's, shared with its other users; `run_stop` is the
    // run's stop token. Jobs (and the one job that waits for grants) run on `pool`, which must
    // outlive the set (the shared pools always do).
    GatedTaskSet(std::shared_ptr<tasks::Semaphore> gate, std::shared_ptr<std::atomic<bool>> cancel_requested,
        std::stop_token run_stop, tasks::Pool& pool = tasks::blocking())
        : m_gate(std::move(gate))
        , m_cancel_requested(std::move(cancel_requested))
        , m_pool(pool)
        , m_shared(std::make_shared<Shared>())
        , m_run_stop(std::move(run_stop), StopRelay {m_shared})
    {
    }

    // Aborts what is still running (see abort()).
    ~GatedTaskSet() { abort(); }

    GatedTaskSet(const GatedTaskSet&) = delete;
    GatedTaskSet& operator=(const GatedTaskSet&) = delete;

    // Adds an item behind the ones already added. Items added after the first poll are refused
    // (they could no longer keep their place in the order); false then.
    bool add(GatedTask<Item> task)
    {
        if (m_started || m_aborted) return false;
        m_tasks.push_back(std::move(task));
        ++m_count;
        return true;
    }

    // How many items were added, and how many have not yet been handed to the run.
    size_t size() const { return m_count; }
    size_t remaining() const { return m_aborted ? 0 : m_count - m_delivered; }

    // The next finished item. Blocks the run's thread until one arrives. WaitError::Closed once
    // every item has been handed over (or the set was aborted); WaitError::Stopped when the run's
    // stop token fired, after the set has aborted itself.
    std::expected<Item, tasks::WaitError> next()
    {
        if (remaining() == 0) return std::unexpected(tasks::WaitError::Closed);
        if (!m_started) start();
        auto item = m_receiver->receive(m_shared->stop.get_token());
        if (!item) {
            const bool stopped = m_shared->stop.stop_requested();
            abort();
            return std::unexpected(stopped ? tasks::WaitError::Stopped : tasks::WaitError::Closed);
        }
        ++m_delivered;
        return std::move(*item);
    }

    // Stops the jobs and waits until every one of them has ended, so that every permit and queued
    // place of the set is back in the gate when it returns. Items not yet handed over are dropped.
    // Safe to call more than once.
    void abort()
    {
        if (m_aborted) return;
        m_aborted = true;
        m_shared->stop.request_stop();
        {
            std::unique_lock lock(m_shared->mutex);
            m_shared->idle.wait(lock, [&] { return m_shared->active == 0; });
        }
        m_receiver.reset();
    }

private:
    // What the set shares with its jobs, which hold it until they have left.
    struct Shared {
        std::stop_source stop;
        std::mutex mutex;
        std::condition_variable idle;
        size_t active = 0;
    };

    // Counts one job as active for as long as it lives, so abort() can join the jobs without
    // holding a thread handle of the shared pool; a job that throws still leaves.
    class ActiveJob {
    public:
        explicit ActiveJob(std::shared_ptr<Shared> shared)
            : m_shared(std::move(shared))
        {
            std::lock_guard lock(m_shared->mutex);
            ++m_shared->active;
        }
        ActiveJob(ActiveJob&& other) noexcept = default;
        ActiveJob& operator=(ActiveJob&&) = delete;
        ~ActiveJob()
        {
            if (!m_shared) return;
            std::lock_guard lock(m_shared->mutex);
            --m_shared->active;
            m_shared->idle.notify_all();
        }
        std::stop_token stop_token() const { return m_shared->stop.get_token(); }
        const std::shared_ptr<Shared>& shared() const { return m_shared; }

    private:
        std::shared_ptr<Shared> m_shared;
    };

    struct StopRelay {
        std::shared_ptr<Shared> shared;
        void operator()() const { shared->stop.request_stop(); }
    };

    struct Queued {
        GatedTask<Item> task;
        tasks::PendingPermit place;
    };

    void start()
    {
        m_started = true;
        auto [sender, receiver] = tasks::channel<Item>(m_tasks.size());
        m_receiver.emplace(std::move(receiver));
        std::deque<Queued> queued;
        for (auto& task : m_tasks)
            queued.push_back(Queued {std::move(task), m_gate->enqueue()});
        m_tasks.clear();

        m_pool.detach([active = ActiveJob(m_shared), cancel = m_cancel_requested, sender = std::move(sender),
                          queued = std::move(queued), pool = &m_pool]() mutable {
            grant_in_order(active, cancel, sender, queued, *pool);
        });
    }

    // The one waiter of the set: takes the grants in item order and starts each item as its
    // permit arrives. Places left in the queue when it stops are given up with `queued`.
    static void grant_in_order(const ActiveJob& active, const std::shared_ptr<std::atomic<bool>>& cancel,
        tasks::Sender<Item>& sender, std::deque<Queued>& queued, tasks::Pool& pool)
    {
        const std::stop_token stop = active.stop_token();
        while (!queued.empty()) {
            Queued next = std::move(queued.front());
            queued.pop_front();
            auto permit = next.place.wait(stop);
            if (!permit) {
                if (permit.error() == tasks::WaitError::Stopped) return;
                (void)sender.send(next.task.refused());
                continue;
            }
            if (cancel && cancel->load(std::memory_order_relaxed)) {
                Item item = next.task.canceled();
                {
                    auto give_back = std::move(*permit);
                }
                (void)sender.send(std::move(item));
                continue;
            }
            start_job(active.shared(), sender, std::move(next.task.run), std::move(*permit), pool);
        }
    }

    static void start_job(const std::shared_ptr<Shared>& shared, tasks::Sender<Item> sender,
        std::move_only_function<Item(std::stop_token)> run, tasks::Permit permit, tasks::Pool& pool)
    {
        pool.detach([active = ActiveJob(shared), sender = std::move(sender), run = std::move(run),
                        permit = std::optional<tasks::Permit>(std::move(permit))]() mutable {
            const std::stop_token stop = active.stop_token();
            Item item = run(stop);
            permit.reset();
            if (!stop.stop_requested()) (void)sender.send(std::move(item));
        });
    }

    std::shared_ptr<tasks::Semaphore> m_gate;
    std::shared_ptr<std::atomic<bool>> m_cancel_requested;
    tasks::Pool& m_pool;
    std::shared_ptr<Shared> m_shared;
    std::stop_callback<StopRelay> m_run_stop;
    std::vector<GatedTask<Item>> m_tasks;
    std::optional<tasks::Receiver<Item>> m_receiver;
    size_t m_count = 0;
    size_t m_delivered = 0;
    bool m_started = false;
    bool m_aborted = false;
};

} // namespace ai
