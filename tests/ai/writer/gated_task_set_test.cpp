/*
 * Drives a gated task set through a shared semaphore, a cancel flag and a stop token, and checks
 * which jobs run, in what order, and that permits come back. Each job blocks on a board until the
 * test releases it, so the test decides when a permit moves on to the next item. Nothing starts
 * until the set is polled with next, which is why the tests poll before they wait for jobs to
 * start. The board and the run state are declared before the set, because the jobs point into the
 * board until the set has joined them.
 */
#include "ai/writer/gated_task_set.h"
#include "platform/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

// A hang guard only: every wait below ends by the event it waits for long before this.
constexpr auto gate_hang_guard = std::chrono::seconds(120);

// Tells which of a task's three callbacks made the outcome. A job cut short by the stop token also
// reports Ran, since its run callback did start.
enum class End { Ran, Canceled, Refused };

struct Outcome {
    size_t index = 0;
    End end = End::Ran;
};

// Jobs that block until the test lets them finish (or the set stops them), recording what ran.
class Board {
public:
    // The run and canceled callbacks keep a pointer to this board, so it must outlive the set they
    // are added to.
    ai::GatedTask<Outcome> task(size_t index)
    {
        return ai::GatedTask<Outcome> {
            .run = [this, index](std::stop_token stop) { return run(index, stop); },
            .canceled =
                [this, index] {
                    std::lock_guard lock(m_mutex);
                    m_canceled.push_back(index);
                    return Outcome {index, End::Canceled};
                },
            .refused =
                [index] {
                    return Outcome {index, End::Refused};
                },
        };
    }

    // May come before the job starts: the index stays in the set, and the job then finds its
    // condition true and returns without blocking.
    void release(size_t index)
    {
        {
            std::lock_guard lock(m_mutex);
            m_released.insert(index);
        }
        // Wakes all waiters, since jobs and wait_started share one condition variable and a single
        // wake-up could reach the wrong one.
        m_changed.notify_all();
    }
    void release_all()
    {
        {
            std::lock_guard lock(m_mutex);
            m_release_all = true;
        }
        m_changed.notify_all();
    }

    // Waits until `count` jobs have started; false when the hang guard passed.
    bool wait_started(size_t count)
    {
        std::unique_lock lock(m_mutex);
        // The result is the condition's value when the wait ends, so a count reached just at the
        // limit still gives true.
        return m_changed.wait_for(lock, gate_hang_guard, [&] { return m_started.size() >= count; });
    }

    std::vector<size_t> started() const
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    std::vector<size_t> canceled() const
    {
        std::lock_guard lock(m_mutex);
        return m_canceled;
    }
    size_t returned() const
    {
        std::lock_guard lock(m_mutex);
        return m_returned;
    }
    size_t most_at_once() const
    {
        std::lock_guard lock(m_mutex);
        return m_most_at_once;
    }

private:
    // The lock is held except while waiting, so the counters and the peak always change together.
    Outcome run(size_t index, std::stop_token stop)
    {
        std::unique_lock lock(m_mutex);
        m_started.push_back(index);
        ++m_running;
        m_most_at_once = std::max(m_most_at_once, m_running);
        // Wakes a test in wait_started, which watches the size of m_started.
        m_changed.notify_all();
        // Ends on a release or on a stop request; without the stop token, joining an unreleased
        // job would hang. This overload is the reason for condition_variable_any, as
        // std::condition_variable has no wait that takes a stop token.
        m_changed.wait(lock, stop, [&] { return m_release_all || m_released.contains(index); });
        --m_running;
        ++m_returned;
        return Outcome {index, End::Ran};
    }

    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::vector<size_t> m_started;
    std::vector<size_t> m_canceled;
    std::set<size_t> m_released;
    bool m_release_all = false;
    size_t m_running = 0;
    size_t m_most_at_once = 0;
    size_t m_returned = 0;
};

