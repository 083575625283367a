// The driver's structured steps: creations through the real creation run, edits through the real
// edit sequence, the storyboard check, and a creation the user stops.

#include "ai/plan_run/build_summary.h"
#include "ai/records/structured_scene_request.h"
#include "drive_fixture.h"

#include <condition_variable>
#include <gmock/gmock.h>

namespace drive_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// These tests run creations and targeted edits through the driver with a scripted director, writer
// and editor. The director's replies are queued in advance, while writer and editor are callbacks
// that get the request and a stop token, so they can fail one scene or hold a request open. The
// driver's outcome is compared with the events sent and with the project on disk. In the cancel
// tests a callback calls cancel_run from inside its own request and then blocks in
// wait_until_stopped until the stop comes back to it.
const std::string two_scene_storyboard
    = "A launch film\nSCENE 1: Alpha\nShow alpha.\nSCENE 2: Beta\nShow beta.";

json::Object creation(std::string request)
{
    return json::Object {
        {"userRequest", std::move(request)}, {"operation", json::Object {{"kind", "create"}}}};
}

// The title of the scene a writer request is for.
std::string writer_title(const llm::TurnRequest& request)
{
    // A writer request carries its scene as JSON in the last message. The title found there lets a
    // callback fail one chosen scene; a message without a readable scene gives an empty title,
    // which matches none.
    auto message = json::parse(request.messages.back().text);
    const json::Value* scene = message ? message->find("scene") : nullptr;
    return scene ? scene->find("title")->as_string() : std::string();
}

class DriveStructured : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        add_coded_scene("Intro");
        add_coded_scene("Middle");
    }

    // What the cancel command does: the flag, then the stop source in the slot.
    void cancel_run()
    {
        // The flag goes up before the stop, so a thread that the stop wakes already finds the run
        // marked as canceled.
        control->handles.cancel_requested->store(true);
        // The lock is held until the function returns, so the slot cannot change under the call.
        // The slot must hold a stop source, which is why the tests cancel from inside a model
        // request.
        auto slot = control->handles.abort_slot->lock();
        (*slot)->request_stop();
    }

    // A model request that streams until its stop token fires.
    static llm::ScriptedTurn wait_until_stopped(std::stop_token stop)
    {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // Nothing notifies the condition variable and the predicate stays false, so the stop token
        // alone ends the wait. There is no timeout: a stop that fails to arrive shows up as a
        // hanging test.
        woken.wait(lock, stop, [] { return false; });
        return llm::ScriptedTurn::failure("stopped");
    }
};

TEST_F(DriveStructured, ACreationEndsWithThePipelinesMessageAfterOneCleanAudit)
{
    start_run();
    // The director names just Alpha and Beta; the third new scene in the list of names below is
    // added by the plan.
    director_says({director_reply({{"Alpha", 90}, {"Beta", 90}})});
    const auto outcome = drive(creation(two_scene_storyboard));
    ASSERT_TRUE(outcome) << outcome.error();

    const auto summary = events_of<Event::SceneBuildSummary>();
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(outcome->message, summary[0].message);
    EXPECT_FALSE(outcome->canceled);
    EXPECT_FALSE(outcome->partial);
    EXPECT_EQ(outcome->project, *project::load_project_from_root(root));
    std::vector<std::string> names;
    for (const auto& scene : outcome->project.scenes)
        names.push_back(scene.scene.name);
    // Existing scenes stay in front, the new ones follow in storyboard order and the added layer
    // comes last.
    EXPECT_THAT(names, ElementsAre("Intro", "Middle", "Alpha", "Beta", "Editorial Continuity Field"));
    // One director call and three writers (two scenes and the background layer the plan adds).
    EXPECT_EQ(outcome->usage, (llm::Usage {310, 155, 465}));
    const auto checked = events_of<Event::DiagnosticsChecked>();
    ASSERT_EQ(checked.size(), 1u);
    // The 5 matches the five scenes listed above: the audit covers the whole project and not just
    // the new scenes.
    EXPECT_EQ(checked[0], (Event::DiagnosticsChecked {1, 5, 0, 0}));
    EXPECT_EQ(sent().back().tag(), "diagnosticsChecked");
    EXPECT_TRUE(writer_agent_requests().empty());
}

TEST_F(DriveStructured, ALostSceneWithPlanningFallbackEndsWithThePartialSummaryAndTheFallbackSentence)
{
    start_run();
    writer = [](const llm::TurnRequest& request, std::stop_token) {
        // One of the three planned scenes is lost, which gives the 2 of 3 in the summary. The
        // failure text is repeated there, so the user learns why Beta is missing.
        if (writer_title(request) == "Beta") return llm::ScriptedTurn::failure("writer endpoint down");
        return llm::ScriptedTurn::reply(writer_source("written"), llm::Usage {100, 50, 150});
    };
    // Two replies the director's reader refuses: the batch is planned without the director.
    director_says({"not a plan", "still not a plan"});
    const auto outcome = drive(creation(two_scene_storyboard));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->partial);
    EXPECT_THAT(outcome->message, StartsWith("Generated 2 of 3 requested scenes.")) << outcome->message;
    EXPECT_THAT(outcome->message, HasSubstr("writer endpoint down"));
    // The leading space is part of the match, since the fallback sentence is appended to the
    // summary and does not replace it.
    EXPECT_THAT(outcome->message,
        EndsWith(" Planning also used deterministic fallback in 1 batch(es), while preserving every authored "
                 "scene brief."));
}

