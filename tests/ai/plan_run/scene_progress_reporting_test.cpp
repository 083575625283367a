/*
 * Follows the progress of planned scenes from the identities computed out of a plan, through the
 * events sent for them, to the counts of finished scenes. Emitting progress does two things: it
 * stores the phase in the identity's status cell and sends an event through the run's sink. Copies
 * of an identity share that cell, so a phase stored by a writer shows up in the list that is
 * counted. Tests that read the channel take its body count before emitting, because the new event
 * is found at that index. Director progress has no identity and numbers its events with a counter
 * owned by the caller.
 */
#include "ai/plan_run/scene_progress_reporting.h"
#include "plan_builders.h"
#include "support/agent_run.h"

#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using model::AgentStreamEvent;

using plan_test::scene;
using plan_test::seam;

// The bodies the channel received after the first `skip`.
std::vector<std::string> bodies_after(const test_support::AgentRunFixture& run, size_t skip)
{
    const auto all = run.channel->bodies();
    // The clamp gives an empty list when `skip` is beyond the end, where the bare addition would
    // form an invalid iterator.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
}

// Leaves the identity's status cell poisoned, as a writer that threw while holding it would.
void poison(const ai::SceneProgressIdentity& identity)
{
    try {
        // `held` must still be alive when the exception is thrown: the cell is poisoned by the
        // lock being released during unwinding.
        auto held = identity.status->lock();
        ASSERT_TRUE(held);
        throw std::runtime_error("writer failed mid-update");
    } catch (const std::runtime_error&) {
    }
    // A failed ASSERT returns from this helper only; the calling test would carry on.
    ASSERT_TRUE(identity.status->is_poisoned());
}

TEST(PlannedSceneProgressIdentities, NewScenesStartWhereTheScenesBeforeThemEndMinusOverlaps)
{
    // `start` is the frame where the first new scene goes, `existing` holds names already in
    // normalised form, and `starts` lists the expected start frame of each planned scene.
    struct Case {
        const char* name;
        std::vector<ai::DirectorScenePlan> scenes;
        std::vector<ai::DirectorSeamPlan> seams;
        uint32_t start;
        ai::ExistingSceneNames existing;
        std::vector<uint32_t> starts;
    };
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    // A scene starts at the running end minus the overlap of the seam before it: 90 - 12 = 78 for
    // the dissolve. Cuts are passed over when looking for that seam, so of cut 5, wipe 10 and
    // dissolve 20 the wipe counts and gives 80. An overlap of 50 on a running end of 10 stops at
    // 0. With start 100, A ends at 190; the existing scene adds nothing and its seam pulls nothing
    // back, so C is at 190 too.
    const std::vector<Case> cases = {
        {"back to back", {scene("A", 90), scene("B", 60), scene("C", 30)}, {}, 0, {}, {0, 90, 150}},
        {"a dissolve pulls the next scene back", {scene("A", 90), scene("B", 60)}, {seam(1, "dissolve", 12)},
            0, {}, {0, 78}},
        {"a cut pulls nothing back", {scene("A", 90), scene("B", 60)}, {seam(1, "cut", 12)}, 0, {}, {0, 90}},
        {"a kind other than exactly cut overlaps", {scene("A", 90), scene("B", 60)}, {seam(1, "Cut", 12)}, 0,
            {}, {0, 78}},
        {"the first matching seam counts", {scene("A", 90), scene("B", 60)},
            {seam(1, "cut", 5), seam(1, "wipe", 10), seam(1, "dissolve", 20)}, 0, {}, {0, 80}},
        {"a transition longer than the running start gives 0", {scene("A", 10), scene("B", 60)},
            {seam(1, "wipe", 50)}, 0, {}, {0, 0}},
        {"an existing scene takes no room", {scene("A", 90), scene("Intro: The Map!", 60), scene("C", 30)},
            {seam(2, "dissolve", 10)}, 100, {"introthemap"}, {100, 190, 190}},
        {"the running start saturates", {scene("A", max), scene("B", 5), scene("C", 5)}, {}, 10, {},
            {10, max, max}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identities
            = ai::planned_scene_progress_identities("r1", c.scenes, c.seams, c.start, c.existing);
        // Existing scenes get an identity as well, which keeps `scene_index` equal to the position
        // in the plan.
        ASSERT_EQ(identities.size(), c.starts.size());
        for (size_t i = 0; i < identities.size(); ++i) {
            EXPECT_EQ(identities[i].start_frame, c.starts[i]) << "scene " << i;
            EXPECT_EQ(identities[i].scene_index, i);
            EXPECT_EQ(identities[i].layer, "scene");
            EXPECT_EQ(identities[i].label, c.scenes[i].title);
            EXPECT_EQ(identities[i].build_key, "desktop:r1:scene:" + std::to_string(i));
            EXPECT_EQ(identities[i].idempotency_key, "desktop:r1:scene:" + std::to_string(i) + ":v1");
        }
    }
}

TEST(PlannedSceneProgressIdentities, SharedLayersFollowTheMainScenesAndAreKeyedByTheirRole)
{
    timeutil::FakeClock clock;
    // The clock is read when the identities are made, and this value must come back as
    // `created_at`.
    clock.set_ms(1'700'000'000'123);
    ai::DirectorSharedLayerPlan background;
    background.title = "Field";
    background.layer = "background";
    background.role = "persistent";
    background.start_frame = 0;
    ai::DirectorSharedLayerPlan foreground = background;
    foreground.title = "Notes";
    foreground.layer = "foreground";
    foreground.start_frame = 20;
    // Shares layer and role with `background`, so only the index at the end of the key can tell
    // the two apart.
    ai::DirectorSharedLayerPlan late = background;
    late.start_frame = 10;

    // 5 is the index given to the first layer, and the large number is the frame the layers' own
    // starts are added to. The indexes run on as 5, 6 and 7.
    const auto identities = ai::planned_shared_layer_progress_identities(
        "r1", {background, foreground, late}, 5, 4294967290u, clock);
    ASSERT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities[0].build_key, "desktop:r1:background:persistent:5");
    EXPECT_EQ(identities[0].idempotency_key, "desktop:r1:background:persistent:5:v1");
    EXPECT_EQ(identities[0].label, "Field · persistent");
    EXPECT_EQ(identities[0].start_frame, 4294967290u);
    EXPECT_EQ(identities[0].created_at, 1'700'000'000'123u);
    EXPECT_EQ(identities[1].build_key, "desktop:r1:foreground:persistent:6");
    EXPECT_EQ(identities[1].layer, "foreground");
    // 4294967290 + 20 does not fit in 32 bits, so the start is held at the maximum instead of
    // wrapping to a small frame.
    EXPECT_EQ(identities[1].start_frame, 4294967295u);
    EXPECT_EQ(identities[2].scene_index, 7u);
    // A new identity already has a phase before anything has been emitted for it.
    EXPECT_EQ(ai::scene_progress_phase(identities[2]), "queued");
}

