/*
 * Runs the editor task for a single scene, without the slot gates, and follows it from the first
 * model reply through draft validation and repairs to an edited source or a failure. Model replies
 * are scripted in the order they will be requested, and a policy plays the front end that answers
 * each draft. The tests then read the recorded events, drafts and model requests to see which path
 * was taken. Because replies are consumed in order, an added or dropped model call shifts every
 * reply after it.
 */
#include "ai/editing/editor_repair_loop.h"
#include "ai/editing/scene_editor_task.h"
#include "ai/role_agents/role_agent.h"
#include "edit_fixture.h"
#include "platform/crypto.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace edit_test {
namespace {

using ai::SceneWriterFailure;

// A wait clock that moves a minute per reading: a draft wait that finds no report times out at
// its second look, without real waiting.
class JumpingClock final : public ai::WaitClock {
public:
    tasks::Clock::time_point now() const override
    {
        // The first reading is minute 1 and the second minute 2, so 60 seconds seem to pass
        // between two looks, well beyond the 15 second limit.
        return tasks::Clock::time_point {} + std::chrono::minutes(++m_readings);
    }

private:
    // It is mutable because now() is const, and atomic so that readings from different threads
    // still get different values.
    mutable std::atomic<int> m_readings {0};
};

// The step number makes each version of the source distinct, so a test can tell which repair
// produced a draft. Doubled braces are how fmt writes a literal brace.
std::string step_source(int step)
{
    return fmt::format(
        "const sceneDurationFrames = 90;\nconst step = {};\nfunction drawPixiFrame() {{}}\n", step);
}

// Moves the source from one step to the next. The old text exists only while the source stands at
// step from, so these patches apply only in sequence: from 2 turns step 2 into step 3.
std::string step_patch(int from)
{
    return fmt::format(
        R"({{"mode":"replace_span","oldText":"const step = {};","newText":"const step = {};"}})", from,
        from + 1);
}

// Every draft fails with a finding that moves to a new line each time, so no repair counts as
// ineffective.
Policy failing_drafts()
{
    // The counter sits behind a shared pointer so that copies of the policy go on counting
    // together, and so that the const call operator can change it.
    auto count = std::make_shared<std::atomic<uint32_t>>(0);
    return [count](const auto&, const auto&) {
        const uint32_t n = ++*count;
        // Numbering starts at 1, so the number in a final failure message equals the number of
        // drafts checked.
        model::SceneDiagnostic finding = error_finding(fmt::format("problem {}", n));
        finding.line = n;
        return Decision {Answer {{finding}}};
    };
}

// Holds what the tests share: a way to run the task on the first scene, and readers that pull
// progress events and repair requests out of the recordings.
class EditorTask : public EditFixture {
protected:
    // Builds the inputs that the gates would otherwise supply, with target index 0. PATCH and FULL
    // stand in for the two repair instructions, so a request's preamble shows which kind of repair
    // was asked for. The clock is passed by pointer and must outlive the call.
    ai::SceneEditorResult run_task(const ai::WaitClock& clock = ai::steady_wait_clock())
    {
        const model::LoadedScene& scene = loaded.scenes[0];
        llm::Agent agent = writer_agent();
        ai::configure_role_agent(agent, "EDITOR PROMPT", 24000);
        ai::SceneEditorTaskInputs inputs {std::move(agent), R"({"scene":{"name":"Intro"}})", scene.scene.name,
            scene.scene.id, scene.scene.code_path, scene.code, scene.scene.duration_frames, "scene", 1280,
            720, 30, {}, run_id, 0,
            std::make_shared<const ai::EditorRepairInstructions>(
                ai::EditorRepairInstructions {"PATCH", "FULL"})};
        const ai::SceneEditorRun editor_run {ai::EditEventSender(run->sink), handles(), &clock, {}};
        return ai::scene_editor_task(inputs, editor_run, usage);
    }

    // Gives success a fixed text too, so one string comparison covers both results and prints the
    // failure when a test breaks.
    static std::string failure_of(const ai::SceneEditorResult& result)
    {
        const auto* failure = std::get_if<SceneWriterFailure>(&result);
        return failure ? std::string(failure->role) + ": " + failure->message : "(edited)";
    }

