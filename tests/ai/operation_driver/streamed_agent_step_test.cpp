// The streamed step with the real project-file tool on a project made through the dispatcher: what
// the front end sees, where the model is stopped, usage, errors, the turn limit, cancel, and the
// run's own writes put back when the project no longer loads at the checkpoint.

#include "streamed_step_fixture.h"
#include "support/invoke_driver.h"
#include "support/role_scripted_model.h"
#include "support/secret_runs.h"

#include <future>
#include <limits>

namespace streamed_step_test {
namespace {

using Events = std::vector<AgentStreamEvent>;

// The label comes before the name here, unlike in the event, so that the name can default to the
// project-file tool.
AgentStreamEvent started(std::string id, std::string label, std::string name = "project_fs")
{
    return {AgentStreamEvent::ToolStarted {std::move(id), std::move(name), std::move(label)}};
}
AgentStreamEvent finished(std::string id)
{
    return {AgentStreamEvent::ToolFinished {std::move(id), "project_fs"}};
}
AgentStreamEvent status(std::string text)
{
    return {AgentStreamEvent::ModelStatus {std::move(text)}};
}
// The total is given on its own because it need not be the sum of the other two figures, as the
// saturation test shows.
AgentStreamEvent usage(uint64_t input, uint64_t output, uint64_t total)
{
    return {AgentStreamEvent::Usage {input, output, total}};
}

TEST_F(StreamedStepFixture, OneWriteSendsTheToolEventsInOrderAndTheModelGetsNoRequestAfterItsResult)
{
    // The second turn is bait: if the step asked the model again after the accepted write, the
    // request count below would be 2.
    start({llm::ScriptedTurn::call("w1", "project_fs", write_call(intro_code, "blue"), {12, 4, 16}),
        llm::ScriptedTurn::reply("must never be asked for")});
    auto state = head();

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(state.changes_accepted);
    EXPECT_FALSE(state.final_reply_seen);
    EXPECT_FALSE(state.canceled);
    // The step uses up the registration. Another step on the same state needs a new one, or it
    // fails before its first request.
    EXPECT_FALSE(state.abort_registration);
    EXPECT_EQ(state.step_usage, (llm::Usage {12, 4, 16}));
    EXPECT_EQ(scripted->requests().size(), 1u);
    EXPECT_EQ(test_support::read_text(root / intro_code), scene_code("blue"));

    // Other event kinds are left out, so the count and positions below hold for these five tags
    // alone.
    const Events seen = events_of({"toolStarted", "toolFinished", "modelStatus", "projectChanged", "usage"});
    ASSERT_EQ(seen.size(), 8u);
    // One call is announced three times under the same id, each time more exactly: first that some
    // action is coming, then that it is a write, and last, after the usage event, with the path
    // from the complete arguments.
    EXPECT_EQ(seen[0], started("w1", "Preparing editor action\u2026"));
    EXPECT_EQ(seen[1], started("w1", "Writing scene update\u2026"));
    EXPECT_EQ(seen[2], usage(12, 4, 16));
    EXPECT_EQ(seen[3], started("w1", "Updating scene \u00b7 " + intro_code));
    ASSERT_EQ(seen[4].tag(), "projectChanged");
    // The accepted write raises the revision by one over the one the step began with.
    EXPECT_EQ(std::get<AgentStreamEvent::ProjectChanged>(seen[4].data).revision, state.step_revision + 1);
    EXPECT_EQ(seen[5], finished("w1"));
    EXPECT_EQ(seen[6], status("Thinking\u2026"));
    // The tool result first brings the ordinary "Thinking" status. The acceptance status follows
    // as the last event, since the step ends here instead of going back to the model.
    EXPECT_EQ(seen[7], status("Update accepted; validating before continuing\u2026"));
}

TEST_F(StreamedStepFixture, AChangeThatLeavesMoreScenesThanTheStepHeadHadIsAcceptedAsAScene)
{
    start({llm::ScriptedTurn::call("w1", "project_fs", write_call(intro_code, "blue"))});
    auto state = head();
    // As if the step had begun before the second scene was added.
    state.step_scene_count = 1;

    ASSERT_TRUE(ai::run_streamed_agent_step(state));

    // The project has two scenes and the state claims one, so the write counts as having added a
    // scene. With equal counts, as in the test before, the text speaks of an update.
    EXPECT_EQ(
        events_of({"modelStatus"}).back(), status("Scene accepted; validating before the next scene\u2026"));
}

TEST_F(StreamedStepFixture, AReplyWithoutCallsSendsItsTextAndEndsWithTheFinalReply)
{
    // The empty middle piece must not become an event of its own: three pieces give two deltas,
    // while the final reply joins them all.
    start({llm::ScriptedTurn {.text = {"Nothing ", "", "to change."}, .usage = {7, 3, 10}}});

    auto state = head();

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(state.final_reply_seen);
    EXPECT_FALSE(state.changes_accepted);
    EXPECT_EQ(state.final_reply, "Nothing to change.");
    EXPECT_EQ(state.step_usage, (llm::Usage {7, 3, 10}));
    const Events texts = events_of({"textDelta"});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], (AgentStreamEvent {AgentStreamEvent::TextDelta {"Nothing "}}));
    EXPECT_EQ(texts[1], (AgentStreamEvent {AgentStreamEvent::TextDelta {"to change."}}));
}

