// An agent run in this process while another editor window (a command driver process of its own on
// the same project folder) saves, adds or deletes scenes: the run judges, reports and undoes only
// its own changes. The page is played by the test through the report commands; the moment the other
// window acts is when the run announces a chosen revision, before the page reports on it.

#include "ai/operation_driver/agent_drive.h"
#include "app/creative_run_roles.h"
#include "app/motion_agent_run_harness.h"
#include "project/load.h"
#include "support/files.h"
#include "support/invoke_driver.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Named, so that the unity build's other files of this binary share no name with it.
namespace beside_window_test {
namespace {

namespace fs = std::filesystem;
using run_test::CallLines;
using run_test::RunHarness;

// The path comes from a macro, so this file compiles only in a target whose build defines
// KESTROVAN_INVOKE.
const fs::path driver = KESTROVAN_INVOKE;

// The expected messages are joined to this text and compared whole, so its trailing space is the
// separator before the next sentence. The single error it counts is the one page_findings puts in
// intro.
constexpr std::string_view stopped_after_three_passes
    = "The agent stopped after 3 validation passes with 1 scene error(s) still present to prevent runaway "
      "token usage. ";
constexpr std::string_view left_elsewhere
    = "Another change saved the selected scene during this edit, so it was left as that change made it.";
constexpr std::string_view undone
    = "The canvas edit was undone, so the selected scene is as it was before the edit.";

// Hands the outcome back as a Result that each caller checks: had the other window's change
// failed, the conflict under test would never have happened and the later checks would mislead.
Result<json::Value> in_another_window(const fs::path& root, const std::string& command, json::Object args)
{
    return test_support::in_another_window(driver, root, command, std::move(args));
}

// A writer-agent turn that writes `content` to intro's code with the project-file tool.
std::string write_intro_turn(const std::string& content)
{
    // The tool's arguments travel as JSON text inside the reply, so they are serialized here first
    // and then passed as a list holding one piece.
    const std::string arguments = json::to_compact(
        json::Value(json::Object {{"action", "write"}, {"path", "code/intro.js"}, {"content", content}}));
    return compatible_stream(
        FakeTurn {.calls = {FakeCall {"w1", "project_fs", {arguments}}}, .usage = {10, 5, 15}});
}

// A turn without a tool call, so it changes no file. The tests queue one where the agent has to
// answer after a refused write, or where a pass should write nothing.
std::string text_turn(std::string text)
{
    return compatible_stream(FakeTurn {.text = {std::move(text)}, .usage = {7, 3, 10}});
}

// Every scene of the reported project clean, except an error in intro when `intro_fails`.
json::Array page_findings(const json::Value& event, bool intro_fails)
{
    // Starts from a clean report for the scenes of this event, so a failing report differs from a
    // passing one in intro's diagnostics alone.
    json::Array scenes = run_test::clean_scenes(event);
    if (!intro_fails) return scenes;
    // Each entry must carry a "sceneId", as the result of find is dereferenced unchecked. An event
    // without intro comes back clean even when `intro_fails` is set.
    for (auto& scene : scenes)
        if (scene.find("sceneId")->as_string() == "intro")
            scene.as_object().set("diagnostics",
                json::Array {json::Object {
                    {"severity", "error"}, {"phase", "runtime"}, {"message", "x is undefined"}}});
    return scenes;
}

// A writer-agent request of an automatic repair pass.
bool is_repair_request(const json::Value& request)
{
    // Searches the whole serialized request, so the marker counts wherever it stands in the body,
    // quoted prompt text included.
    return json::to_compact(request).find("automaticRepairPass") != std::string::npos;
}

// The sentence of a scene left as another window saved it.
std::string left_to_them(std::string_view scene, std::string_view during)
{
    // `scene` is the scene's name as messages print it, not its id: left_to_them("Scene intro",
    // "edit") gives "Another change saved scene Scene intro during this edit, so it was left as
    // that change made it." The doubled word is expected.
    return "Another change saved scene " + std::string(scene) + " during this " + std::string(during)
        + ", so it was left as that change made it.";
}

// An edit asked for in the chat, of every scene of `targets`.
json::Object chat_edit(std::string run_id, const std::vector<std::string>& targets)
{
    // `targets` must not be empty, since its first id becomes the request's single target. The
    // full list set below repeats that id.
    json::Object request = RunHarness::edit_request(std::move(run_id), targets.front());
    json::Array ids;
    for (const auto& id : targets)
        ids.push_back(json::Value(id));
    // Changes the operation inside the request in place, so the other fields edit_request gave it
    // stay as they are.
    request.find("operation")->as_object().set("targetSceneIds", std::move(ids));
    return request;
}

// An edit locked from the scene inspector on intro.
json::Object inspector_edit(std::string run_id)
{
    // Begins as a plain chat request. The operation and the scope set below both name the
    // inspector and intro, and have to be kept in agreement.
    json::Object request = RunHarness::chat_request(std::move(run_id), "Fade the title in more softly");
    request.set("operation",
        json::Object {{"kind", "edit"}, {"source", "sceneInspector"}, {"targetSceneId", "intro"},
            {"targetSceneIds", json::Array {json::Value("intro")}}});
    request.set("requestScope",
        json::Object {{"kind", "lockedEdit"}, {"source", "sceneInspector"}, {"targetSceneId", "intro"}});
    return request;
}

// Each test describes its run in an Edit and gives it to run_edit, which scripts the model's
// replies, hooks the other window's action into a model request or a page report, and returns the
// lines of the finished call. The checks then compare three things: the reply, the journal of run
// "r1" and the code on disk.
class EditBesideAnotherWindow : public testing::Test {
protected:
    // Designated initializers must follow the order of these fields. Leaving out `at_revision`
    // means revision 1, the edit's own save; a test that wants `act` tied to a model request must
    // pass std::nullopt.
    struct Edit {
        // The writer agent's turns in the repair passes.
        std::vector<std::string> repair_turns;
        // Whether the page reports an error in intro on every report.
        bool intro_fails = false;
        // The revision whose announcement lets `act` run (once), before the page reports on it;
        // nothing: `act` runs when the scene editor's request arrives, before the edit is saved.
        std::optional<uint64_t> at_revision = 1;
        // Empty when nothing else happens during the run; run_edit tests for that before it
        // installs or calls anything.
        std::function<void(RunHarness&)> act;
        // Chooses between the inspector and canvas requests, and has no effect when `request` is
        // set.
        bool inspector = false;
        // With no revision: `act` waits for the first repair pass's model request instead, made
        // after the audit read the scenes it carries.
        bool at_repair_request = false;
        // The request in place of the canvas or inspector edit.
        std::optional<json::Object> request {};
    };

