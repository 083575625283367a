/*
 * Runs scene edits on one or more targets against a scripted model and checks the event stream,
 * the prompts sent, the files on disk and the project revision. A test scripts the replies per
 * scene name with start(), calls edit(), which folds the outcome into one string, then reads the
 * recorded events and requests. Editors of several targets can finish in any order, so tests that
 * depend on timing hold back a diagnostics answer until another scene has reached a known state.
 * Saving is all or nothing: success gives one projectChanged and one revision step, while failure
 * leaves files and revision as they were.
 */
#include "ai/discovery/motion_skills.h"
#include "ai/editing/scene_editor_system_prompts.h"
#include "ai/editing/structured_scene_edit_sequence.h"
#include "edit_fixture.h"
#include "project/load.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace edit_test {
namespace {

using Turns = std::map<std::string, std::vector<llm::ScriptedTurn>>;

class EditSequence : public EditFixture {
protected:
    // Runs the edit of `ids` on this thread: "error: <text>", "stopped" or the summary.
    std::string edit(std::vector<std::string> ids, json::Value skills = json::Array {},
        const std::optional<model::PixiCanvasVisualEditRequest>& visual = std::nullopt,
        std::stop_token stop = {})
    {
        // The request is filled by position, so these values must stay in the order its fields
        // expect; the skills go last.
        auto outcome = ai::generate_structured_scene_edit_sequence(run_context(),
            {ids, "Warm the accent", root, visual, writer_agent(), loaded, json::Array {}, json::Array {},
                skills},
            stop);
        // The outcome has two layers: an outer failure carries a text, and an outer success with
        // an empty inner value means the run was stopped. The outer one must be tested first,
        // because the inner one exists only on success.
        if (!outcome) return "error: " + outcome.error();
        if (!*outcome) return "stopped";
        // Kept so that a test can look at ids, paths and usage after the call. An error or a stop
        // returns earlier and leaves the value of the previous run here.
        last = std::move(**outcome);
        return last.message;
    }

    // The edit progress events, as "stage:sceneId".
    std::vector<std::string> progress() const
    {
        std::vector<std::string> out;
        // Other event kinds are skipped. An event without a scene id ends in a bare colon, so it
        // can't be mistaken for one that names a scene.
        for (const auto& event : events())
            if (const auto* p = std::get_if<AgentStreamEvent::EditProgress>(&event.data))
                out.push_back(p->stage + ":" + p->scene_id.value_or(""));
        return out;
    }

    // The user message of a scene's edit call.
    json::Value edit_message(const std::string& scene) const
    {
        const auto requests = model->requests(scene);
        if (requests.empty()) return {};
        // The scene's data is the last message of its first request, and it has to be valid JSON
        // because the parse result is dereferenced unchecked.
        return *json::parse(requests.front().messages.back().text);
    }

