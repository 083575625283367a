// The director's new scenes, saved through the tool into a real project.

#include "project/load.h"
#include "project/scenes.h"
#include "project_fs_fixture.h"

#include <gmock/gmock.h>

namespace agent_fs_test {
namespace {

using agent_fs::ProjectFsSceneArgs;
using agent_fs::ProjectFsSceneFailed;
using agent_fs::ProjectFsSceneSaved;
using agent_fs::ProjectFsSceneSaveOutcome;
using ::testing::ElementsAre;

// These tests save batches of scenes through the tool's create_scenes_from_sources and check what
// reaches the project on disk, the revision counter, the event stream and the list of changed
// paths. Setup adds one scene, "Intro", so a loaded project lists "intro" ahead of whatever a test
// saves. The tests that save call start first, then compare the outcomes of the batch with those
// side effects. Two of them replace the tool's scene creator to make creation fail at a chosen
// point.
class ProjectFsDirector : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        add_scene("Intro");
    }

    // The title also feeds the source, spaces included, so a test can tell a trimmed name from an
    // untouched source. The default of 90 frames lies within the accepted range.
    static ProjectFsSceneArgs scene(const std::string& title, uint32_t duration = 90)
    {
        return ProjectFsSceneArgs {.title = title,
            .source = pixi_source(title),
            .engine = std::nullopt,
            .asset_paths = {},
            .timeline_clip = std::nullopt,
            .duration = duration};
    }

    // Passes the same cancel flag that a test can set through control beforehand.
    agent_fs::ProjectFsSceneBatchOutcome save(std::vector<ProjectFsSceneArgs> scenes)
    {
        return tool->create_scenes_from_sources(std::move(scenes), *control->cancel_requested);
    }

    // A project that does not load gives an empty list, so an expectation naming ids fails instead
    // of reading a missing value.
    std::vector<std::string> scene_ids()
    {
        std::vector<std::string> ids;
        auto loaded = project::load_project_from_root(root);
        for (const auto& loaded_scene : loaded ? loaded->scenes : std::vector<model::LoadedScene> {})
            ids.push_back(loaded_scene.scene.id);
        return ids;
    }
};

TEST_F(ProjectFsDirector, EachSceneIsItsOwnMutationAndABlankOneFailsAlone)
{
    start(FrontEnd::Answers);
    auto blank = scene("Beta");
    // White space alone must count as blank. The title stays usable, so the source is the sole
    // cause of the failure.
    blank.source = " \n ";
    const auto batch = save({scene("  Alpha "), blank, scene("Gamma")});
    EXPECT_FALSE(batch.canceled);
    // Outcomes keep the order of the input, with the failure in its own slot between the two
    // saves.
    EXPECT_THAT(batch.outcomes,
        ElementsAre(ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/alpha.js"}),
            ProjectFsSceneSaveOutcome(
                ProjectFsSceneFailed {"The director produced an empty scene name or source."}),
            ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/gamma.js"})));
    // The spaces around "  Alpha " are gone from the id, while the source on the next line is
    // stored exactly as given.
    EXPECT_THAT(scene_ids(), ElementsAre("intro", "alpha", "gamma"));
    EXPECT_EQ(read("code/alpha.js"), pixi_source("  Alpha "));
    EXPECT_EQ(revision(), 2u);
    const auto events = sent();
    // Stops the test here on a wrong count, since the next lines index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<model::AgentStreamEvent::ProjectChanged>(events[0].data).path, "scenes/alpha.json");
    EXPECT_EQ(std::get<model::AgentStreamEvent::ProjectChanged>(events[1].data).revision, 2u);
    EXPECT_EQ(answered(), 2u);
    EXPECT_THAT(**changed_paths->lock(),
        ElementsAre("scenes/alpha.json", "code/alpha.js", "scenes/gamma.json", "code/gamma.js"));
    EXPECT_FALSE(busy->load());
}

TEST_F(ProjectFsDirector, DurationsOutsideOneTo18000FramesFail)
{
    start(FrontEnd::Answers);
    // Tries the value below the range, its upper end and one past it; only 18,000 is saved, hence
    // a revision of 1.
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
    // Taken after start, so the comparison covers the save alone.
    const auto before = snapshot();
    control->cancel_requested->store(true);
    const auto batch = save({scene("Alpha"), scene("Beta")});
    EXPECT_TRUE(batch.canceled);
    EXPECT_TRUE(batch.outcomes.empty());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(revision(), 0u);
}

TEST_F(ProjectFsDirector, AnotherRunningMutationFailsTheSceneInsteadOfWaiting)
{
    start(FrontEnd::Answers);
    // Nothing in the test clears this flag, so a tool that waited for it would never return.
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
    // The argument copies the current tool before emplace replaces it. The creator holds
    // break_code by reference, so changing it later alters the next save.
    tool.emplace(agent_fs::ProjectFsTool(*tool).with_scene_creator(
        [&](const fs::path& at, const model::AddSceneInput& input) -> Result<model::LoadedProject> {
            auto created = project::add_scene_to_root(at, input);
            if (!created) return created;
            if (break_code) {
                // The new scene is the last in the list. Overwriting its code with a lone comment
                // leaves a project that no longer loads.
                const auto& added = created->scenes.back().scene;
                test_support::write_text(at / added.code_path, "// the rest of the write never came\n");
            }
            return fail("Could not write the timeline: disk full");
        }));

    const auto kept = save({scene("Alpha")});
    // The creator reported an error, yet the scene is listed and the project loads, so it counts
    // as saved.
    EXPECT_THAT(kept.outcomes, ElementsAre(ProjectFsSceneSaveOutcome(ProjectFsSceneSaved {"code/alpha.js"})));
    EXPECT_EQ(revision(), 1u);

    break_code = true;
    const auto broken = save({scene("Beta")});
    // Loading again yields the error text expected in both the outcome and the event.
    auto loader = project::load_project_from_root(root);
    ASSERT_FALSE(loader);
    EXPECT_THAT(
        broken.outcomes, ElementsAre(ProjectFsSceneSaveOutcome(ProjectFsSceneFailed {loader.error()})));
    // The scene is on disk all the same: the revision advanced and the front end heard of it.
    EXPECT_EQ(revision(), 2u);
    // The first event comes from saving Alpha, the second from Beta.
    EXPECT_EQ(events(), (std::vector<std::string> {"projectChanged", "projectInvalid"}));
    const auto invalid = std::get<model::AgentStreamEvent::ProjectInvalid>(sent().back().data);
    EXPECT_EQ(invalid.revision, 2u);
    EXPECT_EQ(invalid.path, "scenes/beta.json");
    EXPECT_EQ(invalid.message, loader.error());
}

TEST_F(ProjectFsDirector, ACreationThatFailsWithoutListingTheSceneGivesItsMessage)
{
    start(FrontEnd::Answers);
    // This creator touches nothing on disk, so its message comes back behind a prefix naming the
    // scene, with no new revision and no event.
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

// A scene file is derived only for a .js file in code/; another folder or extension gives back the
// code path alone.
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