// What one set runs against. The tests keep this handle on the gate and the flag so they can
// close, read or set them while the set works.
struct GateRun {
    // The expected counts below, such as three jobs at once and a fourth after the first release,
    // follow from these three permits.
    std::shared_ptr<tasks::Semaphore> gate = std::make_shared<tasks::Semaphore>(3);
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Must stay declared above the guard, whose initializer copies it. The copy shares the same
    // stop state, so a stop from the timer reaches the tokens taken from this source.
    std::stop_source stop;
    // Stops the run if a test hangs, so it fails instead of blocking the suite.
    tasks::AbortHandle guard
        = tasks::after(gate_hang_guard, [source = stop]() mutable { source.request_stop(); });

    // Calls off the timer at the end of the test, long before its limit.
    ~GateRun() { guard.abort(); }
};

// Throws on any wait error, so a test that expects an item fails with the error's number instead
// of reading an empty result.
Outcome must_next(ai::GatedTaskSet<Outcome>& set)
{
    auto item = set.next();
    if (!item)
        throw std::runtime_error("the set gave no item: " + std::to_string(static_cast<int>(item.error())));
    return *item;
}

// Indexes run from 0 in the order of adding, which is the order the tests expect permits to
// follow.
void add_items(ai::GatedTaskSet<Outcome>& set, Board& board, size_t count)
{
    for (size_t index = 0; index < count; ++index)
        ASSERT_TRUE(set.add(board.task(index)));
}

// Item 0 finishes first, so its permit passes to item 3: four items have then started, three of
// them still working.
void finish_the_first_item(ai::GatedTaskSet<Outcome>& set, Board& board)
{
    // Released before the poll in the next line, which may be the set's first. Only job 0 can
    // return, so it must be the item that arrives; jobs 1, 2 and 3 are then the ones at work.
    board.release(0);
    EXPECT_EQ(must_next(set).index, 0u);
    ASSERT_TRUE(board.wait_started(4));
}

// Joined: every job that started has returned, and nothing of the set is left in the gate.
void expect_jobs_joined_and_gate_whole(const GateRun& run, const Board& board)
{
    // A job still blocked would have started but not returned, so equal counts mean that none is
    // left.
    EXPECT_EQ(board.returned(), board.started().size());
    EXPECT_EQ(run.gate->available(), 3u);
    EXPECT_EQ(run.gate->waiting(), 0u);
}

TEST(GatedTaskSet, NothingStartsOrQueuesBeforeTheFirstPoll)
{
    GateRun run;
    Board board;
    {
        // The inner block destroys the set without a single poll, so the checks after it show that
        // dropping an unpolled set runs nothing either.
        ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
        for (size_t index = 0; index < 5; ++index)
            ASSERT_TRUE(set.add(board.task(index)));
        EXPECT_EQ(set.size(), 5u);
        EXPECT_EQ(set.remaining(), 5u);
        EXPECT_EQ(run.gate->available(), 3u);
        EXPECT_EQ(run.gate->waiting(), 0u);
    }
    EXPECT_TRUE(board.started().empty());
    EXPECT_EQ(run.gate->available(), 3u);
}

