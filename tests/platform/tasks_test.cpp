#include "platform/tasks.h"
#include "support/eventually.h"

#include <atomic>
#include <gtest/gtest.h>
#include <numeric>
#include <sched.h>
#include <thread>

using namespace std::chrono_literals;
using tasks::WaitError;

namespace {

// Generous: a bound that a healthy run never gets near, so a hang fails instead of stalling.
constexpr auto task_deadline = 20s;

using test_support::eventually;

// A gate that tasks wait at until the test opens it.
struct Gate {
    tasks::Broadcast<bool> cell;
    tasks::BroadcastReceiver<bool> receiver = cell.subscribe();
    void open() { cell.publish(true); }
    bool pass() { return receiver.value({}, task_deadline).has_value(); }
};

} // namespace

TEST(TaskPool, RunsEveryTaskAndHandsBackTheirResults)
{
    tasks::Pool pool(3, 3);
    std::vector<std::future<int>> futures;
    for (int i = 0; i < 50; ++i)
        futures.push_back(pool.spawn([i] { return i * i; }));
    int sum = 0;
    for (auto& future : futures) {
        ASSERT_EQ(future.wait_for(task_deadline), std::future_status::ready);
        sum += future.get();
    }
    EXPECT_EQ(sum, 40425);
    EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(TaskPool, GrowsWhileEveryThreadIsBusyButNotBeyondItsBound)
{
    tasks::Pool pool(0, 3);
    Gate gate;
    std::atomic<int> running = 0;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 5; ++i)
        futures.push_back(pool.spawn([&] {
            ++running;
            gate.pass();
        }));
    ASSERT_TRUE(eventually([&] { return running == 3; }));
    EXPECT_EQ(pool.thread_count(), 3u);
    gate.open();
    for (auto& future : futures)
        ASSERT_EQ(future.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(running, 5);
}

TEST(TaskPool, DestructionRunsTheTasksStillQueued)
{
    std::atomic<int> done = 0;
    {
        tasks::Pool pool(1, 1);
        for (int i = 0; i < 20; ++i)
            pool.detach([&] { ++done; });
    }
    EXPECT_EQ(done, 20);
}

TEST(TaskPool, AnUnhurriedTaskWaitsForAThreadThatIsUpAnyway)
{
    {
        // No thread is started for it; the next task's thread takes it after that task.
        tasks::Pool pool(0, 2);
        std::promise<void> ran;
        pool.detach_unhurried([&] { ran.set_value(); });
        EXPECT_EQ(pool.thread_count(), 0u);
        auto first = pool.spawn([] {});
        ASSERT_EQ(ran.get_future().wait_for(task_deadline), std::future_status::ready);
        ASSERT_EQ(first.wait_for(task_deadline), std::future_status::ready);
    }
    {
        // An idle thread takes it when its wait ends, with nobody waking it.
        tasks::Pool pool(1, 1, std::chrono::milliseconds(20));
        std::promise<void> ran;
        pool.detach_unhurried([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(task_deadline), std::future_status::ready);
    }
    {
        // A pool with a thread runs it before it ends.
        std::atomic<int> done = 0;
        {
            tasks::Pool pool(1, 1);
            for (int i = 0; i < 5; ++i)
                pool.detach_unhurried([&] { ++done; });
        }
        EXPECT_EQ(done, 5);
    }
}

TEST(TaskPool, ATaskThatThrowsLeavesThePoolWorking)
{
    tasks::Pool pool(1, 1);
    pool.detach([] { throw std::runtime_error("escaped"); });
    auto after = pool.spawn([] { return 7; });
    ASSERT_EQ(after.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(after.get(), 7);
}

TEST(TaskPool, TheSharedPoolsRunTasks)
{
    auto on_runtime = tasks::spawn([] { return 1; });
    auto on_blocking = tasks::spawn_blocking([] { return 2; });
    std::promise<int> detached;
    tasks::spawn_detached([&] { detached.set_value(3); });
    auto detached_result = detached.get_future();
    ASSERT_EQ(on_runtime.wait_for(task_deadline), std::future_status::ready);
    ASSERT_EQ(on_blocking.wait_for(task_deadline), std::future_status::ready);
    ASSERT_EQ(detached_result.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(on_runtime.get() + on_blocking.get() + detached_result.get(), 6);
}

TEST(TaskPool, AWaitingPoolsThreadsUseBatchSchedulingAndTheThreadsTheyStartDoNot)
{
    tasks::Pool waiting(0, 2, 10'000ms, tasks::Wakeup::Waits);
    tasks::Pool usual(0, 2);
    struct Case {
        const char* name;
        tasks::Pool& pool;
        int policy;
    };
    const Case cases[] = {
        {"waiting", waiting, SCHED_BATCH},
        {"usual", usual, SCHED_OTHER},
        {"shared background", tasks::background(), SCHED_BATCH},
        {"shared blocking", tasks::blocking(), SCHED_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = c.pool.spawn([] { return ::sched_getscheduler(0); });
        ASSERT_EQ(policy.wait_for(task_deadline), std::future_status::ready);
        EXPECT_EQ(policy.get(), c.policy);
    }
    // A thread inherits its creator's scheduling: one that a waiting task starts sets it back.
    auto nested = waiting.spawn([] {
        tasks::Pool started_there(0, 1);
        return started_there.spawn([] { return ::sched_getscheduler(0); }).get();
    });
    ASSERT_EQ(nested.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(nested.get(), SCHED_OTHER);
}

TEST(Abort, AStopRequestWakesASleeperLongBeforeItsTime)
{
    std::stop_source source;
    auto slept = std::async(
        std::launch::async, [token = source.get_token()] { return tasks::sleep_for(1h, token); });
    ASSERT_EQ(slept.wait_for(20ms), std::future_status::timeout);
    source.request_stop();
    ASSERT_EQ(slept.wait_for(task_deadline), std::future_status::ready);
    EXPECT_FALSE(slept.get());
}

TEST(Abort, ASleepThatRunsItsCourseSaysSo)
{
    const auto start = tasks::Clock::now();
    EXPECT_TRUE(tasks::sleep_for(5ms, {}));
    EXPECT_GE(tasks::Clock::now() - start, 5ms);
}

TEST(Timer, RunsItsFunctionAfterTheDelayUnlessAborted)
{
    auto [sender, receiver] = tasks::channel<std::string>(4);
    auto aborted = tasks::after(100ms, [sender]() mutable { (void)sender.send("aborted"); });
    aborted.abort();
    const auto start = tasks::Clock::now();
    tasks::after(250ms, [sender]() mutable { (void)sender.send("ran"); });
    auto first = receiver.receive_for(task_deadline);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "ran");
    EXPECT_GE(tasks::Clock::now() - start, 250ms);
}

TEST(Semaphore, PermitsGoToWaitersInTheOrderTheyArrived)
{
    tasks::Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(semaphore.try_acquire());

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    for (int id = 1; id <= 3; ++id) {
        waiters.emplace_back([&, id] {
            auto permit = semaphore.acquire();
            ASSERT_TRUE(permit);
            std::lock_guard lock(order_mutex);
            order.push_back(id);
        });
        // The next waiter starts only once this one is queued, so arrival order is known.
        ASSERT_TRUE(eventually([&] { return semaphore.waiting() == size_t(id); }));
    }
    held.reset();
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int> {1, 2, 3}));
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, PlacesTakenByEnqueueAreServedInThatOrderWhoeverWaitsFirst)
{
    tasks::Semaphore semaphore(0);
    std::vector<tasks::PendingPermit> places;
    for (int i = 0; i < 3; ++i)
        places.push_back(semaphore.enqueue());
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    for (int i = 2; i >= 0; --i) // the last place starts waiting first
        waiters.emplace_back([&, i, place = std::move(places[size_t(i)])]() mutable {
            auto permit = place.wait();
            ASSERT_TRUE(permit);
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
    semaphore.add_permits(1);
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int> {0, 1, 2}));
}

TEST(Semaphore, ClosingWakesEveryWaiterAndRefusesLaterAcquisitions)
{
    tasks::Semaphore semaphore(1);
    auto held = semaphore.acquire();
    ASSERT_TRUE(held);
    std::vector<std::future<std::expected<tasks::Permit, WaitError>>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return semaphore.acquire(); }));
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 3; }));
    semaphore.close();
    for (auto& waiter : waiting) {
        ASSERT_EQ(waiter.wait_for(task_deadline), std::future_status::ready);
        auto result = waiter.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), WaitError::Closed);
    }
    EXPECT_EQ(semaphore.acquire().error(), WaitError::Closed);
    EXPECT_FALSE(semaphore.try_acquire());
    held = std::unexpected(WaitError::Closed); // giving back a permit after closing is harmless
}