TEST(EmitSceneProgress, SendsTheCompactEventInKeyOrderWithTheLineCountCapped)
{
    timeutil::FakeClock clock;
    clock.set_ms(1000);
    const auto identity = ai::scene_progress_identity("run-1", 2, "Intro", 90, "scene", "scene", clock);
    // Moving the clock between creation and emission separates the two times in the event:
    // `createdAt` stays 1000 while `updatedAt` is 2500.
    clock.set_ms(2500);
    test_support::AgentRunFixture run;
    const size_t before = run.channel->bodies().size();

    // The 250000 generated lines exceed the cap and are sent as 100000. Of the diagnostic only the
    // message is given here; its code, hint and API family are filled in by
    // `progress_system_diagnostic`.
    ai::emit_scene_progress(run.sink, identity,
        {"retrying", 250'000, 3, ai::progress_system_diagnostic("Endpoint down"), "model_code", true,
            std::string("scene-9")},
        clock);

    ASSERT_TRUE(run.channel->wait_for(before + 1));
    const auto sent = bodies_after(run, before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
        R"({"type":"sceneProgress","runId":"run-1","buildKey":"desktop:run-1:scene:2",)"
        R"("idempotencyKey":"desktop:run-1:scene:2:v1","sceneIndex":2,"sceneId":"scene-9","label":"Intro",)"
        R"("startFrame":90,"layer":"scene","phase":"retrying","generatedLineCount":100000,"retryAttempt":3,)"
        R"("maxRetryAttempts":8,"diagnostic":{"code":"desktop_scene_system_error","message":"Endpoint down",)"
        R"("hint":"Retry when the local model endpoint and editor validator are available.","apiFamily":"pixi"},)"
        R"("failureKind":"model_code","retryable":true,"createdAt":1000,"updatedAt":2500})");
    // The identity is const, yet its phase has changed, because the phase lives in the cell that
    // `status` points to.
    EXPECT_EQ(ai::scene_progress_phase(identity), "retrying");
    // Durable: the journal keeps it too.
    const auto journal = run.journal();
    ASSERT_FALSE(journal.events.empty());
    EXPECT_EQ(journal.events.back().tag(), "sceneProgress");
}