TEST_F(StreamedStepFixture, AKeyInTheModelsTextStreamedInPiecesNeverReachesThePageAndTheRestOfTheTextDoes)
{
    constexpr std::string_view key = "sk-proj-Q7fZ3kLm9XvB2nRt8YwE5aJc1HdG6pUs";
    const crypto::SecretString held(key);
    const std::string said = "Here is the key you gave me: " + std::string(key) + ". Keep it safe.";
    llm::ScriptedTurn turn;
    // The key is 40 characters long and starts at offset 29, so pieces of 12 spread it over four
    // of them. No single piece holds it whole, and a filter that looked at each piece alone would
    // miss it.
    for (size_t at = 0; at < said.size(); at += 12)
        turn.text.push_back(said.substr(at, 12));
    turn.usage = {7, 3, 10};
    start({turn});
    auto state = head();

    ASSERT_TRUE(ai::run_streamed_agent_step(state));

    std::string page_text;
    size_t pieces = 0;
    for (const AgentStreamEvent& event : events()) {
        // The whole body of each event is searched, not just the text deltas, so a leak through a
        // status or another event fails too.
        EXPECT_EQ(test_support::leaked_run(event.body(), key), "") << event.body();
        if (const auto* text = std::get_if<AgentStreamEvent::TextDelta>(&event.data)) {
            page_text += text->delta;
            ++pieces;
        }
    }
    // More than one delta shows that the text still streams and is not held back until the reply
    // is complete.
    EXPECT_GT(pieces, 1u);
    // The joined text is searched as well, because a part of the key split between two deltas
    // would show in neither of them.
    EXPECT_EQ(test_support::leaked_run(page_text, key), "") << page_text;
    // The text's end came with the usage event after it.
    EXPECT_EQ(page_text, "Here is the key you gave me: [redacted]. Keep it safe.");
}

TEST_F(StreamedStepFixture, ReasoningIsNoticedOnceBetweenToolResults)
{
    llm::ScriptedTurn first = llm::ScriptedTurn::call("r1", "project_fs", read_call(intro_code));
    // Three pieces of reasoning give one status. The tool result then resets the notice, so the
    // reasoning of the second turn is announced again.
    first.reasoning = {"Looking ", "at ", "the intro."};
    llm::ScriptedTurn second = llm::ScriptedTurn::reply("It is fine.");
    second.reasoning = {"Seen ", "it."};
    start({first, second});

    auto state = head();

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_TRUE(outcome) << outcome.error();
    const Events statuses = events_of({"modelStatus"});
    EXPECT_EQ(statuses,
        (Events {status("The model is reasoning\u2026"), status("Thinking\u2026"),
            status("The model is reasoning\u2026")}));
}

