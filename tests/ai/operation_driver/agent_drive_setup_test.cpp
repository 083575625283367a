// The driver's setup: how it reads the execution context, what it refuses, and a run stopped before
// its first step.

#include "ai/discovery/motion_skills.h"
#include "ai/operation_driver/agent_drive_steps.h"
#include "drive_fixture.h"
#include "platform/json/reader.h"

#include <gmock/gmock.h>

namespace drive_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;

// These tests cover what the driver settles before its first step: which operation the context
// asks for, which scenes and motion skills it names, which run id is used and whether the project
// loads. The fixture starts a run on two scenes, so a test changes one thing, such as the context,
// project.json, the registration or the cancel flag, and then calls drive. The DriveContext tests
// need no run and call the two context readers directly. A refused context must leave no trace, so
// several tests also check that no event or model request was made.
class DriveSetup : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        add_coded_scene("Intro");
        add_coded_scene("Middle");
        start_run();
    }
};

TEST_F(DriveSetup, ContextsWithoutAUsableOperationFailBeforeAnyEventOrModelRequest)
{
    // Text that is no JSON, a context that is no object, and a kind that is absent or not a string
    // all count as a missing operation. A string that is not a known kind gets the other error,
    // and case matters: Edit is refused even with a valid target.
    const std::vector<std::pair<std::string, std::string>> cases {
        {"Make me a title card", "The agent operation is missing from the execution context."},
        {R"({"userRequest":"x"})", "The agent operation is missing from the execution context."},
        {R"({"operation":{}})", "The agent operation is missing from the execution context."},
        {R"({"operation":{"kind":7}})", "The agent operation is missing from the execution context."},
        {R"(["operation"])", "The agent operation is missing from the execution context."},
        {R"({"operation":{"kind":"delete"}})", "The agent operation kind is unsupported."},
        {R"({"operation":{"kind":"Edit","targetSceneId":"intro"}})",
            "The agent operation kind is unsupported."},
    };
    for (const auto& [context, error] : cases)
        EXPECT_EQ(outcome_text(drive(context)), "error: " + error) << context;
    // Checked once after the loop, this covers all rows, because they share one run and its list
    // of events.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(model->requests().empty());
}

TEST_F(DriveSetup, AProjectThatDoesNotLoadFailsTheRunWithTheLoadersText)
{
    // The run has already been started in SetUp, so it is the load inside drive that meets the
    // broken file.
    write("project.json", "{ not json");
    const auto outcome = drive(json::Object {{"operation", json::Object {{"kind", "edit"}}}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), project::load_project_from_root(root).error());
}

TEST(DriveContext, TargetScenesComeFromTheFirstKeyThatNamesOne)
{
    // The sources are tried in order: the strings in targetSceneIds, then targetSceneId, then the
    // sceneId of visualEdit. A list with no string in it counts as absent, so [7] with s3 gives s3
    // and never reaches s4. Duplicates and empty strings inside the list are kept, whereas an
    // empty single id is treated as none.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases {
        {R"({"operation":{"targetSceneIds":["s2",7,"s2"]}})", {"s2", "s2"}},
        {R"({"operation":{"targetSceneIds":["", "s1"],"targetSceneId":"s3"}})", {"", "s1"}},
        {R"({"operation":{"targetSceneIds":[],"targetSceneId":"s3"}})", {"s3"}},
        {R"({"operation":{"targetSceneIds":[7],"targetSceneId":"s3"},"visualEdit":{"sceneId":"s4"}})",
            {"s3"}},
        {R"({"operation":{"kind":"edit"},"visualEdit":{"sceneId":"s4"}})", {"s4"}},
        {R"({"operation":{"targetSceneId":""},"visualEdit":{"sceneId":""}})", {}},
        {R"({"operation":{"targetSceneIds":"s1","targetSceneId":7}})", {}},
        {R"("s1")", {}},
    };
    for (const auto& [context, targets] : cases)
        EXPECT_EQ(ai::agent_drive_target_scene_ids(*json::parse(context)), targets) << context;
}

