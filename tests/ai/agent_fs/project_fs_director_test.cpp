// The director's new scenes, saved through the tool into a real project.

#include "project/load.h"
#include "project/scenes.h"
#include "project_fs_fixture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace agent_fs_test {
namespace {

using agent_fs::ProjectFsSceneArgs;
using agent_fs::ProjectFsSceneFailed;
using agent_fs::ProjectFsSceneSaved;
using agent_fs::ProjectFsSceneSaveOutcome;
using ::testing::ElementsAre;

// Saves batches of scenes through create_scenes_from_sources and checks both the outcomes and what
// the saves left behind: the project reloaded from disk, the revision, the events, the changed
// paths and the busy flag. Scenes are saved in order, and one that fails doesn't stop the next.
// SetUp() adds only "Intro"; each test calls start() itself before touching the run's flags or the
// tool, since start() creates them. Some tests then swap in a scene creator that fails or adds a
// scene of its own, to reach states a plain save doesn't.
class ProjectFsDirector : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        add_scene("Intro");
    }

    // The source is built from the title, so a test that needs an empty source must overwrite it
    // afterwards. With no timeline clip, the scene asks for no particular place.
    static ProjectFsSceneArgs scene(const std::string& title, uint32_t duration = 90)
    {
        return ProjectFsSceneArgs {.title = title,
            .source = pixi_source(title),
            .engine = std::nullopt,
            .asset_paths = {},
            .timeline_clip = std::nullopt,
            .duration = duration};
    }

    agent_fs::ProjectFsSceneBatchOutcome save(std::vector<ProjectFsSceneArgs> scenes)
    {
        // The tool gets the run's own cancel flag, the one a test sets through control->handles.
        return tool->create_scenes_from_sources(std::move(scenes), *control->handles.cancel_requested);
    }

    // Reads the ids from disk, not from the tool's answer. A project that doesn't load gives an
    // empty list, so expecting any id also checks that the project loads.
    std::vector<std::string> scene_ids()
    {
        std::vector<std::string> ids;
        auto loaded = project::load_project_from_root(root);
        // The conditional makes a temporary vector, which the range-for keeps alive until the loop
        // ends.
        for (const auto& loaded_scene : loaded ? loaded->scenes : std::vector<model::LoadedScene> {})
            ids.push_back(loaded_scene.scene.id);
        return ids;
    }
};