TEST_F(StreamedStepFixture, OfTwoInterleavedCallsOnlyTheFirstIsReportedUntilItsResult)
{
    llm::ScriptedTurn both;
    both.calls = {{"a", "project_fs", read_call(intro_code)}, {"b", "project_fs", read_call(outro_code)}};
    start({both, llm::ScriptedTurn::reply("Both read.")});

    auto state = head();

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(state.final_reply, "Both read.");
    // The pieces of "b" arrive while "a" is being reported and send nothing.
    EXPECT_EQ(events_of({"toolStarted", "toolFinished"}),
        (Events {started("a", "Preparing editor action\u2026"),
            started("a", "Preparing scene inspection\u2026"),
            started("a", "Inspecting scene \u00b7 " + intro_code), finished("a"),
            started("b", "Inspecting scene \u00b7 " + outro_code), finished("b")}));
}

TEST_F(StreamedStepFixture, ARefusedCallFinishesItsToolAndTheStreamGoesOn)
{
    // The path leads out of the project, so the tool refuses it. A refusal does not end the step:
    // the model gets the result and a second request, in which it gives its final reply.
    start({llm::ScriptedTurn::call("w1", "project_fs", write_call("../outside.js", "x")),
        llm::ScriptedTurn::reply("I could not write there.")});
    auto state = head();
    const auto before = files();

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(state.changes_accepted);
    EXPECT_TRUE(state.final_reply_seen);
    EXPECT_EQ(scripted->requests().size(), 2u);
    // Neither the revision nor a file has moved, so nothing was announced or left half written.
    EXPECT_EQ(control->handles.revision->load(), state.step_revision);
    EXPECT_EQ(files(), before);
    const Events statuses = events_of({"modelStatus", "toolFinished"});
    // The refused call is still closed with toolFinished, and no acceptance status follows.
    EXPECT_EQ(statuses, (Events {finished("w1"), status("Thinking\u2026")}));
}

// The run's usage before the step, what the step's one turn reports, and the event that must come
// out of the two.
struct UsageCase {
    llm::Usage totals;
    llm::Usage turn;
    AgentStreamEvent expected;
};

TEST_F(StreamedStepFixture, TheUsageEventCarriesTheRunningFiguresAndSaturates)
{
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // In the first case each figure is added on its own: 150 + 20 = 170, although 110 + 55 is 165.
    // In the second, 10 counts as 100 + 50 = 150 and 1 as 10 + 5 = 15, which gives 165. In the
    // third, the sums would pass the 64-bit maximum and stop there instead of wrapping round.
    const std::vector<UsageCase> cases {
        {{100, 50, 150}, {10, 5, 20}, usage(110, 55, 170)},
        // A total below the sum of its parts counts as that sum.
        {{100, 50, 10}, {10, 5, 1}, usage(110, 55, 165)},
        {{max, max - 1, max}, {10, 5, 20}, usage(max, max, max)},
    };
    std::vector<llm::ScriptedTurn> turns;
    for (const auto& c : cases)
        turns.push_back(llm::ScriptedTurn::reply("ok", c.turn));
    // One script serves all the cases: each step plays one reply, so the turns must stand in the
    // order of the cases.
    start(turns);
    for (const auto& c : cases) {
        auto state = head();
        state.usage_totals = c.totals;
        ASSERT_TRUE(ai::run_streamed_agent_step(state));
        // The last usage event is the one from this case's step.
        EXPECT_EQ(events_of({"usage"}).back(), c.expected);
    }
}

TEST_F(StreamedStepFixture, ARepairPassOverMoreThanTwoTurnsFailsWithTheTurnLimitText)
{
    // The calls are reads because an accepted write would end the step with success before the
    // limit is reached. The third turn would end it normally if it were ever requested.
    start({llm::ScriptedTurn::call("r1", "project_fs", read_call(intro_code)),
        llm::ScriptedTurn::call("r2", "project_fs", read_call(intro_code)),
        llm::ScriptedTurn::reply("too late")});
    auto state = head(R"({"repairScenes":[{"name":"Intro"}]})");
    state.phase = ai::AgentDrivePhase::RepairPass;
    state.turn_limit = ai::repair_pass_turn_limit;

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
        "The agent stopped after the 2-turn limit for this phase to prevent runaway token usage. Any "
        "accepted scene changes were kept. Review the timeline, then continue with a focused request.");
    // The limit stops the step before a third request goes out, not after its answer.
    EXPECT_EQ(scripted->requests().size(), 2u);
}

