/*
 * Exercises the scene writer pool with hand-controlled jobs: how it shares a limited number of
 * permits, what outcome and progress a writer's end leaves behind, and how cancel, stop and a
 * closed gate play out. PoolRun queues the items and BlockedWriters supplies their jobs, which
 * hold until a test calls finish or the stop token fires. Outcomes come back by polling, through a
 * Poller or directly on the test thread, while events gather in the run's channel. Tests with
 * several writers in flight wait for a started count before they take a snapshot of the events.
 */
#include "ai/plan_run/scene_progress_reporting.h"
#include "ai/records/agent_progress.h"
#include "ai/writer/scene_writer_pool.h"
#include "model/agent_stream_event.h"
#include "pool_test_support.h"
#include "support/agent_run.h"
#include "support/eventually.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using model::AgentStreamEvent;
using pool_test::hang_guard;
using pool_test::phases;
using pool_test::Poller;
using pool_test::position_of;
using pool_test::progress_events;
using pool_test::title_of;

// Depends on the slot alone, so a test can call it again and compare the result with what came out
// of the pool.
ai::GeneratedSceneSource written(size_t slot)
{
    ai::GeneratedSceneSource source;
    source.clip.clip_id = "clip-" + std::to_string(slot);
    source.clip.layer = "scene";
    source.clip.role = "main";
    source.title = title_of(slot);
    source.source = "const sceneDurationFrames = 60;\n";
    source.duration_frames = 60;
    return source;
}

ai::SceneWriterFailure failure(std::string message, std::string_view role)
{
    // The message is copied, not moved, because the next initializer still reads it to build the
    // diagnostic.
    return ai::SceneWriterFailure {
        .message = message,
        .diagnostic = ai::progress_system_diagnostic(message),
        .role = role,
    };
}

// Writer jobs that stand in for a writer waiting on its model: each blocks until the test lets it
// finish (or the run stops it), then, like the real writer, reports its own last phase and ends
// with the outcome the test chose.
class BlockedWriters {
public:
    explicit BlockedWriters(const test_support::AgentRunFixture& run)
        : m_sink(run.sink)
    {
    }

    ai::SceneWriterJob job(size_t slot, const ai::SceneProgressIdentity& progress)
    {
        // The job captures this, so the writers have to outlive the pool that holds the jobs. The
        // progress identity is captured by value and does not depend on the caller's reference.
        return [this, slot, progress](llm::Usage& usage, std::stop_token stop) -> ai::SceneWriterOutcome {
            std::unique_lock lock(m_mutex);
            // Counted before the wait, so started() tells how many jobs were entered, including
            // those still blocked.
            ++m_started;
            // Jobs share one condition variable, and the predicate looks for this slot only:
            // finish(1) wakes them all, but the jobs for 0 and 2 go back to waiting. A stop
            // request ends the wait even with no outcome stored.
            m_changed.wait(lock, stop, [&] { return m_outcomes.contains(slot); });
            // Must come before the lookup below: after a stop the map may hold nothing for this
            // slot, and at() would throw. This path adds no usage and emits nothing.
            if (stop.stop_requested()) return std::unexpected(failure("stopped", "system"));
            ai::SceneWriterOutcome outcome = m_outcomes.at(slot);
            // Released before the event is sent, so the sink never runs under the lock that
            // finish() and started() need.
            lock.unlock();
            // Added for failures too, which is why every role in the outcome cases expects the
            // same 10, 20, 30.
            usage += llm::Usage {10, 20, 30};
            // A failed writer stays silent here, so a terminal phase such as "system_error" seen
            // by a test was reported outside the job.
            if (outcome) {
                ai::emit_scene_progress(
                    m_sink, progress, {"ready", 1, 0, std::nullopt, std::nullopt, false, std::nullopt});
            }
            return outcome;
        };
    }

    // May be called before the job has started: the stored outcome then makes its wait return at
    // once. The first outcome for a slot stays, since emplace ignores a second one.
    void finish(size_t slot, ai::SceneWriterOutcome outcome)
    {
        {
            std::lock_guard lock(m_mutex);
            m_outcomes.emplace(slot, std::move(outcome));
        }
        m_changed.notify_all();
    }