TEST_F(ProjectFsDirector, EachSceneIsItsOwnMutationAndABlankOneFailsAlone)
{
    start(FrontEnd::Answers);
    auto blank = scene("Beta");
    // Whitespace alone counts as empty.
    blank.source = " \n ";
    const auto batch = save({scene("  Alpha "), blank, scene("Gamma")});
    EXPECT_FALSE(batch.canceled);
    EXPECT_THAT(batch.outcomes,
        ElementsAre(ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/alpha.js"}),
            ProjectFsSceneSaveOutcome(
                ProjectFsSceneFailed {"The director produced an empty scene name or source."}),
            ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/gamma.js"})));
    // The title "  Alpha " is trimmed before the id is made from it, giving "alpha", while the
    // source below is saved untouched, spaces included.
    EXPECT_THAT(scene_ids(), ElementsAre("intro", "alpha", "gamma"));
    EXPECT_EQ(read("code/alpha.js"), pixi_source("  Alpha "));
    // Three scenes but two revisions: the blank one fails before it uses a number, so Gamma gets
    // 2.
    EXPECT_EQ(revision(), 2u);
    const auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<model::AgentStreamEvent::ProjectChanged>(events[0].data).path, "scenes/alpha.json");
    EXPECT_EQ(std::get<model::AgentStreamEvent::ProjectChanged>(events[1].data).revision, 2u);
    EXPECT_EQ(answered(), 2u);
    EXPECT_THAT(**changed_paths->lock(),
        ElementsAre("scenes/alpha.json", "code/alpha.js", "scenes/gamma.json", "code/gamma.js"));
    // The busy flag must be released after the batch, or the next mutation would be refused.
    EXPECT_FALSE(busy->load());
}

// The upper limit is inclusive: 18000 is saved and 18001 fails. The good scene sits between two
// bad ones, so neither failure may end the batch, and only it takes a revision.
TEST_F(ProjectFsDirector, DurationsOutsideOneTo18000FramesFail)
{
    start(FrontEnd::Answers);
    const auto batch = save({scene("Zero", 0), scene("Longest", 18'000), scene("Too Long", 18'001)});
    EXPECT_THAT(batch.outcomes,
        ElementsAre(ProjectFsSceneSaveOutcome(
                        ProjectFsSceneFailed {"Director scene Zero has an unsupported duration."}),
            ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/longest.js"}),
            ProjectFsSceneSaveOutcome(
                ProjectFsSceneFailed {"Director scene Too Long has an unsupported duration."})));
    EXPECT_EQ(revision(), 1u);
}

TEST_F(ProjectFsDirector, ACancelBeforeTheCallSavesNothing)
{
    start(FrontEnd::Answers);
    const auto before = snapshot();
    control->handles.cancel_requested->store(true);
    const auto batch = save({scene("Alpha"), scene("Beta")});
    // A cancel is told by the flag alone: the scenes get no outcome at all, not a failed one.
    EXPECT_TRUE(batch.canceled);
    EXPECT_TRUE(batch.outcomes.empty());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(revision(), 0u);
}

TEST_F(ProjectFsDirector, AnotherRunningMutationFailsTheSceneInsteadOfWaiting)
{
    start(FrontEnd::Answers);
    // Takes the flag as another mutation would. Nothing here clears it, so a tool that waited
    // would hang the test.
    busy->store(true);
    const auto batch = save({scene("Alpha")});
    EXPECT_THAT(batch.outcomes,
        ElementsAre(ProjectFsSceneSaveOutcome(
            ProjectFsSceneFailed {"Another project mutation is already in progress."})));
    EXPECT_THAT(scene_ids(), ElementsAre("intro"));
}

TEST_F(ProjectFsDirector, ACreationThatFailsAfterListingTheSceneCountsOnlyWhileTheProjectLoads)
{
    start(FrontEnd::Answers);
    // Creation lists the scene, then fails; the second time its code is also left broken.
    bool break_code = false;
    // The new tool is a copy of the one start() built, so it keeps the same revision counter,
    // channel and flags. The creator holds break_code by reference, which lets one tool serve both
    // halves of the test.
    tool.emplace(agent_fs::ProjectFsTool(*tool).with_scene_creator(
        [&](const fs::path& at, const model::AddSceneInput& input) -> Result<model::LoadedProject> {
            // The real creation runs first, so the scene is on disk by the time the error is
            // returned.
            auto created = project::add_scene_to_root(at, input);
            if (!created) return created;
            if (break_code) {
                // The added scene is the last in the list. Its new code lacks the drawPixiFrame
                // function, so the project no longer loads.
                const auto& added = created->scenes.back().scene;
                test_support::write_text(at / added.code_path, "// the rest of the write never came\n");
            }
            return fail("Could not write the timeline: disk full");
        }));

    // The creator reported an error, yet the scene is listed and the project loads, so it counts
    // as saved and takes revision 1.
    const auto kept = save({scene("Alpha")});
    EXPECT_THAT(kept.outcomes, ElementsAre(ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/alpha.js"})));
    EXPECT_EQ(revision(), 1u);

    break_code = true;
    const auto broken = save({scene("Beta")});
    // Loading again here gives the exact message the tool must pass on, in place of the creator's
    // "disk full".
    auto loader = project::load_project_from_root(root);
    ASSERT_FALSE(loader);
    EXPECT_THAT(
        broken.outcomes, ElementsAre(ProjectFsSceneSaveOutcome(ProjectFsSceneFailed {loader.error()})));
    // The scene is on disk all the same: the revision advanced and the front end heard of it.
    EXPECT_EQ(revision(), 2u);
    // One event for each save: Alpha's "projectChanged", then Beta's "projectInvalid", which the
    // fake front end doesn't answer.
    EXPECT_EQ(events(), (std::vector<std::string> {"projectChanged", "projectInvalid"}));
    const auto invalid = std::get<model::AgentStreamEvent::ProjectInvalid>(sent().back().data);
    EXPECT_EQ(invalid.revision, 2u);
    EXPECT_EQ(invalid.path, "scenes/beta.json");
    EXPECT_EQ(invalid.message, loader.error());
}

// The clip of `scene_id` on the saved timeline as "layer start+duration".
std::string clip_of(const fs::path& root, std::string_view scene_id)
{
    // The answers in brackets can't be mistaken for a placement, so a failed check shows whether
    // the timeline or the clip was missing.
    const auto loaded = project::load_project_from_root(root);
    if (!loaded || !loaded->manifest.timeline) return "(no timeline)";
    for (const auto& track : loaded->manifest.timeline->tracks)
        for (const auto& clip : track.clips)
            if (clip.scene_id == scene_id)
                return fmt::format("{} {}+{}", track.layer, clip.start_frame, clip.duration_frames);
    return "(no clip)";
}

TEST_F(ProjectFsDirector, ASceneAnotherWindowPlacedBetweenTwoOfTheBatchMovesTheRestOfTheBatchBehindIt)
{
    start(FrontEnd::Answers);
    // Planned against Intro alone (0+90): Alpha 90+90, Beta joined to it by a 10-frame dissolve,
    // Gamma after Beta with a cut, and a background under the whole sequence.
    auto main = [](std::string title, uint32_t start, std::string clip_id) {
        auto planned = scene(title);
        planned.timeline_clip = model::TimelineClipInput {.clip_id = std::move(clip_id),
            .layer = "scene",
            .role = "scene",
            .start_frame = start,
            .duration_frames = 90,
            .z_order = 0};
        return planned;
    };
    auto alpha = main("Alpha", 90, "run-main-1");
    // Alpha ends at 180, and the 10-frame dissolve overlaps it, so Beta starts at 170. Gamma then
    // follows at 170 + 90 = 260.
    auto beta = main("Beta", 170, "run-main-2");
    beta.timeline_clip->incoming_seam = model::IncomingTimelineSeamInput {
        "run-seam-1", "run-main-1", "dissolve", 10, "Carry the motion across"};
    auto gamma = main("Gamma", 260, "run-main-3");
    // The background runs from 90 for 260 frames to 350, just where Gamma ends (260 + 90).
    auto field = scene("Field", 260);
    field.timeline_clip = model::TimelineClipInput {.clip_id = "run-persistent-1",
        .layer = "background",
        .role = "persistent",
        .start_frame = 90,
        .duration_frames = 260,
        .z_order = 0};

    // Another window saves its scene right after Alpha, at the end of the timeline as it then is.
    bool other_saved = false;
    tool.emplace(agent_fs::ProjectFsTool(*tool).with_scene_creator(
        [&](const fs::path& at, const model::AddSceneInput& input) -> Result<model::LoadedProject> {
            auto created = project::add_scene_to_root(at, input);
            // The flag lets the other scene in once only, after the first creation, which is
            // Alpha's.
            if (!created || other_saved) return created;
            other_saved = true;
            model::AddSceneInput theirs;
            theirs.name = "Theirs";
            theirs.duration_frames = 90;
            theirs.code = pixi_source("Theirs");
            theirs.engine = "pixi";
            // This goes straight to the project, past the tool, and has no clip, so it lands at
            // Alpha's end, frame 180.
            return project::add_scene_to_root(at, theirs);
        }));

    const auto batch = save({alpha, beta, gamma, field});
    EXPECT_THAT(batch.outcomes,
        ElementsAre(ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/alpha.js"}),
            ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/beta.js"}),
            ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/gamma.js"}),
            ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/field.js"})));
    EXPECT_THAT(scene_ids(), ElementsAre("intro", "alpha", "theirs", "beta", "gamma", "field"));
    EXPECT_EQ(clip_of(root, "alpha"), "scene 90+90");
    EXPECT_EQ(clip_of(root, "theirs"), "scene 180+90");
    // Beta cuts in after their scene, as its dissolve partner is no longer the clip before it.
    EXPECT_EQ(clip_of(root, "beta"), "scene 270+90");
    // Beta moved from 170 to 270, so what follows moves by the same 100 frames: Gamma from 260 to
    // 360.
    EXPECT_EQ(clip_of(root, "gamma"), "scene 360+90");
    // The background moves too, from 90 to 190, and keeps its length. It still ends with Gamma:
    // 190 + 260 = 360 + 90 = 450.
    EXPECT_EQ(clip_of(root, "field"), "background 190+260");
    // Only the batch's own files are its changes.
    EXPECT_THAT(**changed_paths->lock(),
        ElementsAre("scenes/alpha.json", "code/alpha.js", "scenes/beta.json", "code/beta.js",
            "scenes/gamma.json", "code/gamma.js", "scenes/field.json", "code/field.js"));
}

// Here the scene never reaches the project, so the creator's message is passed on behind the
// scene's name, no revision is used and no event is sent.
TEST_F(ProjectFsDirector, ACreationThatFailsWithoutListingTheSceneGivesItsMessage)
{
    start(FrontEnd::Answers);
    tool.emplace(agent_fs::ProjectFsTool(*tool).with_scene_creator(
        [](const fs::path&, const model::AddSceneInput&) -> Result<model::LoadedProject> {
            return fail("Could not write the scene: disk full");
        }));
    const auto batch = save({scene("Alpha")});
    EXPECT_THAT(batch.outcomes,
        ElementsAre(ProjectFsSceneSaveOutcome(ProjectFsSceneFailed {
            "Could not save director scene Alpha: Could not write the scene: disk full"})));
    EXPECT_EQ(revision(), 0u);
    EXPECT_TRUE(events().empty());
}

// Only a path of the form code/<id>.js has a scene file to go with it. With another folder or
// extension the path comes back alone.
TEST_F(ProjectFsDirector, CreatedScenePathsNameTheSceneFileBeforeTheCode)
{
    using Tool = agent_fs::ProjectFsTool;
    EXPECT_THAT(
        Tool::created_scene_paths("code/alpha.js"), ElementsAre("scenes/alpha.json", "code/alpha.js"));
    EXPECT_THAT(Tool::created_scene_paths("code/a.js"), ElementsAre("scenes/a.json", "code/a.js"));
    EXPECT_THAT(Tool::created_scene_paths("scripts/alpha.js"), ElementsAre("scripts/alpha.js"));
    EXPECT_THAT(Tool::created_scene_paths("code/alpha.ts"), ElementsAre("code/alpha.ts"));
}

} // namespace
} // namespace agent_fs_test
