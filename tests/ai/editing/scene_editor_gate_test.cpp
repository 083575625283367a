/*
 * Checks how scene editors share a limited number of slots, and what cancelling, closing the
 * semaphore or aborting does to running and queued targets. Some tests drive the whole edit
 * sequence, others call the gates directly with their own semaphore so that permits can be
 * counted. Leaving draft requests unanswered holds editors inside validation, which gives the
 * tests a steady state to inspect. The blocking call then runs on a second thread while the test
 * thread waits for events, answers drafts or requests the stop.
 */
#include "ai/editing/scene_editor_gate.h"
#include "ai/editing/structured_scene_edit_sequence.h"
#include "edit_fixture.h"
#include "platform/tasks.h"
#include "project/load.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <stop_token>

namespace edit_test {
namespace {

class EditorGates : public EditFixture {
protected:
    void SetUp() override
    {
        EditFixture::SetUp();
        add_scene("Fourth");
        add_scene("Fifth");
        // Loading comes after both scenes are added, so loaded holds all five; the tests index it
        // up to 4.
        loaded = *project::load_project_from_root(root);
    }

    // The outer result carries an error, and an empty optional inside it means the run was
    // stopped. The default token has no stop source, so a run that uses it cannot be aborted.
    Result<std::optional<ai::StructuredEditOutcome>> edit(
        std::vector<std::string> ids, std::stop_token stop = {})
    {
        return ai::generate_structured_scene_edit_sequence(run_context(),
            {ids, "Warm the accent", root, std::nullopt, writer_agent(), loaded, json::Array {},
                json::Array {}, json::Array {}},
            stop);
    }

    // One scripted reply per scene is enough here, because no draft in these tests is answered
    // with a finding that would call for a repair.
    static std::vector<llm::ScriptedTurn> patch() { return {llm::ScriptedTurn::reply(accent_patch())}; }

    static std::map<std::string, std::vector<llm::ScriptedTurn>> all_patch()
    {
        return {{"Intro", patch()}, {"Middle", patch()}, {"Outro", patch()}, {"Fourth", patch()},
            {"Fifth", patch()}};
    }

    // The name has to be compared because validators announce themselves with ToolStarted too.
    static size_t editors_started(const std::vector<AgentStreamEvent>& sent)
    {
        return static_cast<size_t>(std::ranges::count_if(sent, [](const AgentStreamEvent& e) {
            const auto* started = std::get_if<AgentStreamEvent::ToolStarted>(&e.data);
            return started && started->name == "scene_editor";
        }));
    }

    const std::vector<std::string> five {"intro", "middle", "outro", "fourth", "fifth"};
};

// Index of the first event that satisfies `is`; the event count when none does.
template<class Is>
size_t first_index(const std::vector<AgentStreamEvent>& sent, Is is)
{
    return static_cast<size_t>(std::ranges::find_if(sent, is) - sent.begin());
}

TEST_F(EditorGates, FiveTargetsStartThreeEditorsAndTheFourthOnlyWhenATaskEnds)
{
    // The first three drafts are left to the test; the later ones are answered at once.
    start(all_patch(), [](const AgentStreamEvent::DraftDiagnosticsRequested& request, const auto&) {
        // Ignoring a draft keeps its editor waiting for a report, and thereby its slot taken,
        // until the test answers by hand.
        const bool first_three = request.scene_name == "Intro" || request.scene_name == "Middle"
            || request.scene_name == "Outro";
        return first_three ? Decision {Ignore {}} : Decision {Answer {}};
    });
    // edit blocks until all targets are done, so it needs its own thread while this one supplies
    // the answers.
    auto running = std::async(std::launch::async, [&] { return edit(five); });
    ASSERT_TRUE(wait_until([](const auto& sent) {
        return std::ranges::count_if(sent, [](const AgentStreamEvent& e) {
            return std::holds_alternative<AgentStreamEvent::DraftDiagnosticsRequested>(e.data);
        }) == 3;
    }));
    // Each of the three has finished its editor call, yet the slots stay taken through validation.
    EXPECT_EQ(editors_started(events()), 3u);
    std::vector<std::string> ids;
    for (const auto& draft : drafts())
        ids.push_back(draft.request_id);
    // An empty list of findings lets the first draft pass, which ends that task and frees one slot
    // for the fourth target.
    EXPECT_EQ(answer(ids[0], {}), "true");
    ASSERT_TRUE(wait_until([](const auto& sent) { return editors_started(sent) == 4; }));
    EXPECT_EQ(answer(ids[1], {}), "true");
    EXPECT_EQ(answer(ids[2], {}), "true");
    const auto outcome = running.get();
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "stopped" : outcome.error());
    // The ids come back in the order requested, although the editors need not end in that order.
    EXPECT_EQ((*outcome)->scene_ids, five);