    size_t started() const
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    desktop_agent_runs::AgentEventSink m_sink;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::map<size_t, ai::SceneWriterOutcome> m_outcomes;
    // Only ever grows. With three writers at a time, a value of 4 means that a fourth got its
    // turn, not that four are running.
    size_t m_started = 0;
};

// Member order matters: the pool is declared last, so it is built from finished members and
// destroyed first, while the writers, sink and gate its jobs use still exist.
struct PoolRun {
    test_support::AgentRunFixture run;
    std::shared_ptr<tasks::Semaphore> gate = ai::make_writer_gate();
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    // Ends a stuck test by requesting a stop, which releases every blocked job. The copied
    // stop_source shares its state with the member, so the request reaches the pool's token.
    tasks::AbortHandle guard = tasks::after(hang_guard, [source = stop]() mutable { source.request_stop(); });
    BlockedWriters writers {run};
    std::vector<ai::SceneProgressIdentity> progress;
    ai::SceneWriterPool pool {gate, cancel, stop.get_token()};

    explicit PoolRun(size_t items)
    {
        for (size_t slot = 0; slot < items; ++slot) {
            // Kept so that a test can ask for a slot's phase after the run; the index in this
            // vector is the slot.
            progress.push_back(
                ai::scene_progress_identity("run-1", slot, title_of(slot), 0, "scene", "main"));
            ai::SceneWriterPoolTask task {
                .clip = written(slot).clip,
                .title = title_of(slot),
                .call_id = "main-writer-" + std::to_string(slot),
                .progress = progress.back(),
                .sink = run.sink,
                .slot = slot,
                .job = writers.job(slot, progress.back()),
            };
            // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
            // cannot be used in a constructor.
            EXPECT_TRUE(ai::add_scene_writer_pool_task(pool, std::move(task)));
        }
    }
    ~PoolRun() { guard.abort(); }

    // Returns a snapshot. Tests must call it again after each step to see later events.
    std::vector<AgentStreamEvent> events() const { return run.channel->events(); }
};

TEST(SceneWriterPool, ThreeOfFiveItemsWriteAtOnceAndEachOtherStartsOnlyAfterAnOutcome)
{
    PoolRun run(5);
    Poller poller(run.pool);

    // "writing" and toolStarted of the first three.
    ASSERT_TRUE(run.run.channel->wait_for(6));
    // The events do not prove that the job bodies were entered, so the count is awaited
    // separately.
    ASSERT_TRUE(test_support::eventually([&] { return run.writers.started() == 3; }));
    auto events = run.events();
    // Two events for each of slots 0 to 2 and nothing from slots 3 and 4, which are still waiting
    // for a permit.
    ASSERT_EQ(events.size(), 6u);
    for (size_t slot : {0, 1, 2}) {
        ASSERT_EQ(phases(events, slot), (std::vector<std::string> {"writing"})) << slot;
        const auto* writing = progress_events(events, slot).front();
        EXPECT_TRUE(writing->retryable);
        EXPECT_EQ(writing->generated_line_count, 0u);
        EXPECT_EQ(writing->retry_attempt, 0u);
        const AgentStreamEvent started {AgentStreamEvent::ToolStarted {"main-writer-" + std::to_string(slot),
            "scene_writer", "Writing scene main code · " + title_of(slot)}};
        // Compares whole events, so the call id, the tool name and the label must all match.
        const auto at = std::find(events.begin(), events.end(), started);
        ASSERT_NE(at, events.end()) << slot;
        EXPECT_LT(position_of(events, slot, "writing"), static_cast<size_t>(at - events.begin()));
    }

    // Finishing slot 1 first shows that outcomes arrive as writers end and not in slot order.
    run.writers.finish(1, written(1));
    auto first = poller.next();
    EXPECT_EQ(first.slot, 1u);
    ASSERT_TRUE(first.outcome.has_value());
    EXPECT_EQ(*first.outcome, written(1));
    EXPECT_EQ(first.usage, (llm::Usage {10, 20, 30}));

    ASSERT_TRUE(test_support::eventually([&] { return run.writers.started() == 4; }));
    events = run.events();
    // The freed permit goes to slot 3, and only after slot 1 has reported its last phase.
    EXPECT_LT(position_of(events, 1, "ready"), position_of(events, 3, "writing"));
    // position_of gives events.size() for a phase that is absent, so this says slot 4 has not
    // begun.
    EXPECT_EQ(position_of(events, 4, "writing"), events.size());

    // A failed writer must free its permit just as a successful one does, here for slot 4.
    run.writers.finish(0, std::unexpected(failure("Scene writer for Shot 0 stream failed: down", "system")));
    EXPECT_EQ(poller.next().slot, 0u);
    ASSERT_TRUE(test_support::eventually([&] { return run.writers.started() == 5; }));
    events = run.events();
    EXPECT_LT(position_of(events, 0, "system_error"), position_of(events, 4, "writing"));

    for (size_t slot : {4, 3, 2})
        run.writers.finish(slot, written(slot));
    std::vector<size_t> order;
    for (int count = 0; count < 3; ++count)
        order.push_back(poller.next().slot);
    poller.join();
    // The last three run concurrently and their order of arrival is not fixed, so they are
    // compared as a set.
    EXPECT_EQ(std::set<size_t>(order.begin(), order.end()), (std::set<size_t> {2, 3, 4}));
    EXPECT_EQ(run.gate->available(), ai::writer_gate_permits);
}

