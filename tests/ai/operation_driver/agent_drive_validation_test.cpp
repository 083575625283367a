// The validation pass after each step: the audit through the front end, which findings count, the
// automatic repair prompt, and the limit of three passes.

#include "ai/discovery/agent_prompt_context.h"
#include "ai/operation_driver/agent_drive_steps.h"
#include "ai/repair/repair_scene_context.h"
#include "drive_fixture.h"
#include "platform/json/reader.h"

#include <gmock/gmock.h>

namespace drive_test {
namespace {

using ::testing::ElementsAre;

// Builds the context of an edit run. The selected scene's name stays "Middle" whatever the target,
// so "middle" is the target id that agrees with it.
json::Object edit_of(std::string target)
{
    return json::Object {{"userRequest", "Warm it"}, {"selectedScene", json::Object {{"name", "Middle"}}},
        {"operation", json::Object {{"kind", "edit"}, {"targetSceneId", std::move(target)}}}};
}

// One diagnostic per severity, in the given order. Phase and message are the same in all of them,
// so tests can tell findings apart by scene id and severity alone.
model::AgentSceneDiagnostics entry(std::string scene_id, std::vector<std::string> severities)
{
    model::AgentSceneDiagnostics out;
    out.scene_id = std::move(scene_id);
    for (auto& severity : severities) {
        model::SceneDiagnostic diagnostic;
        diagnostic.severity = std::move(severity);
        diagnostic.phase = "runtime";
        diagnostic.message = "x is undefined";
        out.diagnostics.push_back(std::move(diagnostic));
    }
    return out;
}

class DriveValidation : public DriveFixture {
protected:
    // Both scenes are in the project before a test calls start_run, with the ids "intro" and
    // "middle" that follow from their names.
    void SetUp() override
    {
        DriveFixture::SetUp();
        add_coded_scene("Intro");
        add_coded_scene("Middle");
    }
};

TEST_F(DriveValidation, WarningsAndErrorsOutsideTheFirstTargetFinishTheRun)
{
    // The edit targets "middle", so the one error sits in a scene the run did not set out to
    // change, and the target itself has nothing worse than a warning.
    scene_reports([](const std::string& scene) {
        if (scene == "intro") return json::Array {finding("error"), finding("warning")};
        return json::Array {finding("warning"), finding("info")};
    });
    // Has to come before drive, whose inputs take the model, the shared tool and the stop token
    // that start_run sets.
    start_run();
    const auto outcome = drive(edit_of("middle"));
    EXPECT_EQ(outcome_text(outcome), "done: Updated and validated scene Middle.");
    // A single event means a single audit. Over both scenes the findings add up to one error and
    // two warnings; the info finding is neither.
    EXPECT_EQ(events_of<Event::DiagnosticsChecked>(), (std::vector {Event::DiagnosticsChecked {1, 2, 1, 2}}));
    for (const auto& progress : events_of<Event::EditProgress>())
        EXPECT_NE(progress.stage, "repairing");
    // The edit went through the editor role. No turns were queued for the writer agent either, so
    // a repair request would have failed in the scripted model.
    EXPECT_TRUE(writer_agent_requests().empty());
}

TEST(RepairPrompt, CarriesItsKeysInOrderTheFixedInstructionAndTheFailingScenesInAuditOrder)
{
    // Declared before the harness, so the folder is destroyed after it.
    test_support::TempDir parent;
    test_support::HeadlessHarness h;
    const auto root = h.project("create_project",
                           json::Object {{"parentPath", parent.path().string()}, {"name", "Prompt"},
                               {"width", 640}, {"height", 360}})
                          .root;
    for (const std::string name : {"Intro", "Middle", "Outro"})
        h.project("add_scene",
            json::Object {
                {"input", json::Object {{"name", name}, {"durationFrames", 90}, {"engine", "pixi"}}}});
    const auto project = *project::load_project_from_root(root);
    // Audit order, not project order; a gone scene and a scene with warnings only are left out.
    const std::vector<model::AgentSceneDiagnostics> relevant {entry("outro", {"warning", "error"}),
        entry("gone", {"error"}), entry("middle", {"warning"}), entry("intro", {"error"})};

    const std::string prompt = ai::automatic_repair_prompt(2, project, relevant);
    const auto parsed = json::parse(prompt);
    ASSERT_TRUE(parsed);
    // Writing the parsed value back gives the same bytes, so the prompt is compact JSON and the
    // key order read below is the order in the text.
    EXPECT_EQ(json::to_compact(*parsed), prompt);
    std::vector<std::string> keys;
    for (const auto& member : parsed->as_object())
        keys.push_back(member.key);
    EXPECT_THAT(keys, ElementsAre("automaticRepairPass", "instruction", "activeProject", "repairScenes"));
    EXPECT_EQ(parsed->find("automaticRepairPass")->as_unsigned(), 2u);
    const std::string& instruction = parsed->find("instruction")->as_string();
    // The length in bytes, with the fixed start and end below, pins the instruction without
    // repeating its middle. A rewording that changes the length has to update this number.
    EXPECT_EQ(instruction.size(), 534u);
    EXPECT_TRUE(
        instruction.starts_with("The editor found scene errors. Every affected scene's complete current "
                                "source is already included in repairScenes, so do not call read or "
                                "readScenes."));
    EXPECT_TRUE(instruction.ends_with("Project and scene JSON remain editor-owned."));
    EXPECT_EQ(*parsed->find("activeProject"), ai::compact_agent_project(project));
    std::vector<std::string> repaired;
    for (const auto& scene : parsed->find("repairScenes")->as_array())
        repaired.push_back(scene.find("sceneId")->as_string());
    EXPECT_THAT(repaired, ElementsAre("outro", "intro"));
    // The prompt embeds the scene context unchanged, built from the same diagnostics and project.
    EXPECT_EQ(*parsed->find("repairScenes"), ai::repair_scene_context(relevant, project));
}

TEST(RepairPrompt, OnlyTheFirstTargetsEntriesAndOnlyErrorsCount)
{
    // For "s1" the two entries hold one "error" each, which makes 2: the capitalised "Error" does
    // not count. With no target "s2" adds its two, which makes 4.
    const std::vector<model::AgentSceneDiagnostics> audit {
        entry("s1", {"warning", "error"}), entry("s2", {"error", "error"}), entry("s1", {"Error", "error"})};
    const auto relevant = ai::relevant_diagnostics(audit, std::string("s1"));
    // Two entries for the same scene stay separate; they are not merged.
    ASSERT_EQ(relevant.size(), 2u);
    EXPECT_EQ(ai::error_count(relevant), 2u);
    EXPECT_EQ(ai::error_count(ai::relevant_diagnostics(audit, std::nullopt)), 4u);
    // Scene ids are compared with case, so "S1" matches nothing.
    EXPECT_TRUE(ai::relevant_diagnostics(audit, std::string("S1")).empty());
}

} // namespace
} // namespace drive_test
