// The director planning stage of a structured creation run, with scenes that already exist so the
// run ends right after planning without writers.

#include "ai/records/structured_scene_request.h"
#include "sequence_fixture.h"

#include <future>
#include <gmock/gmock.h>

namespace sequence_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Scripts the director's replies, runs generate on a small request and checks the recorded events,
// the prompts the model received and the returned answer. The tests go through with_scenes first,
// which creates the scenes and then starts the run's handle; the replies or a replaced director
// callback must be in place before generate is called. The briefs, the scripted shots and the
// existing scenes are built from matching titles, which is what makes the planned items come out
// as skipped. Tests of runs that end early compare a project snapshot taken before the run with
// one taken after it.
ai::StructuredSceneBrief brief(const std::string& title, std::optional<uint32_t> frames = 90)
{
    return ai::StructuredSceneBrief {title, "SCENE: " + title + "\nShow " + title + ".", frames, true};
}

// Gives each brief the default 90 frames, the same length shots_of puts in the director's reply,
// so request and plan agree on durations.
ai::StructuredSceneRequest request_of(const std::vector<std::string>& titles)
{
    ai::StructuredSceneRequest request;
    request.direction = "A launch film";
    for (const auto& title : titles)
        request.briefs.push_back(brief(title));
    return request;
}

std::vector<Shot> shots_of(const std::vector<std::string>& titles)
{
    std::vector<Shot> shots;
    for (const auto& title : titles)
        shots.push_back({title, 90});
    return shots;
}

std::vector<std::string> numbered(size_t count)
{
    std::vector<std::string> titles;
    for (size_t i = 1; i <= count; ++i)
        titles.push_back("Shot " + std::to_string(i));
    return titles;
}

// Reads the last message of a request as JSON. A message that does not parse throws with the
// parser's error, so the test fails there instead of on a later lookup.
json::Value user_message(const llm::TurnRequest& request)
{
    auto value = json::parse(request.messages.back().text);
    if (!value) throw std::runtime_error(value.error());
    return std::move(*value);
}

class SequencePlanning : public SequenceFixture {
protected:
    // The project already holds every planned scene, so the run ends after its skip events.
    void with_scenes(const std::vector<std::string>& titles)
    {
        for (const auto& title : titles)
            add_scene(title);
        start_run();
    }

    std::vector<std::string> director_messages() const
    {
        std::vector<std::string> out;
        for (const auto& progress : events_of<Event::DirectorProgress>())
            out.push_back(progress.event + ": " + progress.message);
        return out;
    }
};