    ai::StructuredEditOutcome last;
};

// A script of one turn, enough for an edit whose first reply validates. The default usage adds up
// (1 + 1 = 2), so it never triggers the correction of totals.
std::vector<llm::ScriptedTurn> patch_reply(llm::Usage usage = {1, 1, 2})
{
    return {llm::ScriptedTurn::reply(accent_patch(), usage)};
}

size_t count_of(const std::vector<std::string>& list, const std::string& item)
{
    return static_cast<size_t>(std::ranges::count(list, item));
}

TEST_F(EditSequence, TargetErrorsEndTheRunBeforeAnyEventOrEditor)
{
    // Intro has a reply ready, so an editor started by mistake would show up in the request count
    // below.
    start({{"Intro", patch_reply()}});
    EXPECT_EQ(edit({}), "error: No valid target scenes found for the edit operation.");
    // The valid id comes first, yet nothing is edited: all targets are resolved before the first
    // editor starts.
    EXPECT_EQ(edit({"intro", "missing"}), "error: Target scene missing is not in the active project.");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(model->request_count(), 0u);
}

TEST_F(EditSequence, OneTargetSendsItsEventsInOrderAndSavesTheEditedScene)
{
    start({{"Intro", patch_reply()}});
    // Revisions are compared with this starting value, so the test doesn't depend on what the
    // fixture's setup left there.
    const uint64_t before = control->handles.revision->load();
    EXPECT_EQ(edit({"intro"}), "Updated and validated scene Intro.");
    // There are two tool pairs: the first is the editor, the second the validation, which encloses
    // the diagnostics request. Usage and projectChanged follow only after the scene is ready.
    EXPECT_EQ(types(),
        (std::vector<std::string> {"editProgress", "editProgress", "toolStarted", "editProgress",
            "toolFinished", "toolStarted", "editProgress", "draftDiagnosticsRequested", "toolFinished",
            "editProgress", "usage", "projectChanged", "editProgress"}));
    EXPECT_EQ(progress(),
        (std::vector<std::string> {"editing:intro", "inspecting:intro", "editing:intro", "validating:intro",
            "ready:intro", "saved:intro"}));
    const auto sent = events();
    EXPECT_EQ(std::get<AgentStreamEvent::EditProgress>(sent[0].data).message, "Editing scene Intro…");
    // Index 11 is the place of projectChanged in the list above. std::get throws on another kind
    // of event, so the index must move whenever that sequence changes.
    const auto& changed = std::get<AgentStreamEvent::ProjectChanged>(sent[11].data);
    EXPECT_EQ(changed.revision, before + 1);
    EXPECT_EQ(changed.path, "code/intro.js");
    EXPECT_EQ(control->handles.revision->load(), before + 1);
    EXPECT_NE(code_of("intro").find("const accent = 0xff6633;"), std::string::npos);
    EXPECT_EQ(code_of("middle"), scene_code("Middle"));
    EXPECT_EQ(last.scene_ids, std::vector<std::string> {"intro"});
    EXPECT_EQ(last.code_paths, std::vector<std::string> {"code/intro.js"});
    // The project the event carries is the one on disk now.
    EXPECT_EQ(changed.project, *project::load_project_from_root(root));
}

TEST_F(EditSequence, OnlyTheVisualEditsSceneGetsTheCanvasPromptAndTheVisualEdit)
{
    start({{"Intro", patch_reply()}, {"Middle", patch_reply()}, {"Outro", patch_reply()}});
    model::PixiCanvasVisualEditRequest visual;
    visual.scene_id = "middle";
    visual.scene_name = "Middle";
    EXPECT_EQ(edit({"intro", "middle", "outro"}, json::Array {}, visual),
        "Updated and validated 3 scenes: Intro, Middle, Outro.");
    // With several targets the opening message gives their number instead of a scene name.
    EXPECT_EQ(
        std::get<AgentStreamEvent::EditProgress>(events()[0].data).message, "Editing 3 scenes in parallel…");
    for (const std::string scene : {"Intro", "Middle", "Outro"}) {
        const auto requests = model->requests(scene);
        ASSERT_EQ(requests.size(), 1u) << scene;
        const bool canvas = scene == "Middle";
        EXPECT_EQ(requests[0].preamble,
            canvas ? ai::SCENE_CANVAS_EDIT_SYSTEM_PROMPT : ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT)
            << scene;
        // The token limit and the empty tool list are the same for both kinds of prompt.
        EXPECT_EQ(requests[0].max_tokens, 24000u);
        EXPECT_TRUE(requests[0].tools.empty());
        // The visualEdit member is present in all three messages; for the scenes it doesn't
        // concern it is JSON null, not left out.
        EXPECT_EQ(edit_message(scene).find("visualEdit")->is_null(), !canvas) << scene;
    }
}

TEST_F(EditSequence, SkillContractsAddOnlyBuiltInSkillsToEveryPrompt)
{
    const std::string skill(ai::builtin_motion_skills()[0].id);
    start({{"Intro", patch_reply()}});
    // Only the first contract counts. An unknown id, an id that is a number and an entry that
    // isn't an object are passed over without failing the edit.
    const json::Value contracts = json::Array {json::Object {{"id", skill}},
        json::Object {{"id", "no-such-skill"}}, json::Object {{"id", 3}}, json::Value("plain")};
    EXPECT_EQ(edit({"intro"}, contracts), "Updated and validated scene Intro.");
    const std::string preamble = model->requests("Intro")[0].preamble;
    EXPECT_EQ(preamble,
        ai::role_instructions_with_motion_skills(
            ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT, std::vector {skill}, "writer"));
    // Without this check, the comparison above would also pass if the helper returned the base
    // prompt unchanged.
    EXPECT_NE(preamble, ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT);
}

TEST_F(EditSequence, ASkillContractsObjectYieldsNoSkills)
{
    start({{"Intro", patch_reply()}});
    const std::string skill(ai::builtin_motion_skills()[0].id);
    // The id is valid, but the contracts must be an array: a lone object is ignored and the prompt
    // stays plain.
    EXPECT_EQ(edit({"intro"}, json::Object {{"id", skill}}), "Updated and validated scene Intro.");
    EXPECT_EQ(model->requests("Intro")[0].preamble, ai::SCENE_CODE_EDITOR_SYSTEM_PROMPT);
}

TEST_F(EditSequence, AMotionSceneLayerThatIsAStringIsTheDraftsLayerAndSceneOtherwise)
{
    add_scene("Front");
    // The layer lives in the scene's motion document, which add_scene writes with "scene".
    const fs::path metadata = root / "scenes/front.json";
    json::Value document = *json::parse(test_support::read_text(metadata));
    document.as_object().find("motionScene")->as_object().set("layer", "foreground");
    test_support::write_text(metadata, json::to_compact(document));
    // edit() passes the loaded project along, so it has to be read again after the document on
    // disk was changed.
    loaded = *project::load_project_from_root(root);
    start({{"Intro", patch_reply()}, {"Front", patch_reply()}});
    EXPECT_EQ(edit({"intro", "front"}), "Updated and validated 2 scenes: Intro, Front.");
    // Keyed by scene name because the drafts of parallel editors have no fixed order.
    std::map<std::string, std::string> layers;
    for (const auto& draft : drafts())
        layers[draft.scene_name] = draft.layer;
    EXPECT_EQ(layers, (std::map<std::string, std::string> {{"Front", "foreground"}, {"Intro", "scene"}}));
}

TEST_F(EditSequence, OneFailingTargetLetsEveryEditorFinishAndSavesNothing)
{
    // Middle's reply is a patch that does not fit its code; the other two validate later.
    start({{"Intro", patch_reply()},
              {"Middle",
                  {llm::ScriptedTurn::reply(R"({"mode":"replace_span","oldText":"nowhere","newText":"x"})")}},
              {"Outro", patch_reply()}},
        [](const AgentStreamEvent::DraftDiagnosticsRequested&, const std::vector<AgentStreamEvent>& sent) {
            // Answer only once Middle has failed (its editor's toolFinished went out, and no draft).
            const bool middle_done = std::ranges::any_of(sent, [](const AgentStreamEvent& e) {
                const auto* f = std::get_if<AgentStreamEvent::ToolFinished>(&e.data);
                // Call ids count targets from zero in the order given, so Middle, the second of
                // three, is number 1.
                return f && f->call_id == "scene-editor-1";
            });
            return middle_done ? Decision {Answer {}} : Decision {Defer {}};
        });
    const auto before = files();
    const uint64_t revision = control->handles.revision->load();
    EXPECT_TRUE(
        edit({"intro", "middle", "outro"})
            .starts_with("error: Scene edit could not be validated: Middle edit patch could not be applied: "
                         "repair_patch_old_text_not_found: replacement 1 oldText was not found"));
    const auto stages = progress();
    EXPECT_EQ(count_of(stages, "ready:intro"), 1u);
    EXPECT_EQ(count_of(stages, "ready:outro"), 1u);
    // Middle's model call is counted too, although its patch was refused.
    EXPECT_EQ(count_of(types(), "usage"), 3u);
    // The closing error event carries the first target's id, not that of the scene that failed,
    // and it is sent once for the whole run.
    ASSERT_EQ(count_of(stages, "error:intro"), 1u);
    EXPECT_EQ(stages.back(), "error:intro");
    EXPECT_EQ(types().back(), "editProgress");
    EXPECT_EQ(count_of(types(), "projectChanged"), 0u);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(control->handles.revision->load(), revision);
}

TEST_F(EditSequence, TargetsThatFinishInReverseAreSavedInTargetOrder)
{
    start({{"Intro", patch_reply()}, {"Middle", {llm::ScriptedTurn::reply(accent_patch("0x00ff00"))}}},
        [](const AgentStreamEvent::DraftDiagnosticsRequested& request,
            const std::vector<AgentStreamEvent>& sent) {
            // Middle is answered at once, while Intro waits until Middle's ready event has gone
            // out. That forces the reverse finish.
            if (request.scene_name != "Intro") return Decision {Answer {}};
            const bool middle_ready = std::ranges::any_of(sent, [](const AgentStreamEvent& e) {
                const auto* p = std::get_if<AgentStreamEvent::EditProgress>(&e.data);
                return p && p->stage == "ready" && p->scene_id == "middle";
            });
            return middle_ready ? Decision {Answer {}} : Decision {Defer {}};
        });
    const uint64_t before = control->handles.revision->load();
    EXPECT_EQ(edit({"intro", "middle"}), "Updated and validated 2 scenes: Intro, Middle.");
    const auto stages = progress();
    EXPECT_LT(std::ranges::find(stages, "ready:middle"), std::ranges::find(stages, "ready:intro"));
    EXPECT_EQ(last.scene_names, (std::vector<std::string> {"Intro", "Middle"}));
    EXPECT_EQ(last.code_paths, (std::vector<std::string> {"code/intro.js", "code/middle.js"}));
    EXPECT_EQ(count_of(types(), "projectChanged"), 1u);
    for (const auto& event : events())
        if (const auto* changed = std::get_if<AgentStreamEvent::ProjectChanged>(&event.data)) {
            // Two saved scenes still make one revision step and one event, whose path is that of
            // the first target.
            EXPECT_EQ(changed->revision, before + 1);
            EXPECT_EQ(changed->path, "code/intro.js");
        }
    EXPECT_NE(code_of("intro").find("0xff6633"), std::string::npos);
    EXPECT_NE(code_of("middle").find("0x00ff00"), std::string::npos);
}

TEST_F(EditSequence, UsageTotalsAreNeverBelowInputPlusOutput)
{
    // Intro reports a total of 3 for 10 + 5 tokens, so an event sent after Intro alone must show
    // at least 15. Middle's 100 is already above 1 + 2 and may stand.
    start({{"Intro", patch_reply({10, 5, 3})}, {"Middle", patch_reply({1, 2, 100})}});
    EXPECT_EQ(edit({"intro", "middle"}), "Updated and validated 2 scenes: Intro, Middle.");
    std::vector<AgentStreamEvent::Usage> usages;
    for (const auto& event : events())
        if (const auto* usage = std::get_if<AgentStreamEvent::Usage>(&event.data)) usages.push_back(*usage);
    ASSERT_EQ(usages.size(), 2u);
    for (const auto& usage : usages)
        EXPECT_GE(usage.total_tokens, usage.input_tokens + usage.output_tokens);
    EXPECT_EQ(usages.back().input_tokens, 11u);
    EXPECT_EQ(usages.back().output_tokens, 7u);
    // The reported totals are summed as they came, 3 + 100 = 103. A total raised for an earlier
    // event isn't carried over, or this would be 115.
    EXPECT_EQ(usages.back().total_tokens, 103u);
    EXPECT_EQ(last.usage, (llm::Usage {11, 7, 103}));
}

TEST_F(EditSequence, AnIdListedTwiceIsEditedOnceAndNamedOnce)
{
    start({{"Intro", patch_reply()}, {"Middle", patch_reply()}});
    EXPECT_EQ(edit({"intro", "middle", "intro"}), "Updated and validated 2 scenes: Intro, Middle.");
    EXPECT_EQ(model->requests("Intro").size(), 1u);
    EXPECT_EQ(count_of(types(), "toolStarted"), 4u); // two editors, two validations
}

TEST_F(EditSequence, ASaveThatFailsOnTheSecondOfThreeTargetsLeavesEveryFileAsItWas)
{
    // Middle's candidate validates but lacks the draw function, so saving it fails after Intro's
    // save has changed Intro's files and "project.json".
    start({{"Intro", patch_reply()},
        {"Middle", {llm::ScriptedTurn::reply("const sceneDurationFrames = 90;\nconst nothing = 1;\n")}},
        {"Outro", patch_reply()}});
    const auto before = files();
    const uint64_t revision = control->handles.revision->load();
    const std::string result = edit({"intro", "middle", "outro"});
    // The text lacks the "could not be validated" opening of an editor failure, since this error
    // arises while saving.
    EXPECT_EQ(result,
        "error: Scene middle source does not provide the \"drawPixiFrame\" entry contract for engine "
        "\"pixi\".");
    // Intro had been written by then, so equal files prove that its save was rolled back.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(control->handles.revision->load(), revision);
    // Neither projectChanged nor a saved event may go out for Intro, because its save didn't last.
    EXPECT_EQ(count_of(types(), "projectChanged"), 0u);
    EXPECT_EQ(count_of(progress(), "saved:intro"), 0u);
}

} // namespace
} // namespace edit_test