    std::vector<AgentStreamEvent::EditProgress> progress(std::string_view stage) const
    {
        std::vector<AgentStreamEvent::EditProgress> out;
        for (const auto& event : events())
            if (const auto* p = std::get_if<AgentStreamEvent::EditProgress>(&event.data);
                p && p->stage == stage)
                out.push_back(*p);
        return out;
    }

    std::vector<uint32_t> repair_attempts() const
    {
        std::vector<uint32_t> out;
        // Repairs count from 1, so a missing attempt appears as 0 and cannot pass for a real one.
        for (const auto& p : progress("repairing"))
            out.push_back(p.attempt.value_or(0));
        return out;
    }

    // Request 0 is the edit itself, so index 1 is the first repair call. The index counts model
    // calls, not attempt numbers, and the two part once attempts are skipped.
    json::Value repair_message(size_t repair) const
    {
        return *json::parse(model->requests("Intro").at(repair).messages.back().text);
    }

    llm::Usage usage;
};

TEST_F(EditorTask, TheFirstReplyBecomesTheCandidateThatIsValidated)
{
    const std::string saved = scene_code("Intro");
    std::string patched = saved;
    // Both colours are eight characters long, so the replacement leaves the rest of the source in
    // place.
    patched.replace(patched.find("0x3366ff"), 8, "0xff6633");
    const struct {
        const char* name;
        std::string reply;
        std::string candidate;
    } cases[] = {
        {"an applied replace_span", accent_patch(), patched},
        {"a fenced full source", "```js\nconst sceneDurationFrames = 12;\nfunction drawPixiFrame() {}\n```",
            "const sceneDurationFrames = 90;\nfunction drawPixiFrame() {}"},
        {"prose", "Sorry, I cannot help.", "const sceneDurationFrames = 90;\nSorry, I cannot help."},
    };
    std::vector<llm::ScriptedTurn> turns;
    for (const auto& c : cases)
        turns.push_back(llm::ScriptedTurn::reply(c.reply));
    start({{"Intro", turns}});
    // Each run takes the next scripted reply, and drafts add up across runs, hence the expected
    // count of i + 1.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto result = run_task();
        ASSERT_EQ(failure_of(result), "(edited)");
        EXPECT_EQ(std::get<ai::EditedSceneSource>(result).source, cases[i].candidate);
        ASSERT_EQ(drafts().size(), i + 1);
        // The draft sent for checking must be the same text that the task returns. Prose gets
        // through as well, since the task leaves judging the source to the draft report.
        EXPECT_EQ(drafts()[i].code, cases[i].candidate);
    }
}

