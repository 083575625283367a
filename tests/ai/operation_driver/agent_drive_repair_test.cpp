// Runs with streamed steps: an edit without targets through the writer agent, and the automatic
// repair passes that follow a failing audit.

#include "ai/operation_driver/agent_drive_steps.h"
#include "drive_fixture.h"
#include "model/pixi_canvas_visual_edit_request.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "three_materializer/three_materializer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace drive_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These tests drive whole runs on a project with the scenes Intro and Middle, using scripted model
// turns and scripted audit reports. A test sets its audit answers, starts the run, queues the
// writer agent's turns and calls drive, then reads the outcome, the events sent, the model
// requests and the files on disk. A successful write ends a streamed step, while a failing audit
// leads to another repair pass until the limit of three audits. The canvas tests also bind the
// project-file tool to one scene and to the hash of its code.
json::Value write_call(const std::string& path, const std::string& marker)
{
    return json::Object {{"action", "write"}, {"path", path}, {"content", writer_source(marker)}};
}

// Without a target the operation names no scene at all, and that sends the edit to the writer
// agent. The selected scene's name is present in both cases, so progress events can show Middle
// even when they have no scene id.
json::Object edit_context(std::optional<std::string> target)
{
    json::Object operation {{"kind", "edit"}};
    if (target) operation.set("targetSceneId", *target);
    return json::Object {{"userRequest", "Warm it"}, {"selectedScene", json::Object {{"name", "Middle"}}},
        {"operation", std::move(operation)}};
}

// A canvas edit of Middle, made from a preview of `code`, moving one labeled object.
json::Object canvas_edit_context(const std::string& code)
{
    model::PixiCanvasObjectEdit moved;
    moved.selected_handle = "title_text";
    moved.selected_kind = "text";
    moved.display_name = "Title";
    // The first two numbers go from 100, 200 to 140, 180, which is the move up and to the right
    // that the instruction describes; the last two stay the same because the size is unchanged.
    moved.bounds_before = {100, 200, 640, 120};
    moved.bounds_after = {140, 180, 640, 120};
    moved.instruction = "Move the title up and to the right.";
    model::PixiCanvasVisualEditRequest visual;
    visual.kind = "pixiCanvas";
    visual.selection_scope = "objects";
    visual.timeline_clip_id = "middle";
    visual.canvas = {1920, 1080};
    visual.sample_frame = 12;
    visual.scene_id = "middle";
    visual.scene_name = "Middle";
    visual.code_path = "code/middle.js";
    // This hash and the one the tool is bound to in drive_canvas_edit come from the same text, so
    // request and tool agree on which code the preview showed.
    visual.expected_code_hash = three_materializer::code_hash(code);
    visual.summary = "Moved the title.";
    visual.object_edits = {moved};
    json::Object context = edit_context("middle");
    context.set("visualEdit", json::to_value(visual));
    return context;
}

// Adds the scenes but leaves start_run to each test, because the audit answers are set up before
// the run starts.
class DriveRepair : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        add_coded_scene("Intro");
        add_coded_scene("Middle");
    }

    // The user message of each of the writer agent's streamed requests.
    std::vector<std::string> writer_agent_prompts() const
    {
        std::vector<std::string> prompts;
        // A request that follows a tool call carries the earlier messages too. Keeping those with
        // a single message counts conversations, not model calls, so one repair pass gives one
        // prompt however many calls it makes.
        for (const auto& request : writer_agent_requests())
            if (request.messages.size() == 1) prompts.push_back(request.messages.front().text);
        return prompts;
    }

    // Lists the pass numbers of the audits that were completed; an audit that was requested but
    // cut short by a cancel leaves no entry.
    std::vector<uint32_t> passes() const
    {
        std::vector<uint32_t> out;
        for (const auto& checked : events_of<Event::DiagnosticsChecked>())
            out.push_back(checked.pass);
        return out;
    }
};