TEST(EmitSceneProgress, LeavesOutTheAbsentKeys)
{
    timeutil::FakeClock clock;
    const auto identity = ai::scene_progress_identity("r", 0, "A", 0, "scene", "scene", clock);
    test_support::AgentRunFixture run;
    const size_t before = run.channel->bodies().size();
    ai::emit_scene_progress(
        run.sink, identity, {"queued", 0, 0, std::nullopt, std::nullopt, true, std::nullopt}, clock);
    ASSERT_TRUE(run.channel->wait_for(before + 1));
    // Absent optionals drop their keys altogether instead of sending null: there is no `sceneId`,
    // `diagnostic` or `failureKind`. Zero counts are still written. The clock was never set and
    // reads 0.
    EXPECT_EQ(bodies_after(run, before).at(0),
        R"({"type":"sceneProgress","runId":"r","buildKey":"desktop:r:scene:0","idempotencyKey":"desktop:r:scene:0:v1",)"
        R"("sceneIndex":0,"label":"A","startFrame":0,"layer":"scene","phase":"queued","generatedLineCount":0,)"
        R"("retryAttempt":0,"maxRetryAttempts":8,"retryable":true,"createdAt":0,"updatedAt":0})");
}

TEST(EmitSceneProgress, APhaseStoredThroughACopyIsSeenThroughTheOriginal)
{
    const auto original = ai::scene_progress_identity("r", 0, "A", 0, "scene", "scene");
    test_support::AgentRunFixture run;
    {
        // The copy is gone by the time the phase is read below, so the value must have been kept
        // in the shared cell.
        const ai::SceneProgressIdentity writer_copy = original;
        ai::emit_scene_progress(
            run.sink, writer_copy, {"validating", 12, 0, std::nullopt, std::nullopt, true, std::nullopt});
    }
    EXPECT_EQ(ai::scene_progress_phase(original), "validating");

    // Copied into the list before "saved" is emitted, so the count below is right only if the
    // list's copy sees later phases.
    std::vector<ai::SceneProgressIdentity> driver_list = {original};
    ai::emit_scene_progress(
        run.sink, original, {"saved", 12, 0, std::nullopt, std::nullopt, false, std::nullopt});
    EXPECT_EQ(ai::terminal_scene_progress_counts(driver_list), (ai::TerminalSceneProgressCounts {1, 0, 0}));
}

TEST(EmitSceneProgress, APoisonedStatusCellKeepsItsPhaseButTheEventStillGoesOut)
{
    const auto identity = ai::scene_progress_identity("r", 0, "A", 0, "scene", "scene");
    const auto healthy = ai::scene_progress_identity("r", 1, "B", 0, "scene", "scene");
    // Poisoned before the first emission, so the phase "saved" can no longer be stored in this
    // cell.
    poison(identity);
    test_support::AgentRunFixture run;
    const size_t before = run.channel->bodies().size();

    ai::emit_scene_progress(
        run.sink, identity, {"saved", 1, 0, std::nullopt, std::nullopt, false, std::nullopt});
    ai::emit_scene_progress(run.sink, healthy, {"skipped", 1, 0, std::nullopt, "input", false, std::nullopt});

    ASSERT_TRUE(run.channel->wait_for(before + 2));
    const auto events = run.channel->events();
    // The event takes its phase from the update passed in, not from the cell, so it still says
    // "saved".
    const auto& sent = std::get<AgentStreamEvent::SceneProgress>(events.at(before).data);
    EXPECT_EQ(sent.phase, "saved");
    // Reading a poisoned cell gives no phase at all, not the last one stored.
    EXPECT_FALSE(ai::scene_progress_phase(identity));
    // The poisoned cell counts nothing; the healthy one still does.
    const std::vector<ai::SceneProgressIdentity> identities = {identity, healthy};
    EXPECT_EQ(ai::terminal_scene_progress_counts(identities), (ai::TerminalSceneProgressCounts {0, 1, 0}));
}

