/*
 * Checks that waiting for the application to be idle also does its work: wait_idle can run queued
 * tasks on the calling thread, so a command finishes even when no pool thread is free. Two tests
 * prove this by blocking the whole shared pool first. The other two spawn and wait from several
 * threads at once and then count, so a lost, repeated or reordered task shows up.
 */
#include "app/headless.h"
#include "platform/tasks.h"
#include "support/headless_harness.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Harness = test_support::HeadlessHarness;

constexpr std::string_view account_line_prefix = R"({"id":")";

// The id is pasted in without escaping, so it must hold no quotes or backslashes.
std::string account_line(const std::string& id)
{
    return std::string(account_line_prefix) + id + R"(","cmd":"cloud_get_account","args":{}})";
}

// Holds every thread of the shared runtime pool until it is released (at the latest when it goes),
// so that nothing queued there can start meanwhile.
class BusyRuntime {
public:
    BusyRuntime()
        : m_threads(tasks::runtime().thread_count())
        , m_started(static_cast<std::ptrdiff_t>(m_threads))
        , m_ended(static_cast<std::ptrdiff_t>(m_threads))
        , m_gate(m_release.get_future().share())
    {
        // A blocked task keeps its thread, so as many tasks as threads occupy the whole pool. The
        // constructor returns only when all have started.
        for (size_t i = 0; i < m_threads; ++i) {
            tasks::spawn_detached([this] {
                m_started.count_down();
                m_gate.wait();
                m_ended.count_down();
            });
        }
        m_started.wait();
    }
    ~BusyRuntime()
    {
        release();
        // The tasks reach the members through `this`, so these must outlive the last count_down.
        m_ended.wait();
    }
    void release()
    {
        // Tests release by hand and the destructor does so again; a second set_value would throw.
        if (!m_released.exchange(true)) m_release.set_value();
    }

private:
    // Declared first because both latches are initialised from it; likewise m_release must precede
    // m_gate.
    size_t m_threads;
    std::latch m_started;
    std::latch m_ended;
    std::promise<void> m_release;
    std::shared_future<void> m_gate;
    std::atomic<bool> m_released {false};
};

} // namespace

TEST(HeadlessWait, AnAsynchronousCommandIsAnsweredWhileEveryRuntimeThreadIsBusy)
{
    Harness h;
    // Declared after the harness, so it is destroyed first and frees the pool even if an assertion
    // ends the test early.
    BusyRuntime busy;
    // No pool thread can start the command: the caller that waits for it runs it.
    const auto lines = h.run(account_line("a"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"({"id":"a","ok":true,"reply":{"signedIn":false)")) << lines[0];
    busy.release();
}

TEST(HeadlessWait, EveryTaskSpawnedFromSeveralThreadsRunsOnceWhileOthersWait)
{
    constexpr size_t spawners = 4, per_spawner = 250;
    std::vector<std::atomic<int>> runs(spawners * per_spawner);
    Harness h;
    std::atomic<bool> spawning {true};
    std::vector<std::thread> threads;
    for (size_t s = 0; s < spawners; ++s) {
        threads.emplace_back([&, s] {
            // Each task has its own slot: spawner 2, task 7 counts in 507. Zero means lost, two
            // means run twice.
            for (size_t i = 0; i < per_spawner; ++i)
                h.app().spawn([&runs, index = s * per_spawner + i] { ++runs[index]; });
        });
    }
    std::vector<std::thread> waiters;
    for (int w = 0; w < 2; ++w) {
        waiters.emplace_back([&] {
            while (spawning.load())
                h.app().wait_idle();
        });
    }
    for (auto& thread : threads)
        thread.join();
    spawning = false;
    for (auto& waiter : waiters)
        waiter.join();
    // A waiter may have left its loop before the last tasks were spawned, so one more wait is
    // needed before counting.
    h.app().wait_idle();
    for (size_t index = 0; index < runs.size(); ++index)
        EXPECT_EQ(runs[index].load(), 1) << "task " << index;
}

TEST(HeadlessWait, ATaskThatThrowsWhileTheWaiterRunsItEndsWithoutStoppingTheOthers)
{
    Harness h;
    BusyRuntime busy;
    std::atomic<int> after {0};
    h.app().spawn([] { throw std::runtime_error("lost"); });
    h.app().spawn([&] { ++after; });
    // The throwing task was queued first; its exception must not escape from here.
    h.app().wait_idle();
    EXPECT_EQ(after.load(), 1);
    busy.release();
}

TEST(HeadlessWait, CallsMadeOneAfterAnotherOnSeveralThreadsAreEachAnsweredOnceInTheirOrder)
{
    constexpr int callers = 4, calls = 40;
    Harness h;
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < calls; ++i) {
                h.app().run_line(account_line(std::to_string(c) + "-" + std::to_string(i)));
                h.app().wait_idle();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::map<int, int> next; // per caller, the call whose reply comes next
    for (const auto& line : h.lines()) {
        ASSERT_TRUE(line.starts_with(account_line_prefix)) << line;
        const size_t dash = line.find('-');
        // The piece runs on past the dash, but stoi stops there: "2-7" gives caller 2, and below,
        // call 7.
        const int caller = std::stoi(line.substr(account_line_prefix.size(), dash));
        const int call = std::stoi(line.substr(dash + 1));
        // Replies of different callers may mix, but each caller's must count up from 0. A repeat
        // or a gap fails here, and missing last replies fail in the final loop.
        EXPECT_EQ(call, next[caller]) << line;
        next[caller] = call + 1;
        EXPECT_NE(line.find(R"(","ok":true,"reply":{"signedIn":false)"), std::string::npos) << line;
    }
    for (int c = 0; c < callers; ++c)
        EXPECT_EQ(next[c], calls) << "caller " << c;
}