    const auto sent = events();
    // If no ready event was sent, this index equals the event count and the comparison at the end
    // fails.
    const size_t first_ready = first_index(sent, [](const AgentStreamEvent& e) {
        const auto* p = std::get_if<AgentStreamEvent::EditProgress>(&e.data);
        return p && p->stage == "ready";
    });
    const size_t fourth_started = first_index(sent, [](const AgentStreamEvent& e) {
        const auto* started = std::get_if<AgentStreamEvent::ToolStarted>(&e.data);
        // Call ids count from zero, so the suffix 3 belongs to the fourth target.
        return started && started->call_id == "scene-editor-3";
    });
    EXPECT_LT(first_ready, fourth_started);
}

class DirectGates : public EditorGates {
protected:
    // Runs the gates of the first four scenes over `slots`; the outcomes in target order.
    std::vector<ai::SceneEditorOutcome> run_gates(std::shared_ptr<tasks::Semaphore> slots)
    {
        std::vector<ai::SceneEditorTaskInputs> targets;
        for (size_t index = 0; index < 4; ++index) {
            const model::LoadedScene& scene = loaded.scenes[index];
            // The index stored here comes back as target_index in the outcome, which is what ties
            // an outcome to its scene.
            targets.push_back(ai::SceneEditorTaskInputs {writer_agent(), "{}", scene.scene.name,
                scene.scene.id, scene.scene.code_path, scene.code, 90, "scene", 1280, 720, 30, {}, run_id,
                index, std::make_shared<const ai::EditorRepairInstructions>()});
        }
        // The last member is an empty stop token, so these runs end only by finishing their
        // targets.
        const ai::SceneEditorRun editor_run {
            ai::EditEventSender(run->sink), handles(), &ai::steady_wait_clock(), {}};
        std::vector<ai::SceneEditorOutcome> outcomes;
        // The return value is true when the gates ran to their end; an aborted run returns false.
        EXPECT_TRUE(ai::run_scene_editor_gates(std::move(targets), editor_run, std::move(slots),
            [&](ai::SceneEditorOutcome o) { outcomes.push_back(std::move(o)); }));
        // Outcomes are handed over as targets end, so sorting restores the target order that the
        // callers index by.
        std::ranges::sort(outcomes, {}, &ai::SceneEditorOutcome::target_index);
        return outcomes;
    }
};

TEST_F(DirectGates, ACancelNoticedAtTheGrantFailsTheTargetWithoutAnnouncingIt)
{
    start(all_patch());
    // The flag is set before the gates start, so every target finds it as soon as it gets its
    // slot. Unlike an abort, a cancel still hands over one outcome per target.
    control->handles.cancel_requested->store(true);
    const auto slots = std::make_shared<tasks::Semaphore>(ai::scene_editor_slots);
    const auto outcomes = run_gates(slots);
    ASSERT_EQ(outcomes.size(), 4u);
    for (size_t index = 0; index < 4; ++index) {
        const auto* failure = std::get_if<ai::SceneWriterFailure>(&outcomes[index].result);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, loaded.scenes[index].scene.name + " edit was canceled.");
        EXPECT_EQ(failure->role, "canceled");
        EXPECT_FALSE(failure->diagnostic);
        EXPECT_EQ(outcomes[index].target_index, index);
        EXPECT_EQ(outcomes[index].usage, llm::Usage {});
    }
    // No editor was announced and no model call made, and below the permits are all back, so a
    // target that gives up at the grant must still release its slot.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(model->request_count(), 0u);
    EXPECT_EQ(slots->available(), ai::scene_editor_slots);
}