TEST_F(DriveRepair, AnEditWithoutTargetsWritesOnceThenReportsTheSavedEdit)
{
    start_run();
    // The second turn must stay unused: the write that succeeds ends the step without asking the
    // model for a closing word. The usage of 12, 4, 16 and the single request below both depend on
    // that.
    writer_agent_plays(
        {llm::ScriptedTurn::call("w1", "project_fs", write_call("code/intro.js", "warm"), {12, 4, 16}),
            llm::ScriptedTurn::reply("never asked")});
    // The context is passed as text so that the writer agent's prompt can be compared with it
    // exactly.
    const std::string context = json::to_compact(json::Value(edit_context(std::nullopt)));
    const auto outcome = drive(context);
    EXPECT_EQ(outcome_text(outcome), "done: Updated and validated the requested project files.");
    EXPECT_EQ(outcome->usage, (llm::Usage {12, 4, 16}));
    EXPECT_EQ(read("code/intro.js"), writer_source("warm"));
    EXPECT_THAT(writer_agent_prompts(), ElementsAre(context));
    EXPECT_EQ(writer_agent_requests().size(), 1u);
    EXPECT_THAT(edit_stages(), ElementsAre("editing", "validating 1/3", "saving", "saved"));
    // With the four stages checked above, index 2 is the saving event and index 3 the saved one.
    const auto progress = events_of<Event::EditProgress>();
    EXPECT_EQ(progress[2].message, "All target-scene checks passed; finalizing the local edit…");
    EXPECT_EQ(progress[3].message, "The validated scene edit is saved.");
    EXPECT_EQ(progress[3].scene_name, "Middle");
    // The context gave just the name of the selected scene, so there is no id to report.
    EXPECT_EQ(progress[3].scene_id, std::nullopt);
    EXPECT_EQ(passes(), std::vector<uint32_t> {1});
    EXPECT_EQ(sent().back().tag(), "editProgress");
}

TEST_F(DriveRepair, AStreamedStepThatChangesNothingEndsWithTheModelsReply)
{
    start_run();
    writer_agent_plays({llm::ScriptedTurn::reply("Nothing needed changing.", {5, 2, 7})});
    const auto outcome = drive(edit_context(std::nullopt));
    EXPECT_EQ(outcome_text(outcome), "done: Nothing needed changing.");
    EXPECT_EQ(outcome->usage, (llm::Usage {5, 2, 7}));
    // No file changed, so no edit progress is announced, yet the project is still audited once.
    EXPECT_TRUE(edit_stages().empty());
    EXPECT_EQ(passes(), std::vector<uint32_t> {1});
}

TEST_F(DriveRepair, AStreamedStepWithoutARegistrationFailsWithItsText)
{
    start_run();
    // Taking the registration away leaves the stream without a way to be canceled. The step must
    // refuse before it asks the model, which the empty request list confirms.
    registration.reset();
    writer_agent_plays({llm::ScriptedTurn::reply("never asked")});
    EXPECT_EQ(outcome_text(drive(edit_context(std::nullopt))),
        "error: The agent repair stream has no cancellation handle.");
    EXPECT_TRUE(model->requests().empty());
}

TEST_F(DriveRepair, ACancelWhileTheAuditWaitsEndsTheRunStoppedWithTheProjectAsItIs)
{
    // The cancel flag goes up when the audit is requested, after the streamed step has ended. That
    // is why the run ends canceled but still reports that step's usage of 5, 2, 7.
    answer_audit = [this](const Event::DiagnosticsRequested&) {
        control->handles.cancel_requested->store(true);
        return false;
    };
    start_run();
    writer_agent_plays({llm::ScriptedTurn::reply("Nothing needed changing.", {5, 2, 7})});
    const auto outcome = drive(edit_context(std::nullopt));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->canceled);
    EXPECT_EQ(outcome->message, "");
    EXPECT_EQ(outcome->usage, (llm::Usage {5, 2, 7}));
    EXPECT_EQ(outcome->project, *project::load_project_from_root(root));
    EXPECT_TRUE(passes().empty());
}