TEST_F(SequencePlanning, OneValidBatchSendsItsEventsInRunOrderAndEndsEarly)
{
    with_scenes({"Intro"});
    director_says({director_reply({{"Intro", 90}})});
    const auto answer = generate(request_of({"Intro"}));
    const auto& outcome = outcome_of(answer);

    // No scene_writer event and no save appear between the plan and the summary: the one planned
    // item was skipped because its scene exists.
    EXPECT_THAT(run->channel->types(),
        ElementsAre("directorProgress", "toolStarted", "toolFinished", "directorProgress", "usage",
            "sceneProgress", "sceneBuildSummary"));
    const auto progress = events_of<Event::DirectorProgress>();
    EXPECT_EQ(progress[0].event_id, "run-fs:creative_director_plan:start:1");
    EXPECT_EQ(progress[0].message, "Planning the sequence");
    EXPECT_EQ(progress[0].duration_ms, 0u);
    EXPECT_EQ(progress[1].event_id, "run-fs:creative_director_plan:complete:2");
    EXPECT_EQ(progress[1].message, "Sequence plan approved");
    // The completion event repeats the start time of the event that opened the stage. Its token
    // total is that of the single scripted reply, 10 + 5 = 15.
    EXPECT_EQ(progress[1].started_at, progress[0].started_at);
    EXPECT_EQ(progress[1].total_tokens, 15u);
    const auto started = events_of<Event::ToolStarted>();
    EXPECT_EQ(started[0],
        (Event::ToolStarted {
            "creative-director-1-1", "creative_director", "Planning the complete scene sequence"}));
    EXPECT_EQ(events_of<Event::ToolFinished>()[0],
        (Event::ToolFinished {"creative-director-1-1", "creative_director"}));
    EXPECT_EQ(events_of<Event::Usage>()[0], (Event::Usage {10, 5, 15}));
    const auto skipped = events_of<Event::SceneProgress>()[0];
    EXPECT_EQ(skipped.phase, "skipped");
    EXPECT_EQ(skipped.diagnostic->code, "desktop_scene_already_exists");
    EXPECT_EQ(events_of<Event::SceneBuildSummary>()[0].skipped_count, 1u);

    EXPECT_TRUE(outcome.saved_titles.empty());
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.total_count, 1u);
    EXPECT_EQ(outcome.usage, (llm::Usage {10, 5, 15}));

    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].preamble, ai::DIRECTOR_SYSTEM_PROMPT);
    EXPECT_EQ(requests[0].max_tokens, 4000u);
    const json::Value message = user_message(requests[0]);
    std::vector<std::string> keys;
    for (const auto& member : message.as_object())
        keys.push_back(member.key);
    EXPECT_THAT(keys,
        ElementsAre("userDirection", "styleProfile", "storyboardBatch", "requestedShots", "sceneViewport",
            "mentionedAssetPaths", "batchComposition", "instruction"));
    // Scene numbers count from 1 and include both ends, so a single scene has 1 for first and
    // last, and with no neighbours both titles are null.
    EXPECT_EQ(json::to_compact(*message.find("storyboardBatch")),
        R"({"batchNumber":1,"batchCount":1,"firstSceneNumber":1,"lastSceneNumber":1,"totalAuthoredScenes":1,)"
        R"("previousSceneTitle":null,"nextSceneTitle":null})");
    EXPECT_EQ(message.find("batchComposition")->as_string(),
        "sharedLayers and seams may describe this complete sequence; prefer clean cuts.");
    EXPECT_THAT(scene_names(), ElementsAre("Intro"));
}

TEST_F(SequencePlanning, ExistingScenesAreMatchedByTheirTitleKey)
{
    // The existing name differs from the requested title in case and punctuation, yet the two
    // count as the same scene. The event below still carries the title as it was requested.
    with_scenes({"intro"});
    director_says({director_reply({{"Intro!", 90}})});
    const auto& outcome = outcome_of(generate(request_of({"Intro!"})));
    EXPECT_TRUE(outcome.failures.empty());
    const auto progress = events_of<Event::SceneProgress>();
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].label, "Intro!");
    EXPECT_EQ(progress[0].phase, "skipped");
    EXPECT_EQ(progress[0].diagnostic->code, "desktop_scene_already_exists");
    EXPECT_EQ(events_of<Event::SceneBuildSummary>()[0].message,
        "Scene generation finished with issues. Saved 0/1; skipped validation/input 1; system errors 0.");
}

TEST_F(SequencePlanning, NineBriefsArePlannedInTwoBatches)
{
    const auto titles = numbered(9);
    auto existing = titles;
    existing.push_back("Editorial Continuity Field"); // the background the merge adds
    with_scenes(existing);
    // Nine briefs split into 8 and 1, and each batch makes its own director request. The scripted
    // replies are taken from the front of a queue, so the eight-shot reply has to come first.
    const std::vector<std::string> first(titles.begin(), titles.begin() + 8);
    director_says({director_reply(shots_of(first)), director_reply(shots_of({"Shot 9"}))});
    const auto& outcome = outcome_of(generate(request_of(titles)));
    EXPECT_EQ(outcome.total_count, 10u);

    const auto started = events_of<Event::ToolStarted>();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].call_id, "creative-director-1-10");
    EXPECT_EQ(started[0].path, "Planning storyboard batch 1/2 · scenes 1–8");
    EXPECT_EQ(started[1].call_id, "creative-director-2-10");
    EXPECT_EQ(started[1].path, "Planning storyboard batch 2/2 · scenes 9–9");
    EXPECT_THAT(director_messages(),
        ElementsAre(
            "start: Planning the sequence", "complete: Sequence plan approved across 2 planning batches"));

    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    const json::Value second = user_message(requests[1]);
    // The second batch covers scene 9 alone, so first and last are both 9. Its previous title
    // comes from the batch before it, and the total stays at 9 because it counts the whole
    // request.
    EXPECT_EQ(json::to_compact(*second.find("storyboardBatch")),
        R"({"batchNumber":2,"batchCount":2,"firstSceneNumber":9,"lastSceneNumber":9,"totalAuthoredScenes":9,)"
        R"("previousSceneTitle":"Shot 8","nextSceneTitle":null})");
    EXPECT_EQ(second.find("requestedShots")->as_array().size(), 1u);
    for (const auto& request : requests)
        EXPECT_THAT(user_message(request).find("batchComposition")->as_string(),
            HasSubstr("This is one storyboard batch."));
    EXPECT_EQ(json::to_compact(*user_message(requests[0]).find("storyboardBatch")),
        R"({"batchNumber":1,"batchCount":2,"firstSceneNumber":1,"lastSceneNumber":8,"totalAuthoredScenes":9,)"
        R"("previousSceneTitle":null,"nextSceneTitle":"Shot 9"})");
}

