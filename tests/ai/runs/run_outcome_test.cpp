// The run's one terminal outcome once its body has returned, on a real project folder: a body that
// failed while a stop was pending ends as stopped and still says what the interrupted operation
// reported. Driving a whole run cannot place a failure behind a stop on cue (the stop ends the
// model call it reaches), so the settling is called here with the body's outcome in hand.

#include "ai/runs/run_outcome.h"
#include "support/agent_run.h"
#include "support/sample_project.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// The settling reads the project from the folder and the run's changes from the shared handles, so
// a test prepares both before it calls settle.
class RunOutcome : public ::testing::Test {
protected:
    RunOutcome()
    {
        test_support::write_sample_project(
            fixture.project, {test_support::sample_scene("intro"), test_support::sample_scene("chart")});
        root = std::filesystem::canonical(fixture.project);
        // The handles hold shared pointers, which are filled here because the tests and the
        // settling work on the same objects.
        handles.shared.revision = std::make_shared<std::atomic<uint64_t>>(0);
        handles.changed_paths
            = std::make_shared<ai::ChangedPathList>(std::string(ai::changed_paths_poisoned_text));
        handles.own_writes = std::make_shared<agent_fs::OwnWrites>();
    }

    // Passes the fixture's handles on, so the changed paths recorded in them at the time of the
    // call end up in the outcome.
    desktop_agent_runs::AgentRunTerminal settle(
        const model::MotionAgentRequest& request, Result<model::MotionAgentResult> outcome, bool stopped)
    {
        return ai::settle_run_outcome(
            root, request, std::move(outcome), stopped, std::nullopt, handles, fixture.sink);
    }

    test_support::AgentRunFixture fixture;
    std::filesystem::path root;
    ai::AgentRunHandles handles;
};

// Names the target in target_scene_id alone and leaves the list of targets empty. The selection
// after a stop is found from that one field.
model::MotionAgentRequest outcome_edit_request(std::string target)
{
    model::MotionAgentRequest request = test_support::sample_agent_request("r1", "make it pop");
    request.operation.body = model::AgentEditOperation {
        .target_scene_id = std::move(target), .target_scene_ids = {}, .expected_code_hash = std::nullopt};
    return request;
}

TEST_F(RunOutcome, AFailureWhileAStopWasPendingEndsStoppedWithTheFailureTheRunsChangesAndAScene)
{
    // The selected scene is what the result should point at, given that the failed body returned
    // no result of its own to take it from.
    struct Case {
        const char* name;
        model::MotionAgentRequest request;
        std::vector<std::string> changed_paths;
        std::optional<std::string> selected;
    };
    // An edit selects its target if the project has it, as with chart. The target gone is not
    // there, so the choice falls back to intro, the first scene. The creation falls back too: its
    // paths name a scene a, but the folder holds intro and chart alone.
    const std::vector<Case> cases {
        {"an edit of a scene that is there", outcome_edit_request("chart"), {"code/chart.js"}, "chart"},
        {"an edit of a scene that is gone", outcome_edit_request("gone"), {}, "intro"},
        {"a creation", test_support::sample_agent_request("r1"), {"scenes/a.json", "code/a.js"}, "intro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block releases the list before settle reads it. The assignment replaces
            // the paths of the previous row, since the rows share one list.
            auto paths = handles.changed_paths->lock();
            ASSERT_TRUE(paths);
            **paths = c.changed_paths;
        }
        // The body's outcome is a failure and the stop flag is set, the combination this test is
        // about.
        const auto terminal
            = settle(c.request, fail("Could not understand the agent request: no operation."), true);

        // Gives null for another kind of ending, so the fatal check below has to come before the
        // result is used.
        const auto* canceled = std::get_if<desktop_agent_runs::AgentRunTerminal::Canceled>(&terminal.value);
        ASSERT_NE(canceled, nullptr);
        const model::MotionAgentResult& result = canceled->result;
        EXPECT_EQ(result.message,
            "Stopped by user. The interrupted operation also reported: Could not understand the agent "
            "request: no operation.");
        EXPECT_EQ(result.run_id, "r1");
        // The failed body carried no paths, so these come from the shared list, and changed
        // follows from whether that list is empty.
        EXPECT_EQ(result.changed_paths, c.changed_paths);
        EXPECT_EQ(result.changed, !c.changed_paths.empty());
        EXPECT_EQ(result.selected_scene_id, c.selected);
        EXPECT_EQ(result.project.scenes.size(), 2u);
        EXPECT_EQ(result.provider, c.request.provider);
        EXPECT_EQ(result.model, c.request.model);
    }
}

TEST_F(RunOutcome, AFailureWithoutAStopStaysAFailureAndASuccessWithAStopSaysStopped)
{
    // Without a stop the error text is passed on unaltered, with nothing about stopping put in
    // front.
    const auto failed = settle(outcome_edit_request("intro"), fail("The model went away."), false);
    EXPECT_EQ(failed, desktop_agent_runs::AgentRunTerminal::failed("The model went away."));

    model::MotionAgentResult finished;
    finished.run_id = "r1";
    finished.message = "Updated and validated scene Intro.";
    // The body finished before the stop was settled, yet the run still ends as canceled. Its
    // success message is dropped, whereas a failure's text would have been added to the message.
    const auto stopped = settle(outcome_edit_request("intro"), finished, true);
    const auto* canceled = std::get_if<desktop_agent_runs::AgentRunTerminal::Canceled>(&stopped.value);
    ASSERT_NE(canceled, nullptr);
    EXPECT_EQ(canceled->result.message, "Stopped by user.");
}

} // namespace
