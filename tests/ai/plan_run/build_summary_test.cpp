/*
 * Checks the closing report of a scene build: the summary event that goes out on a run's channel
 * and comes back as a message, the texts for a complete or partial sequence, and the search for
 * the next scene still to be built. Each test of the event creates its own run and, before
 * emitting, notes how many bodies the channel holds, since that count is the index where the new
 * event must appear. The other tests work on plain values and need no run.
 */
#include "ai/plan_run/build_summary.h"
#include "support/agent_run.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using model::AgentStreamEvent;

ai::StructuredSceneBrief brief(std::string title)
{
    ai::StructuredSceneBrief out;
    out.title = std::move(title);
    // Reads `out.title` because `title` was moved from on the line before and can no longer be
    // relied on.
    out.brief = "brief of " + out.title;
    return out;
}

// Only the names vary between projects. Ids follow the position, so {"intro", "END"} gives s0 and
// s1.
model::LoadedProject project_with_scenes(const std::vector<std::string>& names)
{
    model::LoadedProject project;
    for (size_t i = 0; i < names.size(); ++i) {
        model::SceneRef scene;
        scene.id = "s" + std::to_string(i);
        scene.name = names[i];
        scene.duration_frames = 30;
        project.manifest.scenes.push_back(scene);
    }
    return project;
}

