// Items whose planned length the save would refuse are skipped at dispatch instead of being written,
// repaired and refused.

#include "ai/records/structured_scene_request.h"
#include "sequence_fixture.h"

#include <gmock/gmock.h>
#include <map>

namespace sequence_test {
namespace {

using ::testing::ElementsAre;

// Each test parses a storyboard, scripts a director reply with the same titles and lengths, runs
// the build, then checks the emitted events, the failures and the project. The limit under test is
// 18000 frames.
class UnsupportedDuration : public SequenceFixture {
protected:
    // Turns a parse error into an exception, because a helper that returns a value cannot use the
    // ASSERT macros; GoogleTest reports the throw as a failure of the calling test.
    static ai::StructuredSceneRequest storyboard(std::string_view text)
    {
        auto request = ai::create_scene_request(text);
        if (!request) throw std::runtime_error(request.error());
        return std::move(*request);
    }

    // The ASSERT on the diagnostic guards the two dereferences after it. It returns from this
    // helper only, so the calling test goes on with its later checks.
    void expect_skipped_for_duration(const Event::SceneProgress& progress)
    {
        EXPECT_EQ(progress.phase, "skipped");
        EXPECT_EQ(progress.failure_kind, "input");
        EXPECT_FALSE(progress.retryable);
        ASSERT_TRUE(progress.diagnostic);
        EXPECT_EQ(progress.diagnostic->code, "desktop_scene_unsupported_duration");
        EXPECT_EQ(progress.diagnostic->api_family, "pixi");
    }
};

TEST_F(UnsupportedDuration, ABriefLongerThan18000FramesIsSkippedWithoutAWriter)
{
    // With Outro already in the project its item is skipped as well, which leaves no item for a
    // writer, so the test can demand no writer requests at all.
    add_scene("Outro");
    start_run();
    // Taken after the scene is added and the run started, so the comparison at the end covers only
    // what generate does.
    const auto before = snapshot();
    const auto request = storyboard("A product film\nSCENE 1 (0–20000): Intro\nA long opening.\n"
                                    "SCENE 2 (20000–20090): Outro\nThe end card.");
    ASSERT_EQ(request.briefs.size(), 2u);
    // The length is the end minus the start of the range, 20000 - 0, which is 2000 frames past the
    // limit.
    ASSERT_EQ(request.briefs[0].duration_frames, 20000u);
    director_says({director_reply({{"Intro", 20000}, {"Outro", 90}})});
    const auto& outcome = outcome_of(generate(request));

    // Three items are skipped but one is listed here: the existing scene and the shared layer show
    // up only as progress events.
    EXPECT_THAT(outcome.failures, ElementsAre("Director scene Intro has an unsupported duration."));
    // Two briefs give three items, as the shared layer counts as one too.
    EXPECT_EQ(outcome.total_count, 3u);
    EXPECT_TRUE(outcome.saved_titles.empty());
    const auto progress = events_of<Event::SceneProgress>();
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0].diagnostic->code, "desktop_scene_already_exists");
    EXPECT_EQ(progress[1].diagnostic->code, "desktop_shared_layer_partial_sequence");
    // Intro is the first scene, yet its skip is reported last, after those of the existing scene
    // and the shared layer.
    EXPECT_EQ(progress[2].scene_index, 0u);
    expect_skipped_for_duration(progress[2]);
    const auto summary = events_of<Event::SceneBuildSummary>();
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].skipped_count, 3u);
    EXPECT_EQ(summary[0].saved_count, 0u);
    EXPECT_TRUE(model->requests_with(ai::SCENE_WRITER_SYSTEM_PROMPT).empty());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(UnsupportedDuration, ABackgroundSpanningMoreThan18000FramesIsSkippedWithoutAWriter)
{
    // Both scenes exist and each is 10000 frames long, within the limit. Only the background,
    // which spans 10000 + 10000 = 20000 frames, is too long, so its skip is the one that carries
    // the duration code.
    add_scene("Alpha");
    add_scene("Beta");
    start_run();
    const auto request
        = storyboard("A long film\nSCENE 1 (0–10000): Alpha\nFirst.\nSCENE 2 (10000–20000): Beta\n"
                     "Second.");
    director_says({director_reply({{"Alpha", 10000}, {"Beta", 10000}})});
    const auto& outcome = outcome_of(generate(request));

    EXPECT_THAT(outcome.failures,
        ElementsAre("Director scene Editorial Continuity Field has an unsupported duration."));
    const auto progress = events_of<Event::SceneProgress>();
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[2].scene_index, 2u);
    EXPECT_EQ(progress[2].layer, "background");
    expect_skipped_for_duration(progress[2]);
    EXPECT_EQ(events_of<Event::SceneBuildSummary>()[0].skipped_count, 3u);
    EXPECT_TRUE(model->requests_with(ai::SCENE_WRITER_SYSTEM_PROMPT).empty());
    EXPECT_THAT(scene_names(), ElementsAre("Alpha", "Beta"));
}

TEST_F(UnsupportedDuration, ASkippedMainLeavesTheOthersClosedUpAsCuts)
{
    start_run();
    const auto request
        = storyboard("A film\nSCENE 1 (0–90): Alpha\nOpen.\nSCENE 2 (90–18091): Long\nToo long.\n"
                     "SCENE 3 (18091–18181): Gamma\nClose.");
    // Long runs from 90 to 18091, so 18001 frames, the smallest length past the limit.
    director_says({director_reply({{"Alpha", 90}, {"Long", 18001}, {"Gamma", 90}})});
    const auto& outcome = outcome_of(generate(request));

    // The background spans all three and is past the limit too.
    EXPECT_THAT(outcome.failures,
        ElementsAre("Director scene Long has an unsupported duration.",
            "Director scene Editorial Continuity Field has an unsupported duration."));
    EXPECT_THAT(outcome.saved_titles, ElementsAre("Alpha", "Gamma"));
    EXPECT_EQ(model->requests_with(ai::SCENE_WRITER_SYSTEM_PROMPT).size(), 2u);
    auto loaded = project::load_project_from_root(root);
    ASSERT_TRUE(loaded) << loaded.error();
    std::map<std::string, uint32_t> starts;
    for (const auto& track : loaded->manifest.timeline->tracks)
        for (const auto& clip : track.clips)
            starts[clip.scene_id] = clip.start_frame;
    // Alpha ends at frame 90 and Gamma starts there, not at its storyboard start of 18091: the
    // skipped scene leaves no gap on the timeline.
    EXPECT_EQ(starts["alpha"], 0u);
    EXPECT_EQ(starts["gamma"], 90u);
    const auto summary = events_of<Event::SceneBuildSummary>().back();
    EXPECT_EQ(summary.saved_count, 2u);
    // The two are Long and the background.
    EXPECT_EQ(summary.skipped_count, 2u);
}

} // namespace
} // namespace sequence_test