TEST(Semaphore, AStoppedWaiterLeavesTheQueueToTheNextOne)
{
    tasks::Semaphore semaphore(1);
    auto held = semaphore.acquire();
    std::stop_source stop_first;
    auto first = std::async(std::launch::async, [&] { return semaphore.acquire(stop_first.get_token()); });
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));
    auto second = std::async(std::launch::async, [&] { return semaphore.acquire(); });
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 2; }));

    stop_first.request_stop();
    ASSERT_EQ(first.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(first.get().error(), WaitError::Stopped);
    EXPECT_EQ(semaphore.waiting(), 1u);
    held = std::unexpected(WaitError::Closed);
    ASSERT_EQ(second.wait_for(task_deadline), std::future_status::ready);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(BoundedQueue, PushWaitsWhileFullAndPopsInOrder)
{
    tasks::BoundedQueue<int> queue(2);
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));
    auto blocked = std::async(std::launch::async, [&] { return queue.push(3); });
    ASSERT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(queue.pop(), 1);
    ASSERT_EQ(blocked.wait_for(task_deadline), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), 3);
    EXPECT_EQ(queue.pop_for(10ms).error(), WaitError::TimedOut);
}

TEST(BoundedQueue, ClosingRefusesPushesWakesBlockedOnesAndLetsTheRestDrain)
{
    tasks::BoundedQueue<int> queue(1);
    ASSERT_TRUE(queue.push(1));
    auto blocked = std::async(std::launch::async, [&] { return queue.push(2); });
    ASSERT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    queue.close();
    ASSERT_EQ(blocked.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(blocked.get().error(), WaitError::Closed);
    EXPECT_EQ(queue.push(3).error(), WaitError::Closed);
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop().error(), WaitError::Closed);
}