TEST(EmitSceneProgress, ARunThatHasEndedDropsTheEventWithoutFailingTheWriter)
{
    const auto identity = ai::scene_progress_identity("r", 0, "A", 0, "scene", "scene");
    test_support::AgentRunFixture run;
    ASSERT_TRUE(test_support::end_run(run.handle, desktop_agent_runs::AgentRunTerminal::failed("stopped")));
    // Taken after the run has ended, so only an event that slipped through could change the count.
    const size_t before = run.channel->bodies().size();

    ai::emit_scene_progress(
        run.sink, identity, {"writing", 0, 0, std::nullopt, std::nullopt, true, std::nullopt});

    EXPECT_EQ(run.channel->bodies().size(), before);
    // The phase is stored even though nothing was sent, so the counts do not depend on delivery.
    EXPECT_EQ(ai::scene_progress_phase(identity), "writing");
}

TEST(EmitDirectorProgress, SendsTheCompactEventWithTheRaisedCounterAndTokenTotals)
{
    // `counter` is passed by reference and raised before use: 4 gives an event id ending in 5 and
    // leaves 5 behind. At the maximum it stays put, so further events would repeat that number.
    struct Case {
        const char* name;
        uint32_t counter;
        std::optional<ai::AgentTokenUsage> usage;
        std::string body;
        uint32_t counter_after;
    };
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    // The total sent is the larger of the reported total and input plus output: 10 + 5 with a
    // reported 12 gives 15, with a reported 20 gives 20. Without usage all three token fields are
    // sent as 0.
    const std::vector<Case> cases = {
        {"first event without usage", 0, std::nullopt,
            R"({"type":"directorProgress","eventId":"r1:creative_director_plan:start:1","runId":"r1",)"
            R"("stage":"creative_director_plan","event":"start","message":"Planning 3 scenes","startedAt":5,)"
            R"("durationMs":7,"inputTokens":0,"outputTokens":0,"totalTokens":0})",
            1},
        {"reported total below the sum", 4, ai::AgentTokenUsage {10, 5, 12},
            R"({"type":"directorProgress","eventId":"r1:creative_director_plan:start:5","runId":"r1",)"
            R"("stage":"creative_director_plan","event":"start","message":"Planning 3 scenes","startedAt":5,)"
            R"("durationMs":7,"inputTokens":10,"outputTokens":5,"totalTokens":15})",
            5},
        {"reported total above the sum", 1, ai::AgentTokenUsage {10, 5, 20},
            R"({"type":"directorProgress","eventId":"r1:creative_director_plan:start:2","runId":"r1",)"
            R"("stage":"creative_director_plan","event":"start","message":"Planning 3 scenes","startedAt":5,)"
            R"("durationMs":7,"inputTokens":10,"outputTokens":5,"totalTokens":20})",
            2},
        {"the counter stays at its maximum", max, std::nullopt,
            R"({"type":"directorProgress","eventId":"r1:creative_director_plan:start:4294967295","runId":"r1",)"
            R"("stage":"creative_director_plan","event":"start","message":"Planning 3 scenes","startedAt":5,)"
            R"("durationMs":7,"inputTokens":0,"outputTokens":0,"totalTokens":0})",
            max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::AgentRunFixture run;
        const size_t before = run.channel->bodies().size();
        uint32_t counter = c.counter;
        // The line break and the runs of spaces are there on purpose; each must shrink to one
        // space, giving "Planning 3 scenes" in the body.
        ai::emit_director_progress(run.sink, "r1", counter, "creative_director_plan", "start",
            "Planning\n 3   scenes", 5, 7, c.usage);
        ASSERT_TRUE(run.channel->wait_for(before + 1));
        EXPECT_EQ(bodies_after(run, before).at(0), c.body);
        EXPECT_EQ(counter, c.counter_after);
    }
}

TEST(EmitDirectorProgress, BoundsTheMessageTo360Characters)
{
    test_support::AgentRunFixture run;
    const size_t before = run.channel->bodies().size();
    uint32_t counter = 0;
    ai::emit_director_progress(run.sink, "r1", counter, "creative_director_orchestrator", "warning",
        std::string(400, 'x'), 0, 0, std::nullopt);
    ASSERT_TRUE(run.channel->wait_for(before + 1));
    const auto events = run.channel->events();
    const auto& sent = std::get<AgentStreamEvent::DirectorProgress>(events.at(before).data);
    // The ellipsis is part of the limit: 359 kept characters plus one make 360. The limit counts
    // characters, not bytes, as the ellipsis takes three bytes in UTF-8.
    EXPECT_EQ(sent.message, std::string(359, 'x') + "…");
}

} // namespace