TEST_F(StreamedStepFixture, ARepairPassOverOneSceneKeepsItsLabelUntilTheCompleteCall)
{
    start({llm::ScriptedTurn::call("w1", "project_fs", write_call(intro_code, "fixed"))});
    // The pass id is made of the revision and the audit count, so 4 and 1 give "agent-pass-4-1".
    control->handles.revision->store(4);
    auto state = head(R"({"repairScenes":[{"name":"Intro","sceneId":"intro"}]})");
    state.phase = ai::AgentDrivePhase::RepairPass;
    state.turn_limit = ai::repair_pass_turn_limit;
    state.audit_count = 1;

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_TRUE(outcome) << outcome.error();
    // The preparing labels of the partial call are held back, as the scene's own label says more.
    // The complete call and its finish also go under the pass id; the model's id "w1" does not
    // appear.
    EXPECT_EQ(events_of({"toolStarted", "toolFinished"}),
        (Events {started("agent-pass-4-1", "Repairing scene code \u00b7 Intro"),
            started("agent-pass-4-1", "Updating scene \u00b7 " + intro_code), finished("agent-pass-4-1")}));
}

TEST_F(StreamedStepFixture, ARepairPassOverThreeScenesGivesWayToThePartialLabel)
{
    start({llm::ScriptedTurn::call("r1", "project_fs", read_call(intro_code)),
        llm::ScriptedTurn::reply("done")});
    // With several scenes the label gives their number instead of a name. Revision and audit count
    // are both 0 here, hence "agent-pass-0-0".
    auto state = head(R"({"repairScenes":[{"name":"A"},{"name":"B"},{"name":"C"}]})");
    state.phase = ai::AgentDrivePhase::RepairPass;

    ASSERT_TRUE(ai::run_streamed_agent_step(state));

    const Events tools = events_of({"toolStarted"});
    // Stops the test before the indexing below if an event is missing.
    ASSERT_GE(tools.size(), 2u);
    EXPECT_EQ(tools[0], started("agent-pass-0-0", "Repairing 3 scene files"));
    // Unlike the pass over one scene, the partial call's general label replaces the first one,
    // still under the pass id.
    EXPECT_EQ(tools[1], started("agent-pass-0-0", "Preparing editor action\u2026"));
}

TEST_F(StreamedStepFixture, AnEditRunSendsTheLockedEditProgressOfTheCallAndOfTheAcceptedChange)
{
    start({llm::ScriptedTurn::call("r1", "project_fs", read_call(intro_code)),
        llm::ScriptedTurn::call("w1", "project_fs", write_call(intro_code, "edited"))});
    auto state = head();
    state.edit = true;
    state.selected_scene_name = "Intro";
    state.first_target_id = "intro";
    // One repair already made means that the check after this change is attempt 2 of 3.
    state.repair_count = 1;

    ASSERT_TRUE(ai::run_streamed_agent_step(state));

    const auto progress = [](std::string stage, std::string message, std::optional<uint32_t> attempt = {},
                              std::optional<uint32_t> max = {}) {
        return AgentStreamEvent::edit_progress(stage, message, "Intro", "intro", attempt, max);
    };
    // The read gives "inspecting", the write "editing" and the accepted change "validating". Just
    // the last carries an attempt, and all three name the scene held in the state, not one taken
    // from the call's path.
    EXPECT_EQ(events_of({"editProgress"}),
        (Events {progress("inspecting", "Inspecting the target scene structure and edit anchors\u2026"),
            progress("editing", "Applying a focused change to the locked target scene\u2026"),
            progress("validating", "Validating the edited target scene across sampled frames\u2026", 2, 3)}));
}