TEST_F(SequencePlanning, ABatchInvalidTwiceFallsBackAndSaysSo)
{
    with_scenes({"Intro"});
    // Neither text holds a JSON object. The first answers the batch request and the second the one
    // retry, after which the plan is built without the director.
    director_says({"no plan here", "still none"});
    const auto& outcome = outcome_of(generate(request_of({"Intro"})));

    const std::string invalid = "response did not contain one complete JSON object";
    const std::string note = "Director batch 1/1 remained invalid (" + invalid
        + "); preserving every authored scene in this batch with deterministic planning";
    EXPECT_THAT(director_messages(),
        ElementsAre("start: Planning the sequence",
            "warning: Director batch 1/1 was invalid (" + invalid + "); retrying once", "warning: " + note,
            "warning: Sequence plan preserved all scenes with deterministic fallback in 1/1 planning "
            "batches"));
    // The recovery call is nested in the batch call: it starts before the batch's own tool event
    // finishes, and it finishes first.
    EXPECT_THAT(run->channel->types(),
        ElementsAreArray({"directorProgress", "toolStarted", "directorProgress", "toolStarted",
            "toolFinished", "directorProgress", "toolFinished", "directorProgress", "usage", "sceneProgress",
            "sceneBuildSummary"}));
    const auto started = events_of<Event::ToolStarted>();
    EXPECT_EQ(started[1],
        (Event::ToolStarted {
            "creative-director-recovery-1-1", "creative_director", "Repairing storyboard batch 1/1 · 1/1"}));
    const auto finished = events_of<Event::ToolFinished>();
    EXPECT_EQ(finished[0].call_id, "creative-director-recovery-1-1");
    EXPECT_EQ(finished[1].call_id, "creative-director-1-1");

    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].preamble, ai::DIRECTOR_SYSTEM_PROMPT);
    const json::Value recovery = user_message(requests[1]);
    EXPECT_EQ(recovery.find("validationError")->as_string(), invalid);
    EXPECT_EQ(recovery.find("recoveryAttempt")->as_unsigned(), 1u);

    EXPECT_THAT(outcome.planning_notes, ElementsAre(note));
    EXPECT_TRUE(outcome.message.ends_with(
        " Planning used deterministic fallback in 1 batch(es); every authored scene brief was preserved."))
        << outcome.message;
    // Both replies count towards usage even though neither could be used: 10 + 10, 5 + 5 and 15 +
    // 15.
    EXPECT_EQ(outcome.usage, (llm::Usage {20, 10, 30}));
}