TEST(DriveContext, OnlyBuiltInMotionSkillsStayActiveInTheirOrder)
{
    const auto& skills = ai::builtin_motion_skills();
    ASSERT_GE(skills.size(), 2u);
    const std::string first(skills[0].id);
    const std::string second(skills[1].id);
    // The list puts the second built-in skill before the first and repeats it. The result keeps
    // that order and the repeat, and drops just the unknown name and the number.
    const json::Value listed(
        json::Object {{"activeMotionSkillIds", json::Array {second, "no-such-skill", 3, first, second}}});
    EXPECT_EQ(ai::agent_drive_active_skill_ids(listed), (std::vector<std::string> {second, first, second}));
    // A bare string is not taken as a list of one, even when it is a valid skill id.
    EXPECT_TRUE(ai::agent_drive_active_skill_ids(json::Object {{"activeMotionSkillIds", first}}).empty());
}

TEST_F(DriveSetup, AnEditOnlyEditsTheStringTargetsOfItsContext)
{
    // The 7 is dropped and middle remains as the single target, so the closing message names one
    // scene and Intro keeps its code.
    const auto outcome = drive(json::Object {{"userRequest", "Warm the ending"},
        {"operation", json::Object {{"kind", "edit"}, {"targetSceneIds", json::Array {"middle", 7}}}}});
    EXPECT_EQ(outcome_text(outcome), "done: Updated and validated scene Middle.");
    EXPECT_EQ(read("code/intro.js"), pixi_source("Intro"));
    EXPECT_NE(read("code/middle.js"), pixi_source("Middle"));
    EXPECT_THAT(events_of<Event::EditProgress>(),
        Each(Field(&Event::EditProgress::scene_id, std::optional<std::string>("middle"))));
}

TEST_F(DriveSetup, TheCreationRunsUnderTheContextsRunIdOnlyWhenItIsSafe)
{
    int round = 0;
    for (const auto& [given, used] :
        std::vector<std::pair<std::string, std::string>> {
            {"bad id!", "desktop-run"}, {std::string(129, 'a'), "desktop-run"}, {"run-7.b_c", "run-7.b_c"}}) {
        // The counter gives the scenes the titles Shot 1 to Shot 3, because all three creations
        // add to the same project.
        director_says({director_reply({{"Shot " + std::to_string(++round), 90}})});
        // Events pile up over the three runs, so the check starts at the first one this run sent;
        // older ones may carry another run id.
        const size_t before = sent().size();
        const auto outcome = drive(json::Object {{"userRequest", "A launch film"}, {"runId", given},
            {"operation", json::Object {{"kind", "create"}}}});
        ASSERT_TRUE(outcome) << outcome.error();
        const auto all = sent();
        size_t progress = 0;
        for (size_t i = before; i < all.size(); ++i)
            if (const auto* scene = std::get_if<Event::SceneProgress>(&all[i].data)) {
                EXPECT_EQ(scene->run_id, used);
                ++progress;
            }
        // Without this count the loop would also pass if no scene progress had been sent.
        EXPECT_GT(progress, 0u) << given;
    }
}

TEST_F(DriveSetup, EachStructuredStageWithoutARegistrationFailsWithItsOwnText)
{
    // Creation and targeted edit each check for the registration themselves, and the texts differ
    // so that the failed stage can be told. Both stop before any model request.
    registration.reset();
    EXPECT_EQ(outcome_text(drive(json::Object {{"operation", json::Object {{"kind", "create"}}}})),
        "error: The director pipeline has no cancellation handle.");
    EXPECT_EQ(outcome_text(drive(
                  json::Object {{"operation", json::Object {{"kind", "edit"}, {"targetSceneId", "intro"}}}})),
        "error: The edit pipeline has no cancellation handle.");
    EXPECT_TRUE(model->requests().empty());
    EXPECT_EQ(read("code/intro.js"), pixi_source("Intro"));
}

TEST_F(DriveSetup, ACancelBeforeTheFirstStepEndsStoppedWithTheFreshlyLoadedProject)
{
    // The flag is up before drive is called. A cancel is a normal outcome and not an error, so the
    // result still carries a project, loaded from disk, with no usage and no message.
    control->handles.cancel_requested->store(true);
    const auto outcome
        = drive(json::Object {{"operation", json::Object {{"kind", "edit"}, {"targetSceneId", "intro"}}}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->canceled);
    EXPECT_FALSE(outcome->partial);
    EXPECT_EQ(outcome->message, "");
    EXPECT_EQ(outcome->usage, llm::Usage {});
    EXPECT_EQ(outcome->project, *project::load_project_from_root(root));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(model->requests().empty());
}

} // namespace
} // namespace drive_test