TEST_F(StreamedStepFixture, WithoutAnAbortRegistrationTheStepFailsBeforeAnyRequest)
{
    start(std::vector<llm::ScriptedTurn> {llm::ScriptedTurn::reply("never")});
    auto state = head();
    // Without a registration a cancel could not stop the stream, so the step refuses to start. The
    // empty request list below shows that the check comes before the model is asked.
    state.abort_registration.reset();

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The agent repair stream has no cancellation handle.");
    EXPECT_TRUE(scripted->requests().empty());
}

TEST_F(StreamedStepFixture, ACancelWhileTheStreamWaitsEndsTheStepAsStopped)
{
    // Lets the cancelling thread wait until the model has really been asked, so the cancel falls
    // in the middle of the stream and not before it.
    std::promise<void> asked;
    auto blocking = std::make_shared<test_support::RoleScriptedModel>(
        [&asked](const llm::TurnRequest&, std::stop_token stop) {
            asked.set_value();
            // Waits as a provider does for its first byte, until the run's handle aborts it.
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock lock(mutex);
            // The predicate is never true, so the wait ends through the stop token and nothing
            // else.
            woken.wait(lock, stop, [] { return false; });
            return llm::ScriptedTurn::reply("too late");
        });
    start(blocking);
    std::thread canceller([&] {
        asked.get_future().wait();
        // The flag is set before the stop is requested, so whoever the stop wakes already finds
        // the cancel recorded.
        control->handles.cancel_requested->store(true);
        abort.request_stop();
    });

    auto state = head();

    auto outcome = ai::run_streamed_agent_step(state);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();

    // A cancel is not an error. The step succeeds and reports it through the state.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(state.canceled);
    EXPECT_FALSE(state.final_reply_seen);
    EXPECT_FALSE(state.changes_accepted);
}

TEST_F(StreamedStepFixture, ACheckpointWhoseProjectNoLongerLoadsPutsBackOnlyTheStepsOwnWrite)
{
    const std::string theirs = scene_code("saved in another window");
    std::string load_error;
    on_project_changed = [&](const AgentStreamEvent::ProjectChanged& changed) {
        // Revision 1 is the step's own write. The guard keeps the interference from running again
        // on a later announcement.
        if (changed.revision != 1) return;
        // While the tool waits for the editor, another window saves the outro, then another program
        // breaks its metadata.
        auto saved = test_support::in_another_window(
            KESTROVAN_INVOKE, root, "save_scene_code", json::Object {{"sceneId", "outro"}, {"code", theirs}});
        EXPECT_TRUE(saved) << saved.error();
        test_support::write_text(root / outro_metadata, "{ not json");
        auto loaded = project::load_project_from_root(root);
        // Kept as it reads at this moment, since the step's error must begin with the same text.
        load_error = loaded ? "(loads)" : loaded.error();
    };
    start({llm::ScriptedTurn::call("w1", "project_fs", write_call(intro_code, "blue"))});
    // The files as they were before the step, to compare with what the put-back leaves.
    const auto at_head = files();

    auto state = head();

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_FALSE(outcome);
    // Loaded again after the put-back: the broken metadata is not the step's to mend, so this
    // second error ends the message.
    const auto still = project::load_project_from_root(root);
    ASSERT_FALSE(still);
    EXPECT_EQ(outcome.error(),
        load_error + " This step's own changes to " + intro_code
            + " were put back as they were when it began. The project still does not load: " + still.error());
    const auto now = files();
    // Just the intro goes back. The outro keeps the other window's code and its metadata stays
    // broken, since undoing either would destroy work that the step did not do.
    EXPECT_EQ(now.at(intro_code), at_head.at(intro_code));
    EXPECT_EQ(now.at(outro_code), theirs);
    EXPECT_EQ(now.at(outro_metadata), "{ not json");
    // Nothing loads to announce after the put-back.
    EXPECT_EQ(control->handles.revision->load(), 1u);
    EXPECT_EQ(events_of({"projectChanged"}).size(), 1u);
}