    // Runs an edit of intro whose scene editor fades the title in more softly and saves it.
    CallLines run_edit(Edit edit)
    {
        // Queued replies are used in order, so the scene editor's patch must go in before the
        // repair turns.
        harness->provider.push(run_test::editor_patch(run_test::faded, edited_line));
        for (auto& turn : edit.repair_turns)
            harness->provider.push(std::move(turn));
        // Shared because a once_flag can't be copied, while the callbacks that hold it must be. A
        // new flag for each run lets every case of a table act once, however many requests or
        // reports follow.
        auto acted = std::make_shared<std::once_flag>();
        if (edit.act && !edit.at_revision)
            harness->provider.answer_by([this, edit, acted](const json::Value& request) {
                // The request already carries the source as it was read, so a save made here
                // leaves the model answering from code that is now out of date.
                if (!edit.at_repair_request || is_repair_request(request))
                    std::call_once(*acted, [&] { edit.act(*harness); });
                // An empty answer lets the queued replies serve this request; the hook adds the
                // other window's action without replacing the script.
                return std::optional<run_test::GatedProvider::Reply>();
            });
        // The callback holds its own copy of `edit`, so moving the request out further down
        // doesn't disturb it.
        harness->answer_page("call", "r1",
            test_support::InvokePageAnswers {.scenes = [this, edit, acted](const json::Value& event) {
                const json::Value* revision = event.find("revision");
                // Events without a revision, or with another one, are answered without acting.
                // With `at_revision` 2, for example, the report on revision 1 goes out first and
                // the other window acts before the report on 2.
                if (edit.act && edit.at_revision && revision && revision->as_unsigned() == *edit.at_revision)
                    std::call_once(*acted, [&] { edit.act(*harness); });
                return page_findings(event, edit.intro_fails);
            }});
        if (edit.request) return harness->run("call", std::move(*edit.request));
        return harness->run(
            "call", edit.inspector ? inspector_edit("r1") : run_test::current_canvas_request(*harness, "r1"));
    }