TEST(SceneWriterPool, ItemsWaitingWhenTheRunIsCanceledEndCanceledWithoutEverWriting)
{
    PoolRun run(5);
    Poller poller(run.pool);
    ASSERT_TRUE(test_support::eventually([&] { return run.writers.started() == 3; }));

    run.cancel->store(true);
    for (size_t slot = 0; slot < 3; ++slot)
        run.writers.finish(slot, written(slot));

    std::vector<ai::WriterPoolItem> items;
    // Five polls for five items: one that never wrote still yields its own outcome.
    for (int count = 0; count < 5; ++count)
        items.push_back(poller.next());
    poller.join();

    const auto events = run.events();
    for (const auto& item : items) {
        if (item.slot < 3) {
            EXPECT_TRUE(item.outcome.has_value()) << item.slot;
            continue;
        }
        ASSERT_FALSE(item.outcome.has_value()) << item.slot;
        EXPECT_EQ(item.outcome.error().message, title_of(item.slot) + " was canceled.");
        EXPECT_EQ(std::string_view(item.outcome.error().role), "canceled");
        EXPECT_FALSE(item.outcome.error().diagnostic.has_value());
        EXPECT_EQ(item.usage, llm::Usage {});
        // "canceled" is the sole phase, with no "writing" before it.
        EXPECT_EQ(phases(events, item.slot), (std::vector<std::string> {"canceled"}));
        const auto* canceled = progress_events(events, item.slot).front();
        EXPECT_FALSE(canceled->retryable);
        EXPECT_EQ(canceled->retry_attempt, 0u);
        EXPECT_FALSE(canceled->failure_kind.has_value());
        EXPECT_EQ(ai::scene_progress_phase(run.progress[item.slot]), "canceled");
    }
    for (const auto& event : events) {
        if (const auto* started = std::get_if<AgentStreamEvent::ToolStarted>(&event.data)) {
            EXPECT_NE(started->call_id, "main-writer-3");
            EXPECT_NE(started->call_id, "main-writer-4");
        }
    }
    EXPECT_EQ(run.writers.started(), 3u);
}

// One way for a writer to end and the progress expected from it. The last two fields are checked
// only when failure_kind is set.
struct FailureCase {
    std::string_view name;
    std::optional<std::string_view> role; // none: the writer succeeded
    std::vector<std::string> phases; // of the item, after "writing"
    std::optional<std::string> failure_kind;
    uint64_t retry_attempt = 0;
    bool retryable = false;
};

class SceneWriterPoolOutcomes : public testing::TestWithParam<FailureCase> { };

