// The writer pool running the real scene writer task: every writer call waits at the model's door
// until the test lets one through, and the front end finds every draft clean.

#include "ai/plan_run/scene_progress_reporting.h"
#include "ai/writer/pool_test_support.h"
#include "ai/writer/scene_writer_pool.h"
#include "ai/writer/scene_writer_task.h"
#include "writer_task_world.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace {

using model::AgentStreamEvent;
using pool_test::phases;
using pool_test::Poller;
using pool_test::position_of;
using pool_test::title_of;

// More than the three that may write at once, so that two items have to wait.
constexpr size_t item_count = 5;

// Five writer items of one run over one world; their model holds every call at its door.
struct PooledWriters {
    writer_test::WriterWorld world;
    // One scripted reply per item is enough because clean drafts need no repair call.
    std::shared_ptr<writer_test::GatedModel> model
        = std::make_shared<writer_test::GatedModel>(std::vector<llm::ScriptedTurn>(item_count,
            llm::ScriptedTurn::reply("function drawPixiFrame(app, frame) {}\n", llm::Usage {5, 7, 12})));
    std::shared_ptr<const ai::SceneWriterRunContext> context
        = std::make_shared<const ai::SceneWriterRunContext>(world.context());
    std::shared_ptr<tasks::Semaphore> gate = ai::make_writer_gate();
    std::stop_source stop;
    // Stops the run if a test hangs; the copied source shares its stop state with the member
    // above.
    tasks::AbortHandle guard
        = tasks::after(pool_test::hang_guard, [source = stop]() mutable { source.request_stop(); });
    std::vector<ai::SceneProgressIdentity> progress;
    // The pool gets the cancel flag of the same context that the writer tasks receive, so one
    // store reaches both the waiting items and the running writers.
    ai::SceneWriterPool pool {gate, context->diagnostics.cancel_requested, stop.get_token()};

    PooledWriters()
    {
        // An empty set of findings lets every draft pass on its first attempt.
        world.front_end([](const auto&) { return writer_test::Findings {}; });
        for (size_t slot = 0; slot < item_count; ++slot) {
            ai::SceneWriterTaskInput input = world.input(writer_test::writer_agent(model));
            input.title = title_of(slot);
            input.slot = slot;
            input.writer_call_id = "main-writer-" + std::to_string(slot);
            input.progress = ai::scene_progress_identity("run-1", slot, input.title, 30, "scene", "main");
            // Copied before the input is moved into the task below; the tests read each slot's
            // final phase through this copy.
            progress.push_back(input.progress);
            EXPECT_TRUE(ai::add_scene_writer_pool_task(
                pool, ai::scene_writer_pool_task_for(std::move(input), context)));
        }
    }
    // A test that left early on a failed assertion may still have calls held at the door. This
    // body runs before the members are destroyed, so those calls are let through before the pool
    // goes away.
    ~PooledWriters()
    {
        for (size_t count = 0; count < item_count; ++count)
            model->open();
        guard.abort();
    }
};

TEST(SceneWriterPoolWithWriters, ThreeOfFiveWritersWaitOnTheModelAndTheFourthStartsAfterAnOutcome)
{
    PooledWriters run;
    Poller poller(run.pool);

    ASSERT_TRUE(run.model->wait_entered(3));
    auto events = run.world.events();
    for (size_t slot : {0, 1, 2})
        EXPECT_EQ(phases(events, slot), (std::vector<std::string> {"writing"})) << slot;
    for (size_t slot : {3, 4})
        EXPECT_TRUE(phases(events, slot).empty()) << slot;

    // Lets one call through. Which of the three it is depends on timing, so the checks below use
    // first.slot and not a fixed slot.
    run.model->open();
    auto first = poller.next();
    ASSERT_LT(first.slot, 3u);
    ASSERT_TRUE(first.outcome.has_value()) << first.outcome.error().message;
    EXPECT_EQ(first.outcome->title, title_of(first.slot));
    // The scripted reply holds only the function, so the duration line was put in front by the
    // writer task.
    EXPECT_TRUE(first.outcome->source.starts_with("const sceneDurationFrames = 90;"));
    // Equal to the usage of one scripted turn, so the writer called the model once.
    EXPECT_EQ(first.usage, (llm::Usage {5, 7, 12}));

    ASSERT_TRUE(run.model->wait_entered(4));
    events = run.world.events();
    EXPECT_EQ(phases(events, first.slot), (std::vector<std::string> {"writing", "validating", "ready"}));
    // The permit passes on only after the first writer has reported "ready", and slot 3 is next in
    // line.
    EXPECT_LT(position_of(events, first.slot, "ready"), position_of(events, 3, "writing"));
    EXPECT_TRUE(phases(events, 4).empty());

    std::set<size_t> slots {first.slot};
    // Starts at 1 because one item is already out. Each round opens the door once and takes one
    // outcome.
    for (size_t count = 1; count < item_count; ++count) {
        run.model->open();
        auto item = poller.next();
        EXPECT_TRUE(item.outcome.has_value()) << item.slot;
        slots.insert(item.slot);
    }
    poller.join();
    // Five distinct slots from five outcomes: none was lost and none was handed out twice.
    EXPECT_EQ(slots.size(), item_count);
    for (size_t slot = 0; slot < item_count; ++slot)
        EXPECT_EQ(ai::scene_progress_phase(run.progress[slot]), "ready") << slot;
    EXPECT_EQ(run.gate->available(), ai::writer_gate_permits);
}

TEST(SceneWriterPoolWithWriters, ACancelWhileItemsWaitEndsEveryItemCanceledAndNoneAsASystemError)
{
    PooledWriters run;
    Poller poller(run.pool);
    ASSERT_TRUE(run.model->wait_entered(3));

    // Raised while three calls are still held, so their replies arrive in a run that is already
    // canceled and must not count as successes.
    run.world.cancel_flag().store(true);
    for (size_t count = 0; count < 3; ++count)
        run.model->open();
    std::set<size_t> slots;
    for (size_t count = 0; count < item_count; ++count) {
        auto item = poller.next();
        slots.insert(item.slot);
        ASSERT_FALSE(item.outcome.has_value()) << item.slot;
        EXPECT_EQ(item.outcome.error().role, ai::scene_failure_canceled) << item.slot;
        EXPECT_EQ(item.outcome.error().message, title_of(item.slot) + " was canceled.");
        // The writers that were called keep their usage; those never granted have none.
        const llm::Usage expected = item.slot < 3 ? llm::Usage {5, 7, 12} : llm::Usage {};
        EXPECT_EQ(item.usage, expected) << item.slot;
    }
    poller.join();
    EXPECT_EQ(slots.size(), item_count);

    const auto events = run.world.events();
    for (size_t slot = 0; slot < item_count; ++slot) {
        const auto seen = phases(events, slot);
        ASSERT_FALSE(seen.empty()) << slot;
        // Only the last phase is fixed here, since slots 0 to 2 had begun before the cancel.
        EXPECT_EQ(seen.back(), "canceled") << slot;
        // A position equal to the size of the list means the phase never occurred.
        EXPECT_EQ(position_of(events, slot, "system_error"), events.size()) << slot;
    }
    // The two that never got a permit go straight to "canceled", without "writing".
    for (size_t slot : {3, 4})
        EXPECT_EQ(phases(events, slot), (std::vector<std::string> {"canceled"})) << slot;
}

} // namespace