TEST(BoundedQueue, AStopRequestEndsAWaitingPop)
{
    tasks::BoundedQueue<int> queue(1);
    std::stop_source source;
    auto popped = std::async(std::launch::async, [&] { return queue.pop(source.get_token()); });
    ASSERT_EQ(popped.wait_for(20ms), std::future_status::timeout);
    source.request_stop();
    ASSERT_EQ(popped.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(popped.get().error(), WaitError::Stopped);
}

TEST(Channel, SendingFailsOnceTheReceiverIsGone)
{
    auto [sender, receiver] = tasks::channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    auto blocked = std::async(std::launch::async, [sender = sender]() mutable { return sender.send(2); });
    ASSERT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    {
        auto gone = std::move(receiver);
    }
    ASSERT_EQ(blocked.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(blocked.get().error(), WaitError::Closed);
}

TEST(Channel, TheReceiverDrainsThenSeesClosedWhenTheLastSenderIsGone)
{
    auto [sender, receiver] = tasks::channel<int>(4);
    {
        auto copy = sender;
        ASSERT_TRUE(copy.send(1));
        auto gone = std::move(sender);
        ASSERT_TRUE(gone.send(2));
        EXPECT_EQ(receiver.receive_for(10ms), 1);
    }
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive().error(), WaitError::Closed);
}

TEST(Broadcast, AReceiverAttachedAfterPublicationHasTheValueAtOnce)
{
    tasks::Broadcast<std::string> cell;
    EXPECT_FALSE(cell.published());
    cell.publish("outcome");
    EXPECT_TRUE(cell.published());
    auto late = cell.subscribe();
    EXPECT_EQ(late.current(), "outcome");
    EXPECT_FALSE(late.has_changed()) << "the value present at attachment counts as seen";
    EXPECT_EQ(late.value(), "outcome");
    EXPECT_EQ(late.changed({}, 10ms).error(), WaitError::TimedOut);
}

TEST(Broadcast, EveryWaitingReceiverWakesOnPublication)
{
    tasks::Broadcast<int> cell;
    std::vector<std::future<std::expected<int, WaitError>>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(
            std::launch::async, [receiver = cell.subscribe()]() mutable { return receiver.changed(); }));
    waiting.push_back(
        std::async(std::launch::async, [receiver = cell.subscribe()]() mutable { return receiver.value(); }));
    ASSERT_EQ(waiting.front().wait_for(20ms), std::future_status::timeout);
    cell.publish(42);
    for (auto& waiter : waiting) {
        ASSERT_EQ(waiter.wait_for(task_deadline), std::future_status::ready);
        EXPECT_EQ(waiter.get(), 42);
    }
}

TEST(Broadcast, DroppingTheLastPublisherTellsWaitersNothingMoreWillCome)
{
    auto cell = std::make_unique<tasks::Broadcast<int>>();
    auto receiver = cell->subscribe();
    auto waiting = std::async(std::launch::async, [&] { return receiver.value(); });
    ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    auto copy = *cell;
    cell.reset();
    ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << "a copy still holds the cell open";
    {
        auto gone = std::move(copy);
    }
    ASSERT_EQ(waiting.wait_for(task_deadline), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), WaitError::Closed);
}

TEST(Broadcast, AValuePublishedBeforeClosingStaysReadable)
{
    tasks::BroadcastReceiver<int> receiver = [] {
        tasks::Broadcast<int> cell;
        auto receiver = cell.subscribe();
        cell.publish(5);
        return receiver;
    }();
    EXPECT_EQ(receiver.changed(), 5);
    EXPECT_EQ(receiver.value(), 5);
    EXPECT_EQ(receiver.changed().error(), WaitError::Closed);
}