    // Reads the disk on each call, so it shows what either process wrote last.
    std::string code(std::string_view id) const
    {
        return test_support::read_text(harness->root / "code" / (std::string(id) + ".js"));
    }
    // Gives "(none)" when the journal isn't an object or holds no error text, so a comparison
    // fails with a readable value instead of dereferencing null. The run id is fixed, which is why
    // the fixture's requests all use "r1".
    std::string journal_error()
    {
        const json::Value journal = harness->journal("r1");
        const json::Value* error = journal.is_object() ? journal.find("error") : nullptr;
        return error && error->is_string() ? error->as_string() : "(none)";
    }
    // Another window saves `code` as scene `id`'s code.
    static std::function<void(RunHarness&)> saves(std::string id, std::string code)
    {
        // Owns its strings and takes the root from the harness it is called with, so it can be
        // built before fresh() and still act on the new project.
        return [id = std::move(id), code = std::move(code)](RunHarness& run) {
            auto saved = in_another_window(
                run.root, "save_scene_code", json::Object {{"sceneId", id}, {"code", code}});
            EXPECT_TRUE(saved) << saved.error();
        };
    }

    // Serves both as the line in the scripted patch and as the text searched for in the saved file
    // to prove the edit landed.
    static constexpr std::string_view edited_line = "state.title.alpha = enter * 0.8;";
    // A new application and project folder for the next case of a table.
    void fresh() { harness = std::make_unique<RunHarness>(); }