TEST_F(SequencePlanning, ATransportFailureOfTheSecondBatchEndsTheRunAndWritesNothing)
{
    const auto titles = numbered(9);
    with_scenes(titles);
    const auto before = snapshot();
    const std::vector<std::string> first(titles.begin(), titles.begin() + 8);
    // The first batch is valid, so eight shots are already planned when the second request fails.
    // Unlike an invalid reply, a failed request gets no recovery call and ends the run with an
    // error.
    director_says({director_reply(shots_of(first)), "!connection reset"});
    const auto answer = generate(request_of(titles));

    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), HasSubstr("connection reset"));
    EXPECT_TRUE(answer.error().starts_with("Creative director stream failed: ")) << answer.error();
    EXPECT_THAT(
        director_messages(), ElementsAre("start: Planning the sequence", "warning: " + answer.error()));
    // The failed batch still closes its tool event and the run still sends a summary, so a
    // listener is not left with an open call. No usage event is sent, although the first batch had
    // used tokens.
    EXPECT_THAT(run->channel->types(),
        ElementsAre("directorProgress", "toolStarted", "toolFinished", "toolStarted", "directorProgress",
            "toolFinished", "sceneBuildSummary"));
    const auto summary = events_of<Event::SceneBuildSummary>()[0];
    EXPECT_EQ(summary,
        (Event::SceneBuildSummary {0, 0, 0, 0, 0, false,
            "Done. Scene generation saved 0/0 validated scenes to the timeline in order."}));
    EXPECT_EQ(snapshot(), before);
    auto list = progress->lock();
    EXPECT_TRUE((*list)->empty());
}

TEST_F(SequencePlanning, AnAbortWhileTheDirectorStreamsStopsTheRunWithNothingSentAfterIt)
{
    with_scenes({"Intro"});
    const auto before = snapshot();
    director = [](const llm::TurnRequest&, std::stop_token stop) {
        // Streams until the run is aborted.
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        // The predicate stays false, so a stop request is what ends this wait. If the stop comes
        // before the wait begins, the token is already set and the call returns at once.
        stopped.wait(lock, stop, [] { return false; });
        // The turn ends as a failure, yet the run has to report a stop here and not a transport
        // error as in the test above.
        return llm::ScriptedTurn::failure("closed");
    };
    std::stop_token abort;
    {
        auto slot = control->handles.abort_slot->lock();
        abort = (*slot)->get_token();
    }
    // generate blocks until the run ends, so it needs its own thread while this one waits for the
    // events and requests the stop.
    auto running = std::async(std::launch::async, [&] { return generate(request_of({"Intro"}), abort); });
    ASSERT_TRUE(run->channel->wait_for(2));
    {
        auto slot = control->handles.abort_slot->lock();
        (*slot)->request_stop();
    }
    const auto answer = running.get();
    ASSERT_TRUE(answer) << answer.error();
    // A stopped run is a successful result holding a different alternative, which is why
    // outcome_of is not used: it would throw on this value.
    EXPECT_TRUE(std::holds_alternative<ai::StructuredSequenceStopped>(*answer));
    EXPECT_THAT(run->channel->types(), ElementsAre("directorProgress", "toolStarted"));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(SequencePlanning, APoisonedProgressListIsLeftAsItWasAndTheRunGoesOn)
{
    with_scenes({"Intro"});
    try {
        auto list = progress->lock();
        // The exception leaves while the guard is alive, so the guard's destructor runs during
        // unwinding and marks the list as poisoned.
        throw std::runtime_error("a holder that unwinds");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(progress->is_poisoned());
    director_says({director_reply({{"Intro", 90}})});
    const auto& outcome = outcome_of(generate(request_of({"Intro"})));
    EXPECT_EQ(outcome.total_count, 1u);
    EXPECT_EQ(events_of<Event::SceneBuildSummary>().size(), 1u);
    // The lock still fails after the run, so the run neither cleared the poison nor needed the
    // list to finish.
    EXPECT_FALSE(progress->lock());
}

TEST_F(SequencePlanning, TheProgressListHoldsOneIdentityPerPlannedItemSharingItsStatus)
{
    // Two shots bring in the added background, which the one-scene tests do not get, so it is
    // created beforehand too and the run has nothing to write.
    with_scenes({"Intro", "Outro", "Editorial Continuity Field"});
    director_says({director_reply({{"Intro", 90}, {"Outro", 90}})});
    (void)outcome_of(generate(request_of({"Intro", "Outro"})));
    auto list = progress->lock();
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)->size(), 3u);
    EXPECT_EQ((**list)[0].label, "Intro");
    EXPECT_EQ((**list)[2].layer, "background");
    for (const auto& identity : **list)
        EXPECT_EQ(ai::scene_progress_phase(identity), "skipped");
}

} // namespace
} // namespace sequence_test