TEST_F(DriveRepair, ThreeFailingPassesInAnEditRunAnnounceEachRepairAndStopTheRun)
{
    // Middle fails at each audit, whatever the repairs do, so the run can only end at its limit.
    // Of the two findings just the error is counted in the final text, which speaks of 1 scene
    // error.
    scene_reports([](const std::string& scene) {
        return scene == "middle" ? json::Array {finding("error"), finding("warning")} : json::Array {};
    });
    start_run();
    // The targeted edit itself does not use the writer agent, so both replies go to repairs. Audit
    // 1 fails and repair 1 runs, audit 2 fails and repair 2 runs, then audit 3 fails and the run
    // stops: three audits with two repairs between them.
    writer_agent_plays(
        {llm::ScriptedTurn::reply("I could not find it."), llm::ScriptedTurn::reply("Still nothing.")});
    const auto outcome = drive(edit_context("middle"));
    EXPECT_EQ(outcome_text(outcome),
        "error: The agent stopped after 3 validation passes with 1 scene error(s) still present to prevent "
        "runaway "
        "token usage. Accepted changes were kept; continue with a focused repair request.");

    EXPECT_EQ(passes(), (std::vector<uint32_t> {1, 2, 3}));
    std::vector<std::string> repairing;
    for (const auto& progress : events_of<Event::EditProgress>())
        if (progress.stage == "repairing") {
            EXPECT_EQ(progress.message, "Validation found a target-scene issue; preparing a bounded repair…");
            EXPECT_EQ(progress.scene_id, "middle");
            repairing.push_back(
                std::to_string(*progress.attempt) + "/" + std::to_string(*progress.max_attempts));
        }
    // The third failure is announced as 3/3 as well, although the limit ends the run there and no
    // third prompt follows.
    EXPECT_THAT(repairing, ElementsAre("1/3", "2/3", "3/3"));

    // Each repair pass is a new conversation on the prompt alone.
    const auto prompts = writer_agent_prompts();
    ASSERT_EQ(prompts.size(), 2u);
    // The scripted repairs write nothing, so the project loaded now is the one both prompts were
    // built from.
    const auto project = *project::load_project_from_root(root);
    std::vector<model::AgentSceneDiagnostics> relevant(1);
    relevant[0].scene_id = "middle";
    // The warning belongs in the expected prompt too: it does not count as an error, but the model
    // is told of it.
    relevant[0].diagnostics = {*json::from_value<model::SceneDiagnostic>(finding("error")),
        *json::from_value<model::SceneDiagnostic>(finding("warning"))};
    EXPECT_EQ(prompts[0], ai::automatic_repair_prompt(1, project, relevant));
    EXPECT_EQ(prompts[1], ai::automatic_repair_prompt(2, project, relevant));
    EXPECT_THAT(
        prompts[0], HasSubstr(R"({"automaticRepairPass":1,"instruction":"The editor found scene errors.)"));

    // Every pass opens with a notice under the repair-pass id of its revision and audit count.
    const uint64_t revision = control->handles.revision->load();
    std::vector<std::string> notices;
    // The notice is sent as a started tool call whose path field holds the label. The id prefix
    // separates it from the calls made by the model.
    for (const auto& started : events_of<Event::ToolStarted>())
        if (started.call_id.starts_with("agent-pass-"))
            notices.push_back(started.call_id + " " + started.path.value_or(""));
    EXPECT_THAT(notices,
        ElementsAre(fmt::format("agent-pass-{}-1 Repairing scene code · Middle", revision),
            fmt::format("agent-pass-{}-2 Repairing scene code · Middle", revision)));
}

TEST_F(DriveRepair, ACreationRepairedOnceStillEndsWithTheCreationsMessage)
{
    // The new scene fails its audit until the repair pass has written its fix.
    scene_reports([this](const std::string& scene) {
        // The report depends on what the file holds and not on how many audits have run, so the
        // second audit is clean only if the repair really wrote its code.
        if (scene == "alpha" && read("code/alpha.js").find("fixed") == std::string::npos)
            return json::Array {finding("error")};
        return json::Array {};
    });
    start_run();
    director_says({director_reply({{"Alpha", 90}})});
    // One turn is enough, because the accepted write ends the repair pass.
    writer_agent_plays(
        {llm::ScriptedTurn::call("w1", "project_fs", write_call("code/alpha.js", "fixed"), {1, 1, 2})});
    const auto outcome = drive(json::Object {
        {"userRequest", "SCENE 1: Alpha\nShow alpha."}, {"operation", json::Object {{"kind", "create"}}}});
    ASSERT_TRUE(outcome) << outcome.error();
    // The repair pass does not replace the result text: the run ends with the message of the
    // creation's build summary, and the repair leaves partial false.
    EXPECT_EQ(outcome->message, events_of<Event::SceneBuildSummary>().back().message);
    EXPECT_FALSE(outcome->partial);
    EXPECT_EQ(passes(), (std::vector<uint32_t> {1, 2}));
    EXPECT_EQ(read("code/alpha.js"), writer_source("fixed"));
    ASSERT_EQ(writer_agent_prompts().size(), 1u);
    const auto prompt = json::parse(writer_agent_prompts()[0]);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->find("automaticRepairPass")->as_unsigned(), 1u);
    ASSERT_EQ(prompt->find("repairScenes")->as_array().size(), 1u);
    EXPECT_EQ(prompt->find("repairScenes")->as_array()[0].find("sceneId")->as_string(), "alpha");
    // The director, the writer and the repair pass.
    EXPECT_EQ(outcome->usage.input, 10u + 100u + 1u);
}