    // Must be declared before `original`, whose initializer reads intro through it, and `original`
    // before `theirs`, which is built from it.
    std::unique_ptr<RunHarness> harness = std::make_unique<RunHarness>();
    const std::string original = code("intro");
    const std::string theirs = original + "\n// saved in another window\n";
};

// The page reports the error every time, so the run uses up its passes and must undo its edit. The
// undo finds intro changed by the other window and has to leave it.
TEST_F(EditBesideAnotherWindow, AFailedCanvasEditLeavesTheOtherWindowsSaveOfItsSceneAndSaysSo)
{
    // A write that lands takes one turn; a refused one takes a second, text turn to end its pass.
    // When the other window saves at revision 1, both repair writes are refused, which needs 2 + 2
    // = 4 turns. At revision 2 the first write has landed, so 1 + 2 = 3 are enough.
    struct Case {
        const char* name;
        uint64_t at_revision;
        std::vector<std::string> repair_turns;
    };
    const std::string first_fix = original + "\n// first fix\n";
    const std::string second_fix = original + "\n// second fix\n";
    // Revision 1 is the edit's own save, revision 2 the first repair write.
    const std::vector<Case> cases = {
        {"after the edit's save", 1,
            {write_intro_turn(first_fix), text_turn("Refused."), write_intro_turn(second_fix),
                text_turn("Refused again.")}},
        {"after the first repair write", 2,
            {write_intro_turn(first_fix), write_intro_turn(second_fix), text_turn("Refused.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The repair texts and `theirs` were built from the fixture's first project, so they fit
        // this case only if the new project starts with the same code.
        ASSERT_EQ(code("intro"), original);

        const CallLines lines = run_edit(Edit {.repair_turns = c.repair_turns,
            .intro_fails = true,
            .at_revision = c.at_revision,
            .act = saves("intro", theirs)});
        ASSERT_FALSE(lines.reply());
        EXPECT_EQ(code("intro"), theirs);
        const std::string expected = std::string(stopped_after_three_passes) + std::string(left_elsewhere);
        EXPECT_EQ(lines.reply().error(), expected);
        EXPECT_EQ(harness->journal_status("r1"), "failed");
        EXPECT_EQ(journal_error(), expected);
    }
}

// Both repair writes land here, so two turns cover the two repairs, and the three validations are
// the one after the edit and one after each repair. The undo must go back past all of these writes
// to the code before the edit.
TEST_F(EditBesideAnotherWindow, AFailedCanvasEditAloneIsUndoneAndDoesNotSayItsChangesWereKept)
{
    const CallLines lines = run_edit(Edit {.repair_turns
        = {write_intro_turn(original + "\n// first fix\n"), write_intro_turn(original + "\n// second fix\n")},
        .intro_fails = true,
        .act = {}});
    ASSERT_FALSE(lines.reply());
    EXPECT_EQ(code("intro"), original);
    const std::string expected = std::string(stopped_after_three_passes) + std::string(undone);
    EXPECT_EQ(lines.reply().error(), expected);
    EXPECT_EQ(journal_error(), expected);
    // The restore announced the put-back code, then the run sent the project for reloading.
    const auto types = lines.types();
    // Guards the iterator arithmetic below, which would be undefined with fewer than three events.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
        (std::vector<std::string> {"projectChanged", "projectChanged", "error"}));
    // The first of the last three events, the restore, must name intro's file.
    EXPECT_EQ(lines.events[types.size() - 3].find("path")->as_string(), "code/intro.js");
}

// The stop is sent from inside the page's answer to revision 1, when the edit is saved but not yet
// judged, so there is a save to undo.
TEST_F(EditBesideAnotherWindow, AStoppedCanvasEditUndoesOnlyItsOwnSave)
{
    struct Case {
        const char* name;
        bool other_window_saves;
    };
    for (const Case& c : {Case {"alone", false}, Case {"after another window's save", true}}) {
        SCOPED_TRACE(c.name);
        fresh();

        const std::string saved_by_them = theirs;
        const CallLines lines = run_edit(
            Edit {.repair_turns = {}, .act = [&](RunHarness& harness) {
                      // The save must come before the stop, so that the undo already finds the
                      // other window's code on disk.
                      if (c.other_window_saves) saves("intro", saved_by_them)(harness);
                      // Started as a second call while "call" is still waiting for this page
                      // report; its own reply is then read under the id "stop".
                      harness.start("stop", "cancel_motion_agent", json::Object {{"runId", "r1"}});
                      EXPECT_EQ(json::to_compact(harness.lines_of("stop").reply().value()), "true");
                  }});
        // A stopped run still replies with success and is journaled as "canceled", unlike the
        // failed edits, whose reply is an error.
        ASSERT_TRUE(lines.reply()) << lines.reply().error();
        EXPECT_EQ(harness->journal_status("r1"), "canceled");
        const json::Value result = lines.reply().value();
        if (c.other_window_saves) {
            EXPECT_EQ(code("intro"), theirs);
            EXPECT_EQ(lines.message(), "Stopped by user. " + std::string(left_elsewhere));
            continue;
        }
        EXPECT_EQ(code("intro"), original);
        EXPECT_EQ(lines.message(), "Stopped by user.");
        // With its one save undone, the run must report no change and no paths, even though it did
        // write to the file for a while.
        EXPECT_EQ(result.find("changed")->as_bool(), false);
        EXPECT_EQ(json::to_compact(*result.find("changedPaths")), "[]");
        const auto types = lines.types();
        ASSERT_GE(types.size(), 2u);
        // The put-back code is announced before the closing "stopped" event, so a page following
        // the events has heard of it by the end of the run.
        EXPECT_EQ(types[types.size() - 2], "projectChanged");
        EXPECT_EQ(lines.events[types.size() - 2].find("path")->as_string(), "code/intro.js");
        EXPECT_EQ(types.back(), "stopped");
    }
}

// The other window acts on the first model request, before the edit is saved. The edit must
// therefore save into a project that has changed since the run began, without taking that for a
// conflict on intro.
TEST_F(EditBesideAnotherWindow, AnotherWindowsUnrelatedChangeNeitherFailsTheEditNorIsUndone)
{
    struct Case {
        const char* name;
        bool inspector;
        bool adds_scene;
    };
    const std::string chart = code("chart") + "\n// saved in another window\n";
    const std::vector<Case> cases = {
        {"canvas edit, a scene added", false, true},
        {"canvas edit, another scene saved", false, false},
        {"inspector edit, a scene added", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();

        // The lambda is wrapped explicitly because both branches of the conditional need a common
        // type, and saves() returns a std::function.
        auto act = c.adds_scene ? std::function<void(RunHarness&)>([](RunHarness& harness) {
            auto added = in_another_window(harness.root, "add_scene",
                json::Object {{"input", json::Object {{"name", "Theirs"}, {"durationFrames", 60}}}});
            EXPECT_TRUE(added) << added.error();
        })
                                : saves("chart", chart);
        const CallLines lines = run_edit(Edit {.repair_turns = {},
            .at_revision = std::nullopt,
            .act = std::move(act),
            .inspector = c.inspector});
        ASSERT_TRUE(lines.reply()) << lines.reply().error();
        EXPECT_EQ(lines.message(), "Updated and validated scene Scene intro.");
        // The other window's file must not appear among the run's own changes.
        EXPECT_EQ(json::to_compact(*lines.reply()->find("changedPaths")), R"(["code/intro.js"])");
        EXPECT_NE(code("intro").find(edited_line), std::string::npos);
        EXPECT_EQ(harness->journal_status("r1"), "succeeded");
        // Loaded afresh from disk, so the check covers what both processes left there. Three
        // scenes are intro, chart and the added one.
        const auto project = test_support::must(project::load_project_from_root(harness->root), "load");
        if (c.adds_scene) {
            EXPECT_EQ(project.scenes.size(), 3u);
        } else {
            EXPECT_EQ(code("chart"), chart);
        }
    }
}

// The save arrives while the scene editor's request is open, so the edit is refused before
// anything of its own is written. No repair turns are queued because the run ends there, and there
// is nothing to undo.
TEST_F(EditBesideAnotherWindow, AnEditWhoseSceneAnotherWindowSavedWhileItsEditorWaitedSavesNothingAndSaysSo)
{
    struct Case {
        const char* name;
        // An empty result makes run_edit build the request itself, from the `inspector` flag.
        std::function<std::optional<json::Object>(RunHarness&)> request;
        bool inspector = false;
    };
    const std::vector<Case> cases = {
        {"chat edit", [](RunHarness&) { return std::optional(chat_edit("r1", {"intro"})); }},
        {"inspector edit", [](RunHarness&) { return std::optional<json::Object>(); }, true},
        {"canvas edit", [](RunHarness&) { return std::optional<json::Object>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();

        const CallLines lines = run_edit(Edit {.repair_turns = {},
            .at_revision = std::nullopt,
            .act = saves("intro", theirs),
            .inspector = c.inspector,
            .request = c.request(*harness)});
        ASSERT_FALSE(lines.reply());
        EXPECT_EQ(code("intro"), theirs);
        const std::string expected = left_to_them("Scene intro", "edit");
        EXPECT_EQ(lines.reply().error(), expected);
        EXPECT_EQ(harness->journal_status("r1"), "failed");
        EXPECT_EQ(journal_error(), expected);
    }
}

// Saving is all or nothing across the targets: a conflict on chart alone must also keep the patch
// for intro off the disk.
TEST_F(EditBesideAnotherWindow, AnEditOfTwoScenesSavesNeitherWhenAnotherWindowSavedOne)
{
    const std::string chart = code("chart");
    const std::string their_chart = chart + "\n// saved in another window\n";
    const CallLines lines
        = run_edit(Edit {.repair_turns = {run_test::editor_patch(run_test::faded, edited_line)},
            .at_revision = std::nullopt,
            .act = saves("chart", their_chart),
            .request = chat_edit("r1", {"intro", "chart"})});
    ASSERT_FALSE(lines.reply());
    EXPECT_EQ(code("intro"), original);
    EXPECT_EQ(code("chart"), their_chart);
    // The added sentence brings its own leading space, as left_to_them ends at the full stop.
    const std::string expected
        = left_to_them("Scene chart", "edit") + " None of this edit's scenes were saved.";
    EXPECT_EQ(lines.reply().error(), expected);
    EXPECT_EQ(harness->journal_status("r1"), "failed");
    EXPECT_EQ(journal_error(), expected);
}

// The inspector edit itself is saved and the conflict comes later, at a repair write. Such a run
// keeps its accepted changes when it fails, where a canvas edit is undone, so the message says
// they were kept and then names the scene left to the other window.
TEST_F(EditBesideAnotherWindow, ARepairWriteMadeFromTheAuditsSourceLeavesTheOtherWindowsSaveAndSaysSo)
{
    // The first pass writes from the audited source after the other window saved: refused. The
    // second pass has the other window's code and writes nothing.
    const CallLines lines = run_edit(Edit {.repair_turns
        = {write_intro_turn(original + "\n// first fix\n"), text_turn("Refused."), text_turn("Left alone.")},
        .intro_fails = true,
        .at_revision = std::nullopt,
        .act = saves("intro", theirs),
        .inspector = true,
        .at_repair_request = true});
    ASSERT_FALSE(lines.reply());
    EXPECT_EQ(code("intro"), theirs);
    // The word is "run" here and "edit" where the edit's own save was refused; the two situations
    // share one sentence otherwise.
    const std::string expected = std::string(stopped_after_three_passes)
        + std::string(ai::accepted_changes_kept_text) + " " + left_to_them("Scene intro", "run");
    EXPECT_EQ(lines.reply().error(), expected);
    EXPECT_EQ(harness->journal_status("r1"), "failed");
    EXPECT_EQ(journal_error(), expected);
}

// The run creates a scene, but the error is in intro, which existed before, so the repair works on
// a scene the request never named.
TEST(CreateBesideAnotherWindow, ARepairOfAnOlderSceneLeavesTheFixAnotherWindowSavedAndSaysSo)
{
    RunHarness run({"intro", "chart", "outro"});
    const std::string intro = test_support::read_text(run.root / "code/intro.js");
    const std::string theirs = intro + "\n// fixed in another window\n";
    // Must be queued ahead of the repair turns, as it is the call that starts the creation.
    run.provider.push_tool_call("create_scenes", "{}");
    for (auto turn :
        {write_intro_turn(intro + "\n// the run's fix\n"), text_turn("Refused."), text_turn("Left alone.")})
        run.provider.push(std::move(turn));
    const auto roles = run_test::creative_roles({run_test::Shot {"Alpha", 90}}, run_test::Writers::Answer);
    auto saved = std::make_shared<std::once_flag>();
    // Once the audit found intro's error and the repair prompt carries its code, the other window
    // saves its own fix of intro.
    run.provider.answer_by([&run, roles, saved, theirs](const json::Value& request) {
        // Requests outside the repair passes go to the scripted creative roles. Repair requests
        // skip them and use the queued turns, after the other window has saved.
        if (!is_repair_request(request)) return roles(request);
        std::call_once(*saved, [&] {
            auto done = in_another_window(
                run.root, "save_scene_code", json::Object {{"sceneId", "intro"}, {"code", theirs}});
            EXPECT_TRUE(done) << done.error();
        });
        return std::optional<run_test::GatedProvider::Reply>();
    });
    // Intro fails in every report, whatever the revision, so the refused write and the pass that
    // writes nothing lead to the three-pass stop.
    run.answer_page("call", "r1", test_support::InvokePageAnswers {.scenes = [](const json::Value& event) {
        return page_findings(event, true);
    }});
    const CallLines lines = run.run("call", RunHarness::chat_request("r1", "SCENE 1: Alpha\nShow alpha."));
    ASSERT_FALSE(lines.reply());
    EXPECT_EQ(test_support::read_text(run.root / "code/intro.js"), theirs);
    const std::string expected = std::string(stopped_after_three_passes)
        + std::string(ai::accepted_changes_kept_text) + " " + left_to_them("Scene intro", "run");
    EXPECT_EQ(lines.reply().error(), expected);
    EXPECT_EQ(run.journal_status("r1"), "failed");
}

// The project loses a scene between the start of the run and its save. The creation must add to
// the project as it then stands, neither failing nor bringing chart back.
TEST(CreateBesideAnotherWindow, AnotherWindowDeletingAnUnrelatedSceneDoesNotFailTheCreation)
{
    RunHarness run({"intro", "chart", "outro"});
    run.provider.push_tool_call("create_scenes", "{}");
    const auto roles = run_test::creative_roles({run_test::Shot {"Alpha", 90}}, run_test::Writers::Answer);
    auto deleted = std::make_shared<std::once_flag>();
    // While the director plans, the other window deletes a scene the creation never touches.
    run.provider.answer_by([&run, roles, deleted](const json::Value& request) {
        // The director's request is recognized by the start of its system prompt. Deleting before
        // the roles answer puts the change in place before the plan exists.
        if (run_test::system_prompt(request).starts_with(ai::DIRECTOR_SYSTEM_PROMPT))
            std::call_once(*deleted, [&] {
                auto done = in_another_window(run.root, "delete_scene", json::Object {{"sceneId", "chart"}});
                EXPECT_TRUE(done) << done.error();
            });
        return roles(request);
    });
    run.answer_page("call", "r1");
    const CallLines lines = run.run("call", RunHarness::chat_request("r1", "SCENE 1: Alpha\nShow alpha."));
    ASSERT_TRUE(lines.reply()) << lines.reply().error();
    EXPECT_EQ(run.journal_status("r1"), "succeeded");

    const auto project = test_support::must(project::load_project_from_root(run.root), "load");
    std::vector<std::string> ids;
    for (const auto& scene : project.scenes)
        ids.push_back(scene.scene.id);
    // Makes the range of two below valid and proves that at least one scene was added to the two
    // that remained.
    ASSERT_GT(ids.size(), 2u);
    // The older scenes keep their order with chart gone, and the new ones follow; the selection
    // checked next is the last of them.
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2),
        (std::vector<std::string> {"intro", "outro"}));
    EXPECT_EQ(lines.reply()->find("selectedSceneId")->as_string(), ids.back());
}

} // namespace
} // namespace beside_window_test