TEST(EmitSceneBuildSummary, SendsEveryMessageFormWithItsCountsAndReturnsTheMessage)
{
    // `failed` is not an argument but the count the event must report: skipped plus errors, held
    // at the maximum instead of wrapping. With 5 total, 2 saved and 1 skipped it is 1, not the 3
    // scenes that were not saved.
    struct Case {
        uint64_t total, saved, skipped, errors;
        bool canceled;
        std::string message;
        uint64_t failed;
    };
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The singular "scene" appears only for a total of 1, so 0/0 takes the plural. The canceled
    // wording wins over the one for issues, as the row with a system error and `canceled` set
    // shows.
    const std::vector<Case> cases = {
        {1, 1, 0, 0, false, "Done. Scene generation saved 1/1 validated scene to the timeline in order.", 0},
        {0, 0, 0, 0, false, "Done. Scene generation saved 0/0 validated scenes to the timeline in order.", 0},
        {5, 2, 1, 0, true, "Generation stopped. Saved 2/5 scenes; skipped 1; system errors 0.", 1},
        {1, 0, 0, 1, true, "Generation stopped. Saved 0/1 scene; skipped 0; system errors 1.", 1},
        {5, 3, 1, 1, false,
            "Scene generation finished with issues. Saved 3/5; skipped validation/input 1; system errors 1.",
            2},
        {2, 0, max, 1, false,
            "Scene generation finished with issues. Saved 0/2; skipped validation/input "
            "18446744073709551615; "
            "system errors 1.",
            max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        test_support::AgentRunFixture run;
        const size_t before = run.channel->bodies().size();
        EXPECT_EQ(ai::emit_scene_build_summary(run.sink, c.total, c.saved, c.skipped, c.errors, c.canceled),
            c.message);
        // A missing event ends the test here, before `events.at(before)` could throw.
        ASSERT_TRUE(run.channel->wait_for(before + 1));
        const auto events = run.channel->events();
        EXPECT_EQ(events.at(before),
            (AgentStreamEvent {AgentStreamEvent::SceneBuildSummary {
                c.total, c.saved, c.failed, c.skipped, c.errors, c.canceled, c.message}}));
    }
}

TEST(EmitSceneBuildSummary, KeepsItsKeysInOrderAndTheJournalKeepsIt)
{
    test_support::AgentRunFixture run;
    const size_t before = run.channel->bodies().size();
    ai::emit_scene_build_summary(run.sink, 5, 2, 1, 0, true);
    ASSERT_TRUE(run.channel->wait_for(before + 1));
    // Compares the raw text, so a renamed or reordered key fails here even if the typed event is
    // still equal.
    EXPECT_EQ(run.channel->bodies().at(before),
        R"({"type":"sceneBuildSummary","totalCount":5,"savedCount":2,"failedCount":1,"skippedCount":1,)"
        R"("systemErrorCount":0,"canceled":true,"message":"Generation stopped. Saved 2/5 scenes; skipped 1; system errors 0."})");
    EXPECT_EQ(run.journal().events.back().tag(), "sceneBuildSummary");
}

TEST(EmitSceneBuildSummary, AnEndedRunStillGivesTheMessage)
{
    test_support::AgentRunFixture run;
    ASSERT_TRUE(test_support::end_run(run.handle, desktop_agent_runs::AgentRunTerminal::failed("stopped")));
    // Counted after the run has ended, so anything sent by the ending itself does not disturb the
    // comparison below.
    const size_t before = run.channel->bodies().size();
    EXPECT_EQ(ai::emit_scene_build_summary(run.sink, 1, 1, 0, 0, false),
        "Done. Scene generation saved 1/1 validated scene to the timeline in order.");
    EXPECT_EQ(run.channel->bodies().size(), before);
}

TEST(StructuredSequenceSummary, NamesEveryBriefAsAuthored)
{
    ai::StructuredSceneRequest request;
    request.briefs = {brief("Opening"), brief("Finale")};
    EXPECT_EQ(ai::structured_sequence_summary(request),
        "Created and validated all 2 requested timeline scenes: Opening, Finale.");
    // An empty request is still reported as a success, with nothing between the colon and the full
    // stop.
    EXPECT_EQ(
        ai::structured_sequence_summary({}), "Created and validated all 0 requested timeline scenes: .");
}

TEST(PartialStructuredSequenceSummary, TellsWhatWasKeptAndWhatWasNotAdded)
{
    // The generated count is the size of `kept` and the count not added is the size of `failures`;
    // neither is worked out from `requested`. The last row shows it: 1 requested and 2 kept gives
    // "2 of 1" and 0 not added.
    struct Case {
        uint64_t requested;
        std::vector<std::string> kept;
        std::vector<std::string> failures;
        std::string text;
    };
    const std::vector<Case> cases = {
        {3, {"Opening"}, {"a", "b"},
            "Generated 1 of 3 requested scenes. Kept 1 validated scene(s) in the timeline: Opening. 2 "
            "scene(s) "
            "were not added: a | b"},
        {2, {}, {"Intro failed validation."},
            "Generated 0 of 2 requested scenes. No validated scenes were created. 2 scene(s) were not added: "
            "Intro "
            "failed validation."},
        {1, {"A", "B"}, {},
            "Generated 2 of 1 requested scenes. Kept 2 validated scene(s) in the timeline: A, B. 0 scene(s) "
            "were "
            "not added: "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ai::partial_structured_sequence_summary(c.requested, c.kept, c.failures), c.text);
}

TEST(NextMissingStructuredScene, IsTheFirstBriefWhoseNormalisedTitleIsNotInTheProject)
{
    ai::StructuredSceneRequest request;
    request.briefs = {brief("Intro!"), brief("Middle"), brief("End")};

    EXPECT_EQ(ai::next_missing_structured_scene(request, project_with_scenes({})),
        (ai::MissingStructuredScene {0, request.briefs[0]}));
    // "Intro!" matches "intro", so the first brief is present and the search stops at "Middle",
    // index 1, before it reaches "End".
    EXPECT_EQ(ai::next_missing_structured_scene(request, project_with_scenes({"intro", "END"})),
        (ai::MissingStructuredScene {1, request.briefs[1]}));
    // The order of the project's scenes does not matter, and "m-i-d-d-l-e" matches "Middle" once
    // case and punctuation are dropped.
    EXPECT_FALSE(
        ai::next_missing_structured_scene(request, project_with_scenes({"end", "m-i-d-d-l-e", "Intro"})));
    EXPECT_FALSE(ai::next_missing_structured_scene({}, project_with_scenes({})));
}

} // namespace