TEST_F(DriveStructured, ACreationThatKeptNothingStillValidatesAndEndsWithItsMessage)
{
    start_run();
    // Every writer fails here, yet the run returns a partial outcome and not an error, and the
    // audit still runs once on the two scenes that were there before.
    writer = [](const llm::TurnRequest&, std::stop_token) {
        return llm::ScriptedTurn::failure("writer endpoint down");
    };
    director_says({director_reply({{"Alpha", 90}})});
    const auto outcome = drive(creation("SCENE 1: Alpha\nShow alpha."));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->partial);
    EXPECT_THAT(outcome->message, StartsWith("Generated 0 of 1 requested scenes."));
    EXPECT_EQ(events_of<Event::DiagnosticsChecked>().size(), 1u);
    EXPECT_EQ(outcome->project.scenes.size(), 2u);
}

TEST_F(DriveStructured, AStoryboardWhoseScenesAllExistEndsAtOnceWithItsSummary)
{
    start_run();
    // The second title is written in lower case and still counts as the existing scene Middle, so
    // nothing is left to create and the run ends without asking the director.
    const std::string storyboard = "SCENE 1: Intro\nOpen.\nSCENE 2: middle\nGo on.";
    const auto outcome = drive(creation(storyboard));
    ASSERT_TRUE(outcome) << outcome.error();
    // The expected message is built by the same summary function from the same text, so its
    // wording is not repeated here.
    EXPECT_EQ(outcome->message, ai::structured_sequence_summary(*ai::create_scene_request(storyboard)));
    EXPECT_EQ(outcome->project, *project::load_project_from_root(root));
    EXPECT_EQ(outcome->usage, llm::Usage {});
    EXPECT_FALSE(outcome->canceled);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(model->requests().empty());
}

TEST_F(DriveStructured, AStoppedCreationClosesEveryUnfinishedSceneAndSendsTheStoppedSummary)
{
    start_run();
    // Writers run on several threads, so the flag is atomic and exchange lets just the first of
    // them cancel. The others go straight to waiting for the stop.
    std::atomic<bool> stopped_once {false};
    writer = [&](const llm::TurnRequest&, std::stop_token stop) {
        if (!stopped_once.exchange(true)) cancel_run();
        return wait_until_stopped(stop);
    };
    director_says({director_reply({{"Alpha", 90}, {"Beta", 90}})});
    const auto outcome = drive(creation(two_scene_storyboard));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->canceled);
    EXPECT_EQ(outcome->message, "");
    EXPECT_EQ(outcome->project, *project::load_project_from_root(root));

    const auto all = sent();
    std::vector<std::string> closing;
    for (const auto& event : all)
        if (const auto* progress = std::get_if<Event::SceneProgress>(&event.data);
            progress && progress->phase == "canceled")
            closing.push_back(std::to_string(progress->scene_index));
    // Each writer closes its own scene on its own thread once the stop reaches it, in any order.
    EXPECT_THAT(closing, UnorderedElementsAre("0", "1", "2"));
    const auto summaries = events_of<Event::SceneBuildSummary>();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_TRUE(summaries[0].canceled);
    EXPECT_EQ(summaries[0].total_count, 3u);
    EXPECT_EQ(summaries[0].saved_count, 0u);
    // The stopped summary is the last event, because a canceled creation is not audited.
    EXPECT_EQ(all.back().tag(), "sceneBuildSummary");
    EXPECT_TRUE(events_of<Event::DiagnosticsChecked>().empty());
}

TEST_F(DriveStructured, AnEditStoppedWhileItsEditorWorksEndsStoppedAndSavesNothing)
{
    start_run();
    // The editor cancels the run from within its own request, so the stop is sure to arrive while
    // the edit is under way and before there is any code to save.
    editor = [this](const llm::TurnRequest&, std::stop_token stop) {
        cancel_run();
        return wait_until_stopped(stop);
    };
    const auto outcome = drive(json::Object {{"userRequest", "Warm it"},
        {"operation", json::Object {{"kind", "edit"}, {"targetSceneId", "middle"}}}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->canceled);
    EXPECT_EQ(outcome->message, "");
    EXPECT_EQ(read("code/middle.js"), pixi_source("Middle"));
    EXPECT_TRUE(events_of<Event::DiagnosticsChecked>().empty());
    // No ProjectChanged event may be sent either, since the scene file was left untouched.
    EXPECT_TRUE(events_of<Event::ProjectChanged>().empty());
}

TEST_F(DriveStructured, AnEditEndsWithThePipelinesMessageAndNoSavingEvents)
{
    start_run();
    const auto outcome = drive(
        json::Object {{"userRequest", "Warm it"}, {"selectedScene", json::Object {{"name", "Middle"}}},
            {"operation", json::Object {{"kind", "edit"}, {"targetSceneId", "middle"}}}});
    EXPECT_EQ(outcome_text(outcome), "done: Updated and validated scene Middle.");
    EXPECT_EQ(outcome->usage, (llm::Usage {7, 3, 10}));
    // The saving stage and its closing text belong to edits made by the writer agent. A targeted
    // edit must not send them, and its last event is the finished audit.
    for (const auto& progress : events_of<Event::EditProgress>()) {
        EXPECT_NE(progress.stage, "saving");
        EXPECT_NE(progress.message, "The validated scene edit is saved.");
    }
    // One scene was edited but two are audited, since the check covers the project as a whole.
    EXPECT_EQ(events_of<Event::DiagnosticsChecked>(), (std::vector {Event::DiagnosticsChecked {1, 2, 0, 0}}));
    EXPECT_EQ(sent().back().tag(), "diagnosticsChecked");
    EXPECT_TRUE(writer_agent_requests().empty());
}

} // namespace
} // namespace drive_test