// A canvas edit of Middle whose saved edit fails the audit until the repair pass wrote its fix;
// the run's tool is bound to the code the preview was made from, as the run command binds it.
class DriveCanvasRepair : public DriveRepair {
protected:
    // Runs the canvas edit with a tool bound to the previewed code. The optional text stands for a
    // foreign change that lands between the edit's save and the repair pass.
    Result<ai::AgentDriveOutcome> drive_canvas_edit(std::optional<std::string> change_after_save)
    {
        // Somebody else rewrites the scene once the edit saved it: before the first report on the
        // saved project, which the audit that starts the repair pass waits for.
        scene_reports(
            [this, change = std::move(change_after_save), done = false](const std::string& scene) mutable {
                // done limits the foreign write to the first report, whichever scene that is for;
                // later reports find the file as the run left it.
                if (change && !done) write("code/middle.js", *change);
                done = true;
                if (scene == "middle" && read("code/middle.js").find("fixed") == std::string::npos)
                    return json::Array {finding("error")};
                return json::Array {};
            });
        // The code has to be read before drive, since the edit changes the file and a later hash
        // would no longer be that of the preview.
        const std::string preview_code = read("code/middle.js");
        start_run();
        // The restriction is put on a new tool made from the run's own one, and it must be in
        // shared_tool before drive starts.
        shared_tool
            = std::make_shared<agent_fs::ProjectFsTool>(agent_fs::ProjectFsTool(*tool).restrict_to_scene_edit(
                "code/middle.js", three_materializer::code_hash(preview_code)));
        // If the write is accepted, the two replies stay unused. If it is refused, the first reply
        // answers the refusal and the second serves the next repair pass.
        writer_agent_plays(
            {llm::ScriptedTurn::call("w1", "project_fs", write_call("code/middle.js", "fixed")),
                llm::ScriptedTurn::reply("Could not write."), llm::ScriptedTurn::reply("Still refused.")});
        return drive(canvas_edit_context(preview_code));
    }

    // The project-file tool's answers the writer agent saw, in order.
    std::vector<std::string> tool_outputs() const
    {
        std::vector<std::string> out;
        // The result of a tool call reaches the model in the next request, as its last message.
        // Reading just that message keeps older results in the same conversation from being listed
        // twice.
        for (const auto& request : writer_agent_requests())
            if (!request.messages.empty())
                for (const auto& result : request.messages.back().results)
                    out.push_back(result.output);
        return out;
    }
};

TEST_F(DriveCanvasRepair, TheRepairPassWritesTheSceneTheEditItselfSaved)
{
    // The edit's own save already makes the file differ from the previewed code. The repair can
    // write only if the run accepts its own saved version as the new base, which is what the
    // second, clean pass shows.
    const auto outcome = drive_canvas_edit(std::nullopt);
    EXPECT_EQ(outcome_text(outcome), "done: Updated and validated scene Middle.");
    EXPECT_EQ(read("code/middle.js"), writer_source("fixed"));
    EXPECT_EQ(passes(), (std::vector<uint32_t> {1, 2}));
}

TEST_F(DriveCanvasRepair, AChangeByAnybodyElseAfterTheEditSavedIsStillRefused)
{
    // This source does not contain the word fixed, so the audit of Middle fails and a repair is
    // attempted on the foreign version.
    const std::string theirs = pixi_source("Middle as another window left it");
    const auto outcome = drive_canvas_edit(theirs);
    EXPECT_FALSE(outcome);
    // The refused repair must leave the other version exactly as it was found.
    EXPECT_EQ(read("code/middle.js"), theirs);
    const auto outputs = tool_outputs();
    ASSERT_FALSE(outputs.empty());
    EXPECT_THAT(outputs.front(),
        HasSubstr("The selected scene changed after the canvas preview was created. Stop this edit, inspect "
                  "the current canvas, and try again."));
}

} // namespace
} // namespace drive_test