TEST_F(StreamedStepFixture, ACheckpointThatLoadsOnceTheStepsOwnWriteIsPutBackAnnouncesTheProject)
{
    // The intro's code before the step serves both 2D engines; the step's write serves PixiJS alone.
    test_support::write_text(root / intro_code,
        scene_code("both engines") + "function drawAnimatedFrame(ctx, state, progress) {}\n");
    std::string load_error;
    on_project_changed = [&](const AgentStreamEvent::ProjectChanged& changed) {
        if (changed.revision != 1) return;
        // While the tool waits for the editor, another program moves the intro to the canvas engine,
        // which the step's code does not serve.
        const std::string intro = fs::path(intro_code).stem().string();
        // Engine and entry function are recorded in the project file and in the scene's own
        // metadata, so both files are changed alike.
        for (const fs::path& file : {root / "project.json", root / "scenes" / (intro + ".json")}) {
            std::string text = test_support::read_text(file);
            for (const auto& [from, to] : {std::pair {R"("engine": "pixi")", R"("engine": "canvas2d")"},
                     std::pair {
                         R"("entryFunction": "drawPixiFrame")", R"("entryFunction": "drawAnimatedFrame")"}}) {
                const auto at = text.find(from);
                // A failed ASSERT in a lambda leaves the lambda, not the test. It keeps replace
                // from being called with a position that was not found.
                ASSERT_NE(at, std::string::npos) << file << ": " << from;
                text.replace(at, std::string_view(from).size(), to);
            }
            test_support::write_text(file, text);
        }
        auto loaded = project::load_project_from_root(root);
        load_error = loaded ? "(loads)" : loaded.error();
    };
    start({llm::ScriptedTurn::call("w1", "project_fs", write_call(intro_code, "blue"))});
    const auto at_head = files();

    auto state = head();
    auto outcome = ai::run_streamed_agent_step(state);

    // The step fails even though the project loads again, because its change did not survive. The
    // message then has no sentence about a project that still does not load.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
        load_error + " This step's own changes to " + intro_code
            + " were put back as they were when it began.");
    EXPECT_EQ(files().at(intro_code), at_head.at(intro_code));
    // The step's write was revision 1 and the put-back is a change of its own, revision 2, so the
    // front end gets the restored project.
    EXPECT_EQ(control->handles.revision->load(), 2u);
    const Events changes = events_of({"projectChanged"});
    ASSERT_EQ(changes.size(), 2u);
    const auto& restored = std::get<AgentStreamEvent::ProjectChanged>(changes[1].data);
    EXPECT_EQ(restored.revision, 2u);
    EXPECT_EQ(restored.path, intro_code);
    EXPECT_EQ(restored.project.scenes.size(), 2u);
    // The project also opens through the ordinary command, not just through the loader.
    auto reopened = command("open_project", json::Object {{"projectPath", root.string()}});
    EXPECT_TRUE(reopened) << reopened.error();
}

TEST_F(StreamedStepFixture, AFailedPutBackAddsItsErrorToTheLoadError)
{
    std::string load_error;
    on_project_changed = [&](const AgentStreamEvent::ProjectChanged& changed) {
        if (changed.revision != 1) return;
        // The run's own file becomes a folder: it can be neither read nor written in its place.
        fs::remove(root / intro_code);
        // The folder has something in it, so it cannot be replaced as an empty one could.
        fs::create_directories(root / intro_code / "blocked");
        auto loaded = project::load_project_from_root(root);
        load_error = loaded ? "(loads)" : loaded.error();
    };
    start({llm::ScriptedTurn::call("w1", "project_fs", write_call(intro_code, "blue"))});

    auto state = head();

    auto outcome = ai::run_streamed_agent_step(state);

    ASSERT_FALSE(outcome);
    // Just the start is compared, because what follows is the error of the failed put-back itself.
    EXPECT_TRUE(
        outcome.error().starts_with(load_error + " This step's own changes could not all be put back: "))
        << outcome.error();
    // The one event is the step's own write. A put-back that failed announces no restored project.
    EXPECT_EQ(events_of({"projectChanged"}).size(), 1u);
}

} // namespace
} // namespace streamed_step_test