TEST_F(DirectGates, AClosedSemaphoreFailsEveryTargetAsASystemFailure)
{
    start(all_patch());
    const auto slots = std::make_shared<tasks::Semaphore>(ai::scene_editor_slots);
    // Closing before the run means that no target can obtain a permit. This is reported as a
    // system failure with a diagnostic, where a cancel has none.
    slots->close();
    const auto outcomes = run_gates(slots);
    ASSERT_EQ(outcomes.size(), 4u);
    for (const auto& outcome : outcomes) {
        const auto* failure = std::get_if<ai::SceneWriterFailure>(&outcome.result);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, "The local scene-editor concurrency gate closed unexpectedly.");
        EXPECT_EQ(failure->role, "system");
        ASSERT_TRUE(failure->diagnostic);
        EXPECT_EQ(failure->diagnostic->code, "desktop_scene_system_error");
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(DirectGates, AnAbortReleasesEveryPermitAndSendsNothingMore)
{
    start(all_patch(), [](const auto&, const auto&) { return Decision {Ignore {}}; });
    const auto slots = std::make_shared<tasks::Semaphore>(ai::scene_editor_slots);
    std::stop_source abort;
    std::vector<ai::SceneEditorTaskInputs> targets;
    for (size_t index = 0; index < 5; ++index) {
        const model::LoadedScene& scene = loaded.scenes[index];
        targets.push_back(
            ai::SceneEditorTaskInputs {writer_agent(), R"({"scene":{"name":")" + scene.scene.name + "\"}}",
                scene.scene.name, scene.scene.id, scene.scene.code_path, scene.code, 90, "scene", 1280, 720,
                30, {}, run_id, index, std::make_shared<const ai::EditorRepairInstructions>()});
    }
    // The sender is kept in a variable because the test shuts it later, while the editors are
    // still running.
    const ai::EditEventSender sender(run->sink);
    const ai::SceneEditorRun editor_run {sender, handles(), &ai::steady_wait_clock(), abort.get_token()};
    size_t handed = 0;
    auto running = std::async(std::launch::async, [&] {
        // The counter is read only after running.get() returns, when the worker thread has
        // finished with it.
        return ai::run_scene_editor_gates(std::move(targets), editor_run, slots, [&](auto) { ++handed; });
    });
    ASSERT_TRUE(wait_until([](const auto& sent) {
        return std::ranges::count_if(sent, [](const AgentStreamEvent& e) {
            return std::holds_alternative<AgentStreamEvent::DraftDiagnosticsRequested>(e.data);
        }) == 3;
    }));
    // Three editors wait for draft reports and hold every permit, while the other two targets are
    // queued.
    EXPECT_EQ(slots->available(), 0u);
    // The sender is shut before the stop is requested, so editors that wake up and unwind have no
    // way left to send events.
    sender.shut();
    abort.request_stop();
    EXPECT_FALSE(running.get());
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(slots->available(), ai::scene_editor_slots);
    // The two queued targets must leave the queue as well, or a later release could go to a waiter
    // that is gone.
    EXPECT_EQ(slots->waiting(), 0u);
    EXPECT_EQ(editors_started(events()), 3u);
}

TEST_F(EditorGates, AnAbortStopsEveryEditorSendsNothingMoreAndSavesNothing)
{
    start(all_patch(), [](const auto&, const auto&) { return Decision {Ignore {}}; });
    const auto before = files();
    const uint64_t revision = control->handles.revision->load();
    std::stop_source abort;
    auto running = std::async(std::launch::async, [&] { return edit(five, abort.get_token()); });
    ASSERT_TRUE(wait_until([](const auto& sent) {
        return std::ranges::count_if(sent, [](const AgentStreamEvent& e) {
            return std::holds_alternative<AgentStreamEvent::DraftDiagnosticsRequested>(e.data);
        }) == 3;
    }));
    abort.request_stop();
    // The count is taken once request_stop has returned, so the comparison covers everything the
    // editors do while they wind down.
    const size_t sent_at_abort = run->channel->bodies().size();
    const auto outcome = running.get();
    ASSERT_TRUE(outcome) << outcome.error();
    // A stopped sequence is not an error: the result holds a value, and that value is an empty
    // optional.
    EXPECT_FALSE(*outcome);
    const auto bodies = run->channel->bodies();
    EXPECT_EQ(bodies.size(), sent_at_abort) << bodies.back();
    EXPECT_EQ(editors_started(events()), 3u);
    // Files and revision are compared with their state before the run, since an abort must leave
    // the project as it was.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(control->handles.revision->load(), revision);
}

} // namespace
} // namespace edit_test