TEST(GatedTaskSet, PermitsGoToItemsInTheOrderTheyWereAddedAndEachFinishedItemArrivesOnce)
{
    GateRun run;
    Board board;
    ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
    add_items(set, board, 5);
    // The run's thread, polling the set while the test decides which job may finish.
    auto [sender, arrived] = tasks::channel<Outcome>(5);
    // While this thread runs, it alone touches the set; the test reads the set again only after
    // the join. The loop ends when next gives an error, as it does once all items have arrived.
    std::jthread poller([&set, sender = std::move(sender)]() mutable {
        while (auto outcome = set.next())
            (void)sender.send(*outcome);
    });
    // Index 99 belongs to no item, so a timeout fails the comparison instead of blocking.
    auto receive = [&arrived] {
        return arrived.receive_for(gate_hang_guard).value_or(Outcome {99, End::Refused});
    };

    ASSERT_TRUE(board.wait_started(3));
    std::vector<size_t> first_three = board.started();
    // The first three jobs may start in any order on their threads, so they are compared sorted.
    // After that one permit is freed at a time, and the fourth and fifth starts are certain.
    std::sort(first_three.begin(), first_three.end());
    EXPECT_EQ(first_three, (std::vector<size_t> {0, 1, 2}));

    board.release(1);
    EXPECT_EQ(receive().index, 1u);
    ASSERT_TRUE(board.wait_started(4));
    EXPECT_EQ(board.started()[3], 3u);

    board.release(3);
    EXPECT_EQ(receive().index, 3u);
    ASSERT_TRUE(board.wait_started(5));
    EXPECT_EQ(board.started()[4], 4u);

    // Nothing is queued any more, so releasing one job at a time fixes the order of arrival.
    for (size_t index : {4, 0, 2}) {
        board.release(index);
        EXPECT_EQ(receive().index, index);
    }
    poller.join();

    EXPECT_EQ(set.remaining(), 0u);
    EXPECT_EQ(set.next().error(), tasks::WaitError::Closed);
    EXPECT_EQ(board.most_at_once(), 3u);
    EXPECT_EQ(run.gate->available(), 3u);
}

TEST(GatedTaskSet, AFinishedItemsPermitIsBackBeforeTheRunReceivesIt)
{
    GateRun run;
    // With a single permit, an available count of 1 straight after next proves that the finished
    // item no longer holds it.
    run.gate = std::make_shared<tasks::Semaphore>(1);
    Board board;
    ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
    set.add(board.task(0));
    board.release_all();

    EXPECT_EQ(must_next(set).end, End::Ran);
    EXPECT_EQ(run.gate->available(), 1u);
}

TEST(GatedTaskSet, TheCancelFlagIsReadOnceWhenAnItemsPermitIsGranted)
{
    GateRun run;
    Board board;
    ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
    add_items(set, board, 5);

    finish_the_first_item(set, board);
    // Item 3 was granted before the flag was set: it keeps working; item 4 still waits.
    run.cancel->store(true);
    board.release_all();

    std::vector<Outcome> rest;
    for (int count = 0; count < 4; ++count)
        rest.push_back(must_next(set));
    // All jobs were released at once, so the four outcomes may arrive in any order and are judged
    // by index.
    for (const Outcome& outcome : rest)
        EXPECT_EQ(outcome.end, outcome.index == 4 ? End::Canceled : End::Ran) << outcome.index;
    EXPECT_EQ(board.canceled(), (std::vector<size_t> {4}));
    EXPECT_EQ(board.started().size(), 4u);
    EXPECT_EQ(run.gate->available(), 3u);
}

TEST(GatedTaskSet, ItemsGrantedAfterTheCancelFlagNeverRunAndGiveTheirPermitBack)
{
    GateRun run;
    // Set before the first poll, so each of the five grants finds the flag raised.
    run.cancel->store(true);
    Board board;
    ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
    add_items(set, board, 5);

    std::vector<size_t> order;
    for (int count = 0; count < 5; ++count) {
        Outcome outcome = must_next(set);
        EXPECT_EQ(outcome.end, End::Canceled);
        order.push_back(outcome.index);
    }
    EXPECT_EQ(order, (std::vector<size_t> {0, 1, 2, 3, 4}));
    EXPECT_TRUE(board.started().empty());
    EXPECT_EQ(run.gate->available(), 3u);
}

TEST(GatedTaskSet, AGateClosedBeforeTheFirstPollRefusesEveryItem)
{
    GateRun run;
    run.gate->close();
    Board board;
    ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
    add_items(set, board, 3);

    for (size_t index = 0; index < 3; ++index) {
        Outcome outcome = must_next(set);
        EXPECT_EQ(outcome.end, End::Refused);
        EXPECT_EQ(outcome.index, index);
    }
    // Each refused item has arrived once, so the set is empty and reports Closed.
    EXPECT_EQ(set.next().error(), tasks::WaitError::Closed);
    EXPECT_TRUE(board.started().empty());
}