TEST_F(EditorTask, AWarningOnlyDraftSucceedsAtAttemptZeroWithItsEventsAndIds)
{
    model::SceneDiagnostic warning = error_finding("soft");
    // Only the severity is changed: a warning alone must not start a repair.
    warning.severity = "warning";
    start({{"Intro", {llm::ScriptedTurn::reply(accent_patch(), {3, 4, 7})}}},
        [warning](const auto&, const auto&) { return Decision {Answer {{warning}}}; });
    const auto result = run_task();
    ASSERT_EQ(failure_of(result), "(edited)");
    // The list opens with the editor call finishing, because the task run by itself does not
    // announce the start of that call.
    EXPECT_EQ(types(),
        (std::vector<std::string> {"toolFinished", "toolStarted", "editProgress", "draftDiagnosticsRequested",
            "toolFinished", "editProgress"}));
    const auto sent = events();
    EXPECT_EQ(std::get<AgentStreamEvent::ToolFinished>(sent[0].data),
        (AgentStreamEvent::ToolFinished {"scene-editor-0", "scene_editor"}));
    EXPECT_EQ(std::get<AgentStreamEvent::ToolStarted>(sent[1].data),
        (AgentStreamEvent::ToolStarted {
            "scene-edit-validation-0-0", "scene_validator", "Validating scene edit · Intro"}));
    const auto validating = std::get<AgentStreamEvent::EditProgress>(sent[2].data);
    EXPECT_EQ(validating.message, "Validating edited scene · Intro");
    EXPECT_EQ(validating.attempt, 0u);
    EXPECT_EQ(validating.max_attempts, 8u);
    EXPECT_EQ(validating.line_count, 6u);
    EXPECT_EQ(validating.run_id, run_id);
    EXPECT_TRUE(validating.updated_at);
    EXPECT_FALSE(validating.started_at || validating.diagnostic || validating.target_nodes);
    // The draft's request id ends in the first 12 hex digits of the SHA-256 of the candidate, so
    // the id changes whenever the checked text does.
    const std::string candidate = std::get<ai::EditedSceneSource>(result).source;
    EXPECT_EQ(std::get<AgentStreamEvent::DraftDiagnosticsRequested>(sent[3].data).request_id,
        "edit-0-0-" + crypto::sha256_hex(candidate).substr(0, 12));
    const auto ready = std::get<AgentStreamEvent::EditProgress>(sent[5].data);
    EXPECT_EQ(ready.stage, "ready");
    EXPECT_EQ(ready.message, "Scene Intro validated clean");
    EXPECT_EQ(ready.attempt, 0u);
    // The token counts scripted with the reply must reach the caller through the usage argument.
    EXPECT_EQ(usage, (llm::Usage {3, 4, 7}));
}

TEST_F(EditorTask, ASilentFrontEndEndsTheTaskWithTheTimeOutAfterTheValidatorFinished)
{
    start({{"Intro", {llm::ScriptedTurn::reply(accent_patch())}}},
        [](const auto&, const auto&) { return Decision {Ignore {}}; });
    // With the real clock this test would have to sit through the whole time limit.
    const JumpingClock clock;
    const auto result = run_task(clock);
    EXPECT_EQ(failure_of(result),
        "system: The local renderer did not return scene-draft diagnostics within 15 seconds.");
    // The validator call is closed even though no report came, so the front end is not left with
    // an open tool entry.
    EXPECT_EQ(types().back(), "toolFinished");
    EXPECT_EQ(std::get<SceneWriterFailure>(result).diagnostic->code, "desktop_scene_system_error");
}

TEST_F(EditorTask, ACancelledRunEndsBeforeValidationAndAFailedCallSendsNothing)
{
    start({{"Intro", {llm::ScriptedTurn::reply(accent_patch()), llm::ScriptedTurn::failure("boom")}}});
    // The flag is set before the run, yet the first reply is still consumed and the editor call
    // closed; the cancel takes effect before any draft is sent.
    control->handles.cancel_requested->store(true);
    EXPECT_EQ(failure_of(run_task()), "canceled: Intro was canceled.");
    EXPECT_EQ(types(), std::vector<std::string> {"toolFinished"});

    const size_t before = events().size();
    // The first run wrote to usage, so it is cleared before checking that a failed call adds
    // nothing.
    usage = {};
    // The cancel flag is still set here, but the failed stream is reported as such, so that
    // failure is met before the cancel check.
    const auto failed = run_task();
    EXPECT_TRUE(failure_of(failed).starts_with("system: Scene editor for Intro stream failed: "))
        << failure_of(failed);
    EXPECT_EQ(events().size(), before);
    EXPECT_EQ(usage, llm::Usage {});
}

TEST_F(EditorTask, AFirstReplyPatchThatDoesNotApplyEndsTheTaskAsModelCode)
{
    // The quoted text is absent from the scene. A first reply that cannot be applied ends the task
    // at once, with no draft and no repair attempt.
    start({{"Intro",
        {llm::ScriptedTurn::reply(R"({"mode":"replace_span","oldText":"const nothing","newText":"x"})")}}});
    const auto result = run_task();
    EXPECT_TRUE(failure_of(result).starts_with(
        "model_code: Intro edit patch could not be applied: repair_patch_old_text_not_found: "))
        << failure_of(result);
    EXPECT_TRUE(drafts().empty());
}