TEST_P(SceneWriterPoolOutcomes, AWritersEndBecomesTheScenesTerminalProgress)
{
    const FailureCase& param = GetParam();
    PoolRun run(1);
    const ai::SceneWriterOutcome outcome = param.role
        ? ai::SceneWriterOutcome(std::unexpected(failure("Shot 0 still fails", *param.role)))
        : ai::SceneWriterOutcome(written(0));
    // The outcome is stored before the first poll, so the job does not block and the test can poll
    // on its own thread.
    run.writers.finish(0, outcome);

    auto item = ai::poll_scene_writer_tasks(run.pool);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->slot, 0u);
    EXPECT_EQ(item->usage, (llm::Usage {10, 20, 30}));
    EXPECT_EQ(item->outcome, outcome);
    // Once the single item has been handed out, a further poll reports Closed instead of waiting.
    EXPECT_EQ(ai::poll_scene_writer_tasks(run.pool).error(), tasks::WaitError::Closed);

    const auto events = run.events();
    // The canceled case adds no phases, so there the expected list stays at "writing" alone: the
    // pool reports nothing more for a writer that ended canceled.
    std::vector<std::string> expected {"writing"};
    expected.insert(expected.end(), param.phases.begin(), param.phases.end());
    EXPECT_EQ(phases(events, 0), expected);
    if (param.failure_kind) {
        const auto* last = progress_events(events, 0).back();
        EXPECT_EQ(last->failure_kind, param.failure_kind);
        EXPECT_EQ(last->retry_attempt, param.retry_attempt);
        EXPECT_EQ(last->retryable, param.retryable);
        EXPECT_EQ(last->generated_line_count, 0u);
        EXPECT_EQ(last->max_retry_attempts, 8u);
        EXPECT_EQ(last->diagnostic, outcome.error().diagnostic);
        EXPECT_EQ(ai::scene_progress_phase(run.progress[0]), param.phases.back());
    }
    EXPECT_EQ(run.gate->available(), ai::writer_gate_permits);
}

// A system failure keeps attempt 0 and may be retried; model_code reports attempt 8, equal to the
// maximum of 8, and may not. The names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Roles, SceneWriterPoolOutcomes,
    testing::Values(FailureCase {"success", std::nullopt, {"ready"}, std::nullopt, 0, false},
        FailureCase {"system", "system", {"system_error"}, "system", 0, true},
        FailureCase {"model_code", "model_code", {"skipped"}, "model_code", 8, false},
        FailureCase {"canceled", "canceled", {}, std::nullopt, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SceneWriterPool, AClosedGateRefusesEveryItemWithTheSystemFailureAndNoProgress)
{
    PoolRun run(2);
    // The items were added while the gate was still open, so the empty event list below also shows
    // that adding an item does not by itself start its writer.
    run.gate->close();
    for (size_t count = 0; count < 2; ++count) {
        auto item = ai::poll_scene_writer_tasks(run.pool);
        ASSERT_TRUE(item.has_value());
        ASSERT_FALSE(item->outcome.has_value());
        const auto& refused = item->outcome.error();
        EXPECT_EQ(refused.message, "The local scene-writer concurrency gate closed unexpectedly.");
        EXPECT_EQ(refused.diagnostic, ai::progress_system_diagnostic(refused.message));
        EXPECT_EQ(std::string_view(refused.role), "system");
        EXPECT_EQ(item->usage, llm::Usage {});
    }
    EXPECT_TRUE(run.events().empty());
    EXPECT_EQ(run.writers.started(), 0u);
    EXPECT_EQ(ai::scene_progress_phase(run.progress[0]), "queued");
}

TEST(SceneWriterPool, AStoppedRunReportsNothingMoreForItsWritersAndGivesEveryPermitBack)
{
    PoolRun run(5);
    Poller poller(run.pool);
    ASSERT_TRUE(test_support::eventually([&] { return run.writers.started() == 3; }));
    // All six start events must be in before the stop, or the count of 6 afterwards would prove
    // nothing.
    ASSERT_TRUE(run.run.channel->wait_for(6));

    run.stop.request_stop();
    poller.join();
    EXPECT_EQ(ai::poll_scene_writer_tasks(run.pool).error(), tasks::WaitError::Closed);
    // Only the three starts: the stopped writers' failures were reported by nobody.
    EXPECT_EQ(run.events().size(), 6u);
    // Both the permits of the three stopped writers and the places of the two in the queue must be
    // given up.
    EXPECT_EQ(run.gate->available(), ai::writer_gate_permits);
    EXPECT_EQ(run.gate->waiting(), 0u);
    // The phases stay where the stop found them: the started slot at "writing", the waiting one at
    // "queued".
    EXPECT_EQ(ai::scene_progress_phase(run.progress[0]), "writing");
    EXPECT_EQ(ai::scene_progress_phase(run.progress[4]), "queued");
}

} // namespace