TEST(GatedTaskSet, AGateClosedWhileItemsWaitRefusesTheWaitingOnesAndLetsTheRunningOnesFinish)
{
    GateRun run;
    Board board;
    ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
    add_items(set, board, 6);
    finish_the_first_item(set, board);

    // Of six items, 0 is done, 1 to 3 hold permits, and 4 and 5 are still queued.
    run.gate->close();
    // The two waiting items come back refused while the other three still work.
    for (size_t index : {4, 5}) {
        Outcome outcome = must_next(set);
        EXPECT_EQ(outcome.end, End::Refused);
        EXPECT_EQ(outcome.index, index);
    }

    board.release_all();
    for (int count = 0; count < 3; ++count)
        EXPECT_EQ(must_next(set).end, End::Ran);
    EXPECT_EQ(board.started().size(), 4u);
    EXPECT_EQ(set.next().error(), tasks::WaitError::Closed);
}

TEST(GatedTaskSet, StoppingTheRunOrDroppingTheSetJoinsTheJobsAndGivesEveryPermitAndPlaceBack)
{
    enum class Abort { StopTheRun, DropTheSet };
    // Jobs 1 to 3 are never released here, so only a stop request from the set can let them
    // return.
    for (Abort abort : {Abort::StopTheRun, Abort::DropTheSet}) {
        SCOPED_TRACE(abort == Abort::StopTheRun ? "stop the run" : "drop the set");
        GateRun run;
        Board board;
        {
            ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
            add_items(set, board, 6);
            finish_the_first_item(set, board);
            if (abort == Abort::StopTheRun) {
                run.stop.request_stop();
                EXPECT_EQ(set.next().error(), tasks::WaitError::Stopped);
                // Checked while the set still exists: next must have joined the jobs before it
                // answered Stopped. Four started, so four must have returned.
                expect_jobs_joined_and_gate_whole(run, board);
                EXPECT_EQ(set.remaining(), 0u);
                EXPECT_EQ(set.next().error(), tasks::WaitError::Closed);
            }
        }
        // For the dropped set this is the first check, and it holds only if the destructor waited
        // for the jobs.
        expect_jobs_joined_and_gate_whole(run, board);
    }
}

TEST(GatedTaskSet, ItemsAddedAfterTheFirstPollAreRefused)
{
    GateRun run;
    Board board;
    ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token());
    set.add(board.task(0));
    board.release_all();
    EXPECT_EQ(must_next(set).index, 0u);
    EXPECT_FALSE(set.add(board.task(1)));
    // The size still counts the finished item, and the refused one was not added.
    EXPECT_EQ(set.size(), 1u);
}

TEST(GatedTaskSet, SixtyFourQueuedItemsAllRunOnAPoolOfFourThreads)
{
    // Four threads hold the set's one grant waiter and the three permitted jobs; were a thread
    // to wait per queued item, the waiters would take the pool and no job could ever start.
    tasks::Pool pool(1, 4);
    GateRun run;
    Board board;
    // Released up front, so each job returns as soon as it runs and passes its permit on.
    board.release_all();
    ai::GatedTaskSet<Outcome> set(run.gate, run.cancel, run.stop.get_token(), pool);
    constexpr size_t count = 64;
    for (size_t index = 0; index < count; ++index)
        set.add(board.task(index));

    std::set<size_t> seen;
    while (auto outcome = set.next()) {
        EXPECT_EQ(outcome->end, End::Ran);
        seen.insert(outcome->index);
    }
    // The set drops repeats, so 64 entries mean that every index from 0 to 63 arrived.
    EXPECT_EQ(seen.size(), count);
    // An upper bound only, since jobs this short may never overlap three at a time.
    EXPECT_LE(board.most_at_once(), 3u);
    EXPECT_LE(pool.thread_count(), 4u);
}

} // namespace