TEST_F(EditorTask, EightEffectiveRepairsRunOneToEightThenTheTaskStillFails)
{
    // Nine replies are needed: the edit at step 0, six patches that lead to step 6, then two full
    // sources for steps 7 and 8, the last one in a fence.
    std::vector<llm::ScriptedTurn> turns {llm::ScriptedTurn::reply(step_source(0))};
    for (int k = 0; k < 6; ++k)
        turns.push_back(llm::ScriptedTurn::reply(step_patch(k)));
    turns.push_back(llm::ScriptedTurn::reply(step_source(7)));
    turns.push_back(llm::ScriptedTurn::reply("```\n" + step_source(8) + "```"));
    start({{"Intro", turns}}, failing_drafts());
    const auto result = run_task();
    // One draft for the edit and one for each of the eight repairs make nine, so the last finding
    // is problem 9.
    EXPECT_EQ(failure_of(result),
        "model_code: Intro still fails local runtime validation after 8 repairs: problem 9");
    EXPECT_EQ(repair_attempts(), (std::vector<uint32_t> {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(drafts().size(), 9u);
    const auto requests = model->requests("Intro");
    ASSERT_EQ(requests.size(), 9u);
    for (size_t k = 1; k <= 8; ++k) {
        // Attempts 1 to 6 ask for a patch under a small token limit, while 7 and 8 ask for the
        // whole source under the limit the agent was configured with.
        EXPECT_EQ(requests[k].max_tokens, k <= 6 ? 3000u : 24000u) << k;
        EXPECT_EQ(requests[k].preamble, k <= 6 ? "PATCH" : "FULL") << k;
    }
    // The list counts from zero, so entry 1 is attempt 2 of the six patches, and entry 6 is
    // attempt 7, the first of the two rewrites.
    EXPECT_EQ(progress("repairing")[1].message, "Applying quick fix · Intro (2/6)");
    EXPECT_EQ(progress("repairing")[6].message, "Rewriting full scene · Intro (1/2)");
    EXPECT_NE(drafts().back().code.find("const step = 8;"), std::string::npos);
}

TEST_F(EditorTask, ThreeRejectedPatchesJumpToTheFullSourceRepairs)
{
    // Three replies in a row hold no patch, so attempts 4 to 6 are skipped and the fifth reply
    // already serves attempt 7. The failure text still speaks of 8 repairs, as it goes by the
    // attempt number.
    start({{"Intro",
              {llm::ScriptedTurn::reply(step_source(0)), llm::ScriptedTurn::reply("no patch here"),
                  llm::ScriptedTurn::reply("still no patch"), llm::ScriptedTurn::reply("nothing"),
                  llm::ScriptedTurn::reply(step_source(7)), llm::ScriptedTurn::reply(step_source(8))}}},
        failing_drafts());
    const auto result = run_task();
    EXPECT_EQ(failure_of(result),
        "model_code: Intro still fails local runtime validation after 8 repairs: problem 3");
    EXPECT_EQ(repair_attempts(), (std::vector<uint32_t> {1, 2, 3, 7, 8}));
    // Rejected replies change nothing, so only the edit and the two full sources were checked.
    EXPECT_EQ(drafts().size(), 3u);
    EXPECT_EQ(progress("repairing")[3].message, "Rewriting full scene · Intro (1/2)");
    std::vector<std::string> validator_paths;
    for (const auto& event : events())
        if (const auto* started = std::get_if<AgentStreamEvent::ToolStarted>(&event.data);
            started && started->name == "scene_validator")
            validator_paths.push_back(started->path.value_or(""));
    EXPECT_EQ(validator_paths.back(), "Validating repaired scene · Intro (8/8)");
    // The edit and the three rejected repairs take entries 0 to 3, so a rejected reply still opens
    // a validator call although it sends no draft.
    EXPECT_EQ(validator_paths[4], "Validating repaired scene · Intro (7/8)");

    // The second repair request reports the rejection of the first: in its own field, as a flag,
    // in the instruction and appended to the diagnostic message.
    const json::Value second = repair_message(2);
    EXPECT_TRUE(second.find("previousPatchRejection")->as_string().starts_with("repair_patch_invalid: "));
    EXPECT_EQ(*second.find("previousFixFailed"), json::Value(true));
    EXPECT_TRUE(second.find("instruction")
                    ->as_string()
                    .starts_with("The previous response did not produce an applicable change."));
    EXPECT_NE(
        second.find("validatorDiagnostic")->find("message")->as_string().find(" Repair response rejected: "),
        std::string::npos);
    // The fifth model call carries attempt 7 and restarts its own count of full-source attempts at
    // 1.
    const json::Value seventh = repair_message(4);
    EXPECT_EQ(*seventh.find("attempt"), json::Value(7));
    EXPECT_EQ(*seventh.find("fullSourceAttempt"), json::Value(1));
}

TEST_F(EditorTask, TargetModeRejectsSpanPatchesAndPatchesThatOmitAnOfferedTarget)
{
    // Heading and caption are the card's children 0 and 1, which is how the findings below address
    // them, and their font sizes of 28 and 14 differ so that each finding fits one text.
    const std::string card = "const sceneDurationFrames = 90;\nconst card = new PIXI.Container();\n"
                             "card.label = 'Card';\n"
                             "const heading = new PIXI.Text({ text: 'Hello', style: { fontSize: 28 } });\n"
                             "const caption = new PIXI.Text({ text: 'World', style: { fontSize: 14 } });\n"
                             "card.addChild(heading, caption);\nfunction drawPixiFrame() {}\n";
    auto too_small = [](int child) {
        model::SceneDiagnostic out = error_finding(
            fmt::format("Text scene_root/Card/Text[{}] is 9.1px (TextStyle fontSize {}) [frame 30]", child,
                child == 0 ? 28 : 14),
            "readability");
        out.code = "pixi_text_physical_size";
        return out;
    };
    // The quoted text occurs once in the card, so this patch would match; it is refused because
    // repairs with resolved targets must name a targetId.
    const std::string span = R"({"mode":"replace_span","oldText":"fontSize: 14","newText":"fontSize: 30"})";
    const std::string one_target
        = R"({"mode":"replace_targets","replacements":[{"targetId":"T1","newText":"x"}]})";
    std::string fixed = card;
    // Only the caption changes, since the policy and not the font size decides whether the draft
    // passes.
    fixed.replace(fixed.find("fontSize: 14"), 12, "fontSize: 30");
    auto checks = std::make_shared<std::atomic<int>>(0);
    start({{"Intro",
              {llm::ScriptedTurn::reply(card), llm::ScriptedTurn::reply(span),
                  llm::ScriptedTurn::reply(one_target), llm::ScriptedTurn::reply(span),
                  llm::ScriptedTurn::reply(fixed)}}},
        [too_small, checks](const auto&, const auto&) {
            // Only the first draft gets the two findings. The three patch replies are rejected
            // before a draft is sent, so the second check is already the full source of attempt 7,
            // and it passes.
            return ++*checks == 1 ? Decision {Answer {{too_small(0), too_small(1)}}} : Decision {Answer {}};
        });
    const auto result = run_task();
    ASSERT_EQ(failure_of(result), "(edited)");
    EXPECT_EQ(repair_attempts(), (std::vector<uint32_t> {1, 2, 3, 7}));
    const json::Value first = repair_message(1);
    EXPECT_EQ(*first.find("mode"), json::Value("resolved_target_patch"));
    EXPECT_EQ(first.find("resolvedTargets")->as_array().size(), 2u);
    // Each request reports the rejection just before it: call 2 the span patch, call 3 the patch
    // that named T1 but left out T2.
    EXPECT_EQ(*repair_message(2).find("previousPatchRejection"),
        json::Value(
            "repair_patch_target_required: use replace_target or replace_targets with the supplied targetId; "
            "do not send oldText for a host-resolved runtime path"));
    EXPECT_EQ(*repair_message(3).find("previousPatchRejection"),
        json::Value("repair_patch_missing_resolved_targets: patch omitted T2"));
}

} // namespace
} // namespace edit_test
