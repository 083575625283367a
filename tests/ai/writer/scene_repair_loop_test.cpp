// The writer's repair loop inside the writer task (scripted model, fake front end on the real
// dispatcher): the attempt sequences with and without the jump to the first rewrite, both message
// forms, rejections and what follows them; and the loop's decision and instruction rules alone.

#include "ai/repair/scene_diagnostic_classification.h"
#include "ai/scene_source/scene_source.h"
#include "ai/writer/scene_repair_loop.h"
#include "ai/writer/scene_writer_repair_message.h"
#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "writer_task_world.h"

#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace {

using namespace writer_test;

// The draft holds "const step = 0;", the exact text that step_patch(0) looks for. The tests chain
// step_patch(0), step_patch(1) and so on from here, so another number in this line would leave the
// first patch without its old text.
const std::string writer_reply = "const sceneDurationFrames = 90;\nfunction drawPixiFrame(app, frame) {\n"
                                 "  const step = 0;\n}\n";

// Moves the number in the draft up by one, so it applies only while the draft still holds the
// number given: step_patch(2) turns "const step = 2;" into "const step = 3;" and needs the patches
// for 0 and 1 to have been accepted before it.
std::string step_patch(int from)
{
    // fmt reads single braces as placeholders, so the braces of the JSON object are doubled here
    // and come out single.
    return fmt::format(
        R"({{"mode":"replace_span","oldText":"const step = {};","newText":"const step = {};"}})", from,
        from + 1);
}

// A rewrite replies with bare JavaScript instead of a JSON patch. The text equals writer_reply but
// for the number, so two calls with the same step give identical bytes, which one test below uses
// as a rewrite that changes nothing.
std::string full_source(int step)
{
    return fmt::format("const sceneDurationFrames = 90;\nfunction drawPixiFrame(app, frame) {{\n"
                       "  const step = {};\n}}\n",
        step);
}

// The repair data travels as JSON in the last message of the request. Text that does not parse
// marks the test as failed and gives an empty object. The object is returned by value, so it
// outlives the parsed document.
json::Object message_of(const llm::TurnRequest& request)
{
    auto value = json::parse(request.messages.back().text);
    EXPECT_TRUE(value) << value.error();
    return value ? value->as_object() : json::Object {};
}

// Reads the members by index, so the result keeps the order in which the object holds them and the
// comparisons below fail on a moved key as well as on a missing one.
std::vector<std::string> keys_of(const json::Object& object)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < object.size(); ++i)
        out.push_back(object[i].key);
    return out;
}

// The "retrying" attempts and the repair tool paths, in order.
std::vector<std::string> repair_trace(const WriterWorld& world)
{
    std::vector<std::string> out;
    for (const auto& line : world.trace()) {
        // Validation passes write progress and tool lines too. These two prefixes leave them out,
        // so what remains is a pair of lines for each repair: the attempt number, then the tool
        // with its own count.
        if (line.starts_with("sceneProgress retrying") || line.starts_with("toolStarted scene-repair"))
            out.push_back(line);
    }
    return out;
}

// Tells how often the front end was asked for a check, since such a request leaves a trace line
// that starts with "draft ". A pass that works from the earlier findings leaves none, which is how
// the tests tell the two apart.
size_t draft_requests(const WriterWorld& world)
{
    size_t count = 0;
    for (const auto& line : world.trace())
        count += line.starts_with("draft ") ? 1 : 0;
    return count;
}

// One writer turn, six patches and two rewrites make up the nine scripted turns. The loop has to
// use all of them, keep patching while the finding changes, and report the finding of the last
// check, not of the first.
TEST(WriterRepairLoop, RunsAllEightRepairsAndEndsWithTheStillFailsText)
{
    WriterWorld world;
    std::vector<llm::ScriptedTurn> turns {llm::ScriptedTurn::reply(writer_reply, {1, 1, 2})};
    // The patches follow one another from 0 to 6: the last one, step_patch(5), leaves "const step
    // = 6;". The rewrites then bring 7 and 8, so in this test the number in the draft equals the
    // attempt that produced it.
    for (int step = 0; step < 6; ++step)
        turns.push_back(llm::ScriptedTurn::reply(step_patch(step), {1, 1, 2}));
    turns.push_back(llm::ScriptedTurn::reply(full_source(7), {1, 1, 2}));
    turns.push_back(llm::ScriptedTurn::reply(full_source(8), {1, 1, 2}));
    auto model = std::make_shared<llm::ScriptedModel>(std::move(turns));
    // A new finding every time, so no patch counts as ineffective.
    std::vector<std::string> sources;
    // The source is stored before the message is built, so size() - 1 is the number of the check
    // counted from zero: the writer's draft gives "Check 0" and the eighth repair gives "Check 8".
    world.front_end([&](const auto& request) {
        sources.push_back(request.code);
        return Findings {finding("error", fmt::format("Check {}: value out of range", sources.size() - 1))};
    });

    const auto outcome = world.run(world.input(writer_agent(model)));

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().role, "model_code");
    // The word "runtime" comes from the phase of the finding. The next test ends with a
    // compilation finding and gets "compilation" in the same place.
    EXPECT_EQ(outcome.error().message,
        "Orbit Title still fails local runtime validation after 8 repairs: Check 8: value out of range");
    ASSERT_TRUE(outcome.error().diagnostic);
    EXPECT_EQ(outcome.error().diagnostic->message, "Check 8: value out of range");
    // Nine turns reported {1, 1, 2} apiece, so this sum shows that the writer's turn and the
    // repair turns are added together, and that the total is kept when the run ends in failure.
    EXPECT_EQ(world.usage, (llm::Usage {9, 9, 18}));

    // The tool id keeps the overall attempt number, while the label counts within its mode:
    // attempt 7 is "scene-repair-2-7" but reads (1/2), from 7 - 6.
    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 8; ++attempt) {
        expected.push_back(fmt::format("sceneProgress retrying {} true", attempt));
        expected.push_back(attempt <= 6
                ? fmt::format(
                    "toolStarted scene-repair-2-{} scene_repair Applying quick fix \u00b7 Orbit Title ({}/6)",
                    attempt, attempt)
                : fmt::format("toolStarted scene-repair-2-{} scene_repair Rewriting full scene \u00b7 Orbit "
                              "Title ({}/2)",
                    attempt, attempt - 6));
    }
    EXPECT_EQ(repair_trace(world), expected);

    // Every repair changed the source, so every pass asked the front end, under the new digest.
    ASSERT_EQ(sources.size(), 9u);
    // Held in a variable so that the iterator from find and the end() it is compared with belong
    // to the same container.
    const auto trace = world.trace();
    for (int attempt = 1; attempt <= 8; ++attempt) {
        EXPECT_NE(sources[attempt], sources[attempt - 1]);
        // The draft id joins the attempt number and the first twelve hex digits of the SHA-256 of
        // the source, which ties the request to the very text that was checked.
        EXPECT_NE(std::ranges::find(trace,
                      fmt::format("draft draft-2-{}-{}", attempt,
                          crypto::sha256_hex(sources[attempt]).substr(0, 12))),
            trace.end());
        // The validation label counts against all eight repairs, unlike the repair label, which
        // counts the six patches and the two rewrites apart.
        EXPECT_NE(
            std::ranges::find(trace,
                fmt::format(
                    "toolStarted scene-validation-2-{} scene_validator Validating repaired scene \u00b7 "
                    "Orbit Title ({}/8)",
                    attempt, attempt)),
            trace.end());
    }
    // sources[n] is the draft after repair n, so index 6 holds what six patches in a row have
    // built up and index 8 holds the last rewrite.
    EXPECT_NE(sources[6].find("const step = 6;"), std::string::npos);
    EXPECT_NE(sources[8].find("const step = 8;"), std::string::npos);

    // Each repair is a role request of its mode: its instructions and limit, no tools.
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 9u);
    // Index 0 is the writer's own request, so the loop begins at 1. No attempt is skipped in this
    // run, so the request index equals the attempt number, and the checks on the attempt and the
    // mode depend on that.
    for (size_t i = 1; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].preamble, i <= 6 ? "PATCH RULES" : "FULL SOURCE RULES");
        EXPECT_EQ(requests[i].max_tokens, i <= 6 ? 3000u : 24000u);
        EXPECT_TRUE(requests[i].tools.empty());
        const auto message = message_of(requests[i]);
        EXPECT_EQ(message.find("attempt")->as_unsigned(), i);
        EXPECT_EQ(message.find("mode")->as_string(), i <= 6 ? "localized_patch" : "full_source_fallback");
    }
    EXPECT_EQ(requests[0].preamble, ai::SCENE_WRITER_SYSTEM_PROMPT);
}

// The patches do apply and change the draft, yet a compilation finding that remains makes each of
// them ineffective. The counter stands at 0, 1, 2 and 3 after attempts 0 to 3, and at 3 the loop
// leaves out attempts 4 to 6 and goes on with 7.
TEST(WriterRepairLoop, ThreeIneffectivePatchesJumpToTheFirstRewrite)
{
    WriterWorld world;
    auto model = std::make_shared<llm::ScriptedModel>(
        std::vector {llm::ScriptedTurn::reply(writer_reply), llm::ScriptedTurn::reply(step_patch(0)),
            llm::ScriptedTurn::reply(step_patch(1)), llm::ScriptedTurn::reply(step_patch(2)),
            llm::ScriptedTurn::reply(full_source(7)), llm::ScriptedTurn::reply(full_source(8))});
    world.front_end([](const auto&) {
        return Findings {finding("error", "SyntaxError: Unexpected token '}'", "compilation")};
    });

    const auto outcome = world.run(world.input(writer_agent(model)));

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().role, "model_code");
    // The text speaks of 8 repairs although only five repair replies were requested: it gives the
    // number of the last attempt, and the three skipped ones are part of that number.
    EXPECT_EQ(outcome.error().message,
        "Orbit Title still fails local compilation validation after 8 repairs: SyntaxError: Unexpected token "
        "'}'");
    EXPECT_EQ(repair_trace(world),
        (std::vector<std::string> {
            "sceneProgress retrying 1 true",
            "toolStarted scene-repair-2-1 scene_repair Applying quick fix \u00b7 Orbit Title (1/6)",
            "sceneProgress retrying 2 true",
            "toolStarted scene-repair-2-2 scene_repair Applying quick fix \u00b7 Orbit Title (2/6)",
            "sceneProgress retrying 3 true",
            "toolStarted scene-repair-2-3 scene_repair Applying quick fix \u00b7 Orbit Title (3/6)",
            "sceneProgress retrying 7 true",
            "toolStarted scene-repair-2-7 scene_repair Rewriting full scene \u00b7 Orbit Title (1/2)",
            "sceneProgress retrying 8 true",
            "toolStarted scene-repair-2-8 scene_repair Rewriting full scene \u00b7 Orbit Title (2/2)",
        }));
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 6u);
    // The counter in a message is the one known before its own reply: 0 with the first patch
    // request and 2 with the third. The failure of the third patch shows only in the decision
    // after it, and that decision makes the jump.
    EXPECT_EQ(message_of(requests[1]).find("consecutiveIneffectivePatchAttempts")->as_unsigned(), 0u);
    EXPECT_EQ(message_of(requests[3]).find("consecutiveIneffectivePatchAttempts")->as_unsigned(), 2u);
    const auto rewrite = message_of(requests[4]);
    // After the jump the request index and the attempt number part: requests[4] carries attempt 7,
    // and fullSourceAttempt starts a count of its own at 1.
    EXPECT_EQ(rewrite.find("attempt")->as_unsigned(), 7u);
    EXPECT_EQ(rewrite.find("fullSourceAttempt")->as_unsigned(), 1u);
    EXPECT_EQ(rewrite.find("mode")->as_string(), "full_source_fallback");
    EXPECT_EQ(rewrite.find("instruction")->as_string(),
        "Return complete corrected JavaScript source with no Markdown fences, commentary, or JSON wrapper. "
        "One later "
        "bounded full-source attempt remains only if this candidate still fails validation.");
    // No attempt follows number 8, so the sentence about a later attempt gives way to one that
    // calls this repair final.
    EXPECT_EQ(message_of(requests[5]).find("instruction")->as_string(),
        "This is the final bounded repair. Return complete corrected JavaScript source with no Markdown "
        "fences, "
        "commentary, or JSON wrapper.");
}

TEST(WriterRepairLoop, BothMessageFormsListTheirKeysInOrderAndWriteAbsentValuesAsNull)
{
    WriterWorld world;
    // One run yields both forms: requests[1] is the first patch and requests[4] the first rewrite,
    // reached through three ineffective patches. The scripted failure answers the second rewrite
    // and ends the run, whose outcome does not matter here.
    auto model = std::make_shared<llm::ScriptedModel>(
        std::vector {llm::ScriptedTurn::reply(writer_reply), llm::ScriptedTurn::reply(step_patch(0)),
            llm::ScriptedTurn::reply(step_patch(1)), llm::ScriptedTurn::reply(step_patch(2)),
            llm::ScriptedTurn::reply(full_source(7)), llm::ScriptedTurn::failure("enough")});
    // The first finding becomes the primary. The second is the single entry under
    // relatedValidatorDiagnostics, so that list leaves the primary out.
    world.front_end([](const auto&) {
        return Findings {finding("error", "SyntaxError: Unexpected token '}'", "compilation"),
            finding("error", "SyntaxError: Unexpected end of input", "compilation")};
    });
    (void)world.run(world.input(writer_agent(model)));
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 6u);

    const auto patch = message_of(requests[1]);
    // The patch form has resolvedTargets and sourceContext where the rewrite form further down has
    // currentUnsavedSource. The lists are compared in order, so adding or moving a key in the
    // message needs the same edit here.
    EXPECT_EQ(keys_of(patch),
        (std::vector<std::string> {"attempt", "maxAttempts", "patchAttempt", "maxPatchAttempts", "mode",
            "previousFixFailed", "previousDiagnosticRepeated", "previousPresentedDiagnosticRepeated",
            "previousDiagnosticFamilyRepeated", "consecutiveIneffectivePatchAttempts", "scene",
            "validatorDiagnostic", "relatedValidatorDiagnostics", "targetedFix", "targetingHints",
            "previousPatchRejection", "resolvedTargets", "sourceContext", "instruction"}));
    EXPECT_EQ(json::to_compact(*patch.find("scene")),
        R"({"name":"Orbit Title","durationFrames":90,"layer":"scene"})");
    // A missing rejection is written as null, while a lack of targets is written as an empty list.
    // The key itself is there in both cases.
    EXPECT_TRUE(patch.find("previousPatchRejection")->is_null());
    EXPECT_EQ(json::to_compact(*patch.find("resolvedTargets")), "[]");
    EXPECT_EQ(patch.find("sourceContext")->as_object().find("complete")->as_bool(), true);
    EXPECT_EQ(patch.find("relatedValidatorDiagnostics")->as_array().size(), 1u);
    EXPECT_EQ(patch.find("targetingHints")->as_array().size(), 2u);
    // The primary as a SceneDiagnostic object: nulls written, absent optional keys left out.
    EXPECT_EQ(json::to_compact(*patch.find("validatorDiagnostic")),
        R"({"severity":"error","phase":"compilation","message":"SyntaxError: Unexpected token '}'","sceneId":null,)"
        R"("line":null,"column":null,"frame":null,"sampleProgress":null})");
    // These findings resolve to no targets and no repair has been tried yet, so the choice falls
    // through to the rule for more than one finding: the primary and its one related finding make
    // two.
    EXPECT_EQ(patch.find("instruction")->as_string(),
        "Return one replace_spans JSON patch containing exact non-overlapping replacements for every "
        "supplied related "
        "validator diagnostic; repair the batch together in this attempt.");
    // The whole message is compact: no white space between tokens.
    EXPECT_EQ(requests[1].messages.back().text, json::to_compact(json::Value(patch)));

    const auto full = message_of(requests[4]);
    EXPECT_EQ(keys_of(full),
        (std::vector<std::string> {"attempt", "maxAttempts", "fullSourceAttempt", "maxFullSourceAttempts",
            "mode", "previousFixFailed", "previousDiagnosticRepeated", "previousPresentedDiagnosticRepeated",
            "scene", "validatorDiagnostic", "relatedValidatorDiagnostics", "targetedFix", "targetingHints",
            "previousPatchRejection", "currentUnsavedSource", "instruction"}));
    // A reference into "full", which has to stay alive as long as "scene" is used. A rewrite gets
    // the briefs, the placement and the SDK contract, against three short members in the patch
    // form.
    const auto& scene = full.find("scene")->as_object();
    EXPECT_EQ(keys_of(scene),
        (std::vector<std::string> {"name", "durationFrames", "directorBrief", "originalBrief",
            "timelinePlacement", "selectedSdkContract"}));
    EXPECT_EQ(json::to_compact(*scene.find("directorBrief")),
        R"({"title":"Orbit Title","composition":"one ring"})");
    EXPECT_EQ(json::to_compact(*scene.find("timelinePlacement")),
        R"({"clipId":"clip-1","layer":"scene","role":"main","startFrame":30,"durationFrames":90})");
    EXPECT_EQ(scene.find("originalBrief")->as_string(), "SCENE 1 - Orbit Title");
    // The three patches were accepted, so there is no rejection to report. The fix still counts as
    // failed, because the same finding had already been presented to the model.
    EXPECT_TRUE(full.find("previousPatchRejection")->is_null());
    EXPECT_TRUE(full.find("previousFixFailed")->as_bool());
    EXPECT_TRUE(full.find("previousDiagnosticRepeated")->as_bool());
    // Patches 0 to 2 took the draft from step 0 to step 3. Ineffective patches are not rolled
    // back: the rewrite is shown the draft they left behind.
    EXPECT_NE(full.find("currentUnsavedSource")->as_string().find("const step = 3;"), std::string::npos);
}

// Binary mode keeps the bytes of the file as they are, line ends included. A file that cannot be
// opened gives an empty string and no error, so the caller has to check for that.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KESTROVAN_TEST_FIXTURES) + "/repair/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Three findings with one code, each naming a text node by its path and font size. Against the
// launch scene they resolve to three targets. The first finding is the primary, and the rejection
// text is later added to its message.
Findings text_size_findings()
{
    const std::string code = "pixi_text_physical_size";
    return {
        finding("error",
            "Text scene_root/TitleCard/Text[1] renders at 6.8px, below the 12px minimum (TextStyle fontSize "
            "9) [frame 45]",
            "readability", code),
        finding("error", "Text scene_root/Footer/Text[1] renders at 7.5px (TextStyle fontSize 10) [frame 80]",
            "readability", code),
        finding("error",
            "Text scene_root/Features/Text[0] renders at 11.2px (TextStyle fontSize 15) [frame 60]",
            "readability", code),
    };
}

// A rejected reply leaves the draft as it was: the next pass asks the front end nothing, and the
// next message says why the reply was refused.
TEST(WriterRepairLoop, ARejectedReplyIsToldToTheModelAndTheDraftIsNotCheckedAgain)
{
    // Each reply fails for a different reason. The first holds no JSON object. The second names
    // all three targets, so it is refused for assigning fontSize after construction and not for
    // leaving one out. The third sends oldText although targets were supplied, and the last covers
    // T1 but not T2 and T3. In the expected text, a code stands before the colon and the advice to
    // the model after it.
    const struct {
        const char* name;
        std::string reply;
        std::string rejection;
    } cases[] = {
        {"not JSON", "Sure! I would shrink the title.",
            "repair_patch_invalid: expected one replace_target, replace_targets, replace_span, or "
            "replace_spans JSON "
            "object"},
        {"policy",
            R"({"mode":"replace_targets","replacements":[{"targetId":"T1","newText":"fontSize: 9});subtitle.style.fontSize=28;//"},)"
            R"({"targetId":"T2","newText":"fontSize: 22"},{"targetId":"T3","newText":"fontSize: 24"}]})",
            "repair_patch_text_style_runtime_mutation: edit the exact constructor fontSize or owning "
            "transform; do "
            "not assign TextStyle.fontSize after construction or traverse the display tree"},
        {"target required", R"({"mode":"replace_span","oldText":"fontSize: 9","newText":"fontSize: 28"})",
            "repair_patch_target_required: use replace_target or replace_targets with the supplied targetId; "
            "do not "
            "send oldText for a host-resolved runtime path"},
        {"omitted target",
            R"({"mode":"replace_targets","replacements":[{"targetId":"T1","newText":"fontSize: 28"}]})",
            "repair_patch_missing_resolved_targets: patch omitted T2, T3"},
    };
    const std::string scene = fixture("launch_scene.js");
    // With an empty fixture the writer's reply would be empty too, and the failures that follow
    // would say nothing about rejections, so the test stops here.
    ASSERT_FALSE(scene.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriterWorld world;
        // The third turn fails on purpose. It ends the run once the second repair request has been
        // recorded, and it is why the error has the role "system" and not "model_code".
        auto model = std::make_shared<llm::ScriptedModel>(std::vector {llm::ScriptedTurn::reply(scene),
            llm::ScriptedTurn::reply(c.reply), llm::ScriptedTurn::failure("enough")});
        world.front_end([](const auto&) { return text_size_findings(); });
        const auto outcome = world.run(world.input(writer_agent(model)));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().role, "system");
        // The one request is for the writer's draft. The pass after the refused reply works from
        // the findings the loop kept.
        EXPECT_EQ(draft_requests(world), 1u);

        const auto requests = model->requests();
        ASSERT_EQ(requests.size(), 3u);
        const auto first = message_of(requests[1]);
        EXPECT_EQ(first.find("resolvedTargets")->as_array().size(), 3u);
        // With targets the model edits the current source that comes with each of them, so the
        // message writes sourceContext as null.
        EXPECT_TRUE(first.find("sourceContext")->is_null());
        const auto second = message_of(requests[2]);
        EXPECT_EQ(second.find("previousPatchRejection")->as_string(), c.rejection);
        EXPECT_TRUE(second.find("previousFixFailed")->as_bool());
        EXPECT_TRUE(second.find("previousDiagnosticRepeated")->as_bool());
        // A refused reply leaves the draft unchanged, and an unchanged repair counts as
        // ineffective, so 0 becomes 1. Three refusals in a row therefore lead to the first rewrite
        // just as three useless patches do.
        EXPECT_EQ(second.find("consecutiveIneffectivePatchAttempts")->as_unsigned(), 1u);
        // The reason is appended to the primary's message and the whole is held to a limit of 360.
        // The expected text goes through the same function, so a long message is cut in the same
        // place.
        EXPECT_EQ(second.find("validatorDiagnostic")->as_object().find("message")->as_string(),
            ai::bounded_progress_text(
                text_size_findings()[0].message + " Repair response rejected: " + c.rejection, 360));
        // Targets are still offered, so the target instruction wins over "did not produce".
        EXPECT_EQ(second.find("instruction")->as_string(),
            "Return one replace_targets JSON patch for all supplied resolvedTargets. Use only targetId and "
            "newText; do "
            "not return or reconstruct oldText. Each newText replaces exactly that target's currentSource.");

        // The pass between the two repairs opened and closed its validation all the same.
        const auto trace = world.trace();
        const auto pass = std::ranges::find(trace,
            "toolStarted scene-validation-2-1 scene_validator Validating repaired scene \u00b7 Orbit Title "
            "(1/8)");
        // Has to come before the two reads below, which step on from "pass". They require the
        // three lines to stand directly one after the other, which leaves no room for a draft
        // request inside this validation.
        ASSERT_NE(pass, trace.end());
        EXPECT_EQ(*(pass + 1), "sceneProgress validating 1 true");
        EXPECT_EQ(*(pass + 2), "toolFinished scene-validation-2-1 scene_validator");
    }
}

// Attempt 1 is refused, then attempts 2 and 3 apply step_patch(0) and step_patch(1). The refused
// reply changed nothing, so the draft still holds step 0 when the first patch looks for it.
TEST(WriterRepairLoop, AnAcceptedPatchAfterARejectionClearsTheRejectionAndAsksTheFrontEndAgain)
{
    WriterWorld world;
    auto model = std::make_shared<llm::ScriptedModel>(
        std::vector {llm::ScriptedTurn::reply(writer_reply), llm::ScriptedTurn::reply("no patch today"),
            llm::ScriptedTurn::reply(step_patch(0)), llm::ScriptedTurn::reply(step_patch(1))});
    // The front end is asked for the writer's draft, after attempt 2 and after attempt 3, but not
    // after the refused attempt 1. Its third answer has no findings and ends the loop with
    // success. The number in the other messages makes those two findings differ, so the second
    // does not count as a repeat.
    int asked = 0;
    world.front_end([&](const auto&) {
        ++asked;
        if (asked == 3) return Findings {};
        return Findings {finding("error", fmt::format("Check {}: step is not defined", asked))};
    });

    const auto outcome = world.run(world.input(writer_agent(model)));

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_NE(outcome->source.find("const step = 2;"), std::string::npos);
    EXPECT_EQ(asked, 3);
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 4u);
    const auto after_rejection = message_of(requests[2]);
    // This finding has no targets, so the rule for an unchanged draft applies, whereas in the test
    // before this one the rule for targets came first.
    EXPECT_EQ(after_rejection.find("instruction")->as_string(),
        "The previous response did not produce an applicable change. Return a different exact replace_span "
        "or "
        "replace_spans JSON patch copied from the supplied current source.");
    EXPECT_FALSE(after_rejection.find("previousPatchRejection")->is_null());
    const auto after_acceptance = message_of(requests[3]);
    // Acceptance clears the stored rejection, and a changed draft that meets a new runtime finding
    // sets the counter from 1 back to 0.
    EXPECT_TRUE(after_acceptance.find("previousPatchRejection")->is_null());
    EXPECT_FALSE(after_acceptance.find("previousFixFailed")->as_bool());
    EXPECT_FALSE(after_acceptance.find("previousDiagnosticRepeated")->as_bool());
    EXPECT_EQ(after_acceptance.find("consecutiveIneffectivePatchAttempts")->as_unsigned(), 0u);
    // The 3 is the attempt number, so the refused reply used up an attempt even though it cost no
    // check.
    EXPECT_EQ(world.trace().back(), "sceneProgress ready 3 false");
}

TEST(WriterRepairLoop, AnUnchangedRewriteAtTheLastAttemptEndsWithoutAskingTheFrontEndAgain)
{
    WriterWorld world;
    // Both rewrites are full_source(7), so the second leaves the digest of the draft as it was.
    // The loop then decides from the findings it kept, and no repair follows attempt 8.
    auto model = std::make_shared<llm::ScriptedModel>(
        std::vector {llm::ScriptedTurn::reply(writer_reply), llm::ScriptedTurn::reply(step_patch(0)),
            llm::ScriptedTurn::reply(step_patch(1)), llm::ScriptedTurn::reply(step_patch(2)),
            llm::ScriptedTurn::reply(full_source(7)), llm::ScriptedTurn::reply(full_source(7))});
    world.front_end([](const auto&) {
        return Findings {finding("error", "SyntaxError: Unexpected token '}'", "compilation")};
    });
    const auto outcome = world.run(world.input(writer_agent(model)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().role, "model_code");
    // Attempts 0, 1, 2, 3 and 7 were checked; the unchanged attempt 8 was not.
    EXPECT_EQ(draft_requests(world), 5u);
}

// ---- The loop's rules alone ----------------------------------------------------------------

ai::SceneRepairState state_at(uint64_t attempt, uint64_t counter, bool unchanged, bool applied_patch)
{
    // Puts the loop at the point just after "attempt" without running a model. starting_with sets
    // the source with its digest and line count, and the fields below describe how the last repair
    // went.
    auto state = ai::SceneRepairState::starting_with("const step = 0;\n");
    state.attempt = attempt;
    state.consecutive_ineffective_patch_attempts = counter;
    state.last_repair_unchanged = unchanged;
    state.last_repair_applied_patch = applied_patch;
    return state;
}

TEST(SceneRepairDecision, CountsIneffectivePatchesAndJumpsToTheFirstRewrite)
{
    const auto runtime = finding("error", "Check: value out of range");
    const auto compile = finding("error", "SyntaxError: Unexpected token", "compilation");
    // A row gives the state after "attempt", where 0 is the writer's draft, and the counter before
    // the decision. The counter rises when a patch changed nothing, when a compilation error
    // remains, or when an applied patch meets a finding presented earlier; otherwise it returns to
    // 0. From 3 upwards the next attempt is 7: attempt 3 with counter 2 gives 3 and 7, not 4.
    // Attempts 7 and 8 are rewrites and reset it.
    const struct {
        const char* name;
        uint64_t attempt;
        uint64_t counter;
        bool unchanged;
        bool applied_patch;
        bool presented;
        model::SceneDiagnostic primary;
        uint64_t counter_after;
        // Empty when no attempt is left, as after attempt 8.
        std::optional<uint64_t> next;
    } cases[] = {
        {"the writer's own draft", 0, 0, false, false, false, compile, 0, 1},
        {"an effective patch resets", 3, 2, false, true, false, runtime, 0, 4},
        {"a compilation error counts", 2, 1, false, true, false, compile, 2, 3},
        {"an unchanged repair counts", 4, 0, true, false, false, runtime, 1, 5},
        {"a presented finding after an applied patch counts", 2, 0, false, true, true, runtime, 1, 3},
        {"a presented finding without an applied patch does not", 2, 1, false, false, true, runtime, 0, 3},
        {"the third ineffective patch jumps", 3, 2, true, false, false, runtime, 3, 7},
        {"a jump from attempt 5", 5, 2, true, false, false, runtime, 3, 7},
        {"attempt 6 goes to 7 whatever the counter", 6, 5, true, false, false, runtime, 6, 7},
        {"attempt 7 resets", 7, 3, true, false, false, compile, 0, 8},
        {"attempt 8 resets and ends", 8, 3, true, false, false, compile, 0, std::nullopt},
        {"the counter saturates", 2, std::numeric_limits<uint64_t>::max(), true, false, false, runtime,
            std::numeric_limits<uint64_t>::max(), 7},
    };
    // The last row of the table starts with the counter at its maximum. If it wrapped to 0 it
    // would fall below the limit of three, and the next attempt would be 3 in place of 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = state_at(c.attempt, c.counter, c.unchanged, c.applied_patch);
        // Enters the finding as if an earlier step had shown it to the model. This has to happen
        // before the decision, which reads the set and then adds to it.
        if (c.presented) state.presented_fingerprints.insert(ai::scene_diagnostic_fingerprint(c.primary));
        const auto decision = ai::decide_scene_repair(state, {c.primary, runtime});
        EXPECT_EQ(decision.consecutive_ineffective_patch_attempts, c.counter_after);
        // The counter is returned and also written back to the state, where the next decision
        // picks it up.
        EXPECT_EQ(state.consecutive_ineffective_patch_attempts, c.counter_after);
        EXPECT_EQ(decision.presented_repeated, c.presented);
        // A remaining compilation error raises the counter but does not by itself set fix_failed:
        // in the third row the counter goes from 1 to 2 while fix_failed stays false.
        EXPECT_EQ(decision.fix_failed, c.unchanged || c.presented);
        EXPECT_EQ(decision.next ? std::optional(decision.next->attempt) : std::nullopt, c.next);
        // The step is remembered: its findings and fingerprints replace the earlier ones.
        EXPECT_EQ(state.retained_related.size(), 2u);
        EXPECT_EQ(state.previous_fingerprint, ai::scene_diagnostic_fingerprint(c.primary));
        // The fingerprints form a set. When the primary is the runtime finding, the two list
        // entries are the same and leave one fingerprint; a compilation primary leaves two.
        EXPECT_EQ(state.presented_fingerprints.size(), c.primary == runtime ? 1u : 2u);
    }
}

TEST(SceneRepairDecision, RepeatFlagsCompareWithThePreviousStep)
{
    auto state = ai::SceneRepairState::starting_with("x");
    // The two findings share code and phase but name different nodes, which makes them one family
    // with two fingerprints.
    const auto first = finding("error", "Text scene_root/A/Text[0] overlaps", "layout", "pixi_text_overlap");
    const auto sibling
        = finding("error", "Text scene_root/B/Text[0] overlaps", "layout", "pixi_text_overlap");
    auto decision = ai::decide_scene_repair(state, {first, sibling});
    EXPECT_FALSE(decision.diagnostic_repeated || decision.family_repeated || decision.presented_repeated);
    state.attempt = 1;
    decision = ai::decide_scene_repair(state, {sibling});
    // The sibling was not the primary of the first step, so it is no exact repeat. It was in that
    // step's list, though, and belongs to the same family, so the other two flags are set.
    EXPECT_FALSE(decision.diagnostic_repeated);
    EXPECT_TRUE(decision.family_repeated);
    EXPECT_TRUE(decision.presented_repeated);
    state.attempt = 2;
    decision = ai::decide_scene_repair(state, {sibling});
    // Now the primary of the step before is the same finding, which is what this flag compares
    // with.
    EXPECT_TRUE(decision.diagnostic_repeated);
}

TEST(SceneRepairOutcome, ARejectionAnnotatesThePrimaryAndAnAcceptanceComparesDigests)
{
    auto state = ai::SceneRepairState::starting_with("const step = 0;\n");
    const auto primary = finding("error", "Check: value out of range");
    (void)ai::decide_scene_repair(state, {primary, finding("error", "Other: thing")});
    // Relies on the decision above, which filled retained_related. The rejection rewrites the
    // first entry, the primary, and leaves the other finding and the draft as they were.
    ai::reject_scene_repair(state, primary, "repair_patch_invalid: nope");
    EXPECT_TRUE(state.last_repair_unchanged);
    EXPECT_FALSE(state.last_repair_applied_patch);
    EXPECT_EQ(state.previous_patch_rejection, "repair_patch_invalid: nope");
    ASSERT_EQ(state.retained_related.size(), 2u);
    EXPECT_EQ(state.retained_related[0].message,
        "Check: value out of range Repair response rejected: repair_patch_invalid: nope");
    EXPECT_EQ(state.retained_related[1].message, "Other: thing");
    EXPECT_EQ(state.candidate_source, "const step = 0;\n");
    // The annotation never changes the finding's identity.
    EXPECT_EQ(ai::scene_diagnostic_fingerprint(state.retained_related[0]),
        ai::scene_diagnostic_fingerprint(primary));

    // Accepting text equal to the draft clears the rejection but still counts as unchanged. Patch
    // mode alone does not set last_repair_applied_patch; the digest has to change as well.
    ai::accept_scene_repair(state, ai::SceneRepairMode::Patch, "const step = 0;\n");
    EXPECT_TRUE(state.last_repair_unchanged);
    EXPECT_FALSE(state.last_repair_applied_patch);
    EXPECT_FALSE(state.previous_patch_rejection);
    ai::accept_scene_repair(state, ai::SceneRepairMode::Patch, "const step = 1;\n");
    EXPECT_FALSE(state.last_repair_unchanged);
    EXPECT_TRUE(state.last_repair_applied_patch);
    EXPECT_EQ(state.candidate_digest, crypto::sha256_hex("const step = 1;\n"));
    // A rewrite that changes the draft is not an applied patch, so a finding presented earlier
    // does not raise the patch counter after it.
    ai::accept_scene_repair(state, ai::SceneRepairMode::FullSource, "const step = 2;\n");
    EXPECT_FALSE(state.last_repair_unchanged);
    EXPECT_FALSE(state.last_repair_applied_patch);
}

// The state keeps the digest and the line count beside the source, so a step that replaces the
// source has to renew both. The test computes them afresh after the start, after each acceptance
// and after each rejection.
TEST(SceneRepairOutcome, TheKeptDigestAndLineCountAreThoseOfTheCandidateAfterEveryStep)
{
    // Covers empty text, CRLF, a missing final line feed, long texts and a zero byte, where the
    // explicit length keeps the text from ending at that byte. Equal neighbours give unchanged
    // repairs, and the last two texts differ although they have the same length.
    const std::vector<std::string> sources {"", "\n", "a", "a\n", "a\r\nb", "a\r\nb\r\n", "\n\n\n", "a\nb\nc",
        "const step = 0;\n", "const step = 0;\n", "no final line feed\nhere", std::string(70'000, 'x') + "\n",
        std::string(70'000, '\n'), std::string("nul\0inside\n", 12), std::string(40'000, 'y'),
        std::string(40'000, 'y'), std::string(40'000, 'z')};
    const auto primary = finding("error", "Check: value out of range");
    const auto expect_current = [](const ai::SceneRepairState& state) {
        EXPECT_EQ(state.candidate_digest, crypto::sha256_hex(state.candidate_source));
        EXPECT_EQ(state.candidate_line_count, ai::scene_source_line_count(state.candidate_source));
    };
    for (const std::string& first : sources) {
        // Cut to 40 characters because some of the sources are 70,000 long.
        SCOPED_TRACE(first.substr(0, 40));
        auto state = ai::SceneRepairState::starting_with(first);
        expect_current(state);
        for (size_t i = 0; i < sources.size(); ++i) {
            (void)ai::decide_scene_repair(state, {primary});
            // Has to be worked out before the acceptance, which overwrites candidate_source.
            const bool same = sources[i] == state.candidate_source;
            ai::accept_scene_repair(
                state, i % 2 == 0 ? ai::SceneRepairMode::Patch : ai::SceneRepairMode::FullSource, sources[i]);
            expect_current(state);
            EXPECT_EQ(state.last_repair_unchanged, same) << i;
            // A rejection right after an acceptance must keep the digest and line count of the
            // source just accepted.
            ai::reject_scene_repair(state, primary, "repair_patch_invalid: nope");
            expect_current(state);
        }
    }
}

TEST(WriterRepairInstruction, TakesTheFirstRowThatApplies)
{
    const auto primary = finding("error", "Check: value out of range");
    // diagnostic_index tells which finding a target belongs to, with 0 for the primary.
    const auto target = [](std::string id, uint64_t diagnostic_index) {
        ai::SceneRepairResolvedTarget out;
        out.target_id = std::move(id);
        out.diagnostic_index = diagnostic_index;
        return out;
    };
    const auto t1 = target("T1", 0);
    const auto t2 = target("T2", 1);
    // Belongs to the second finding alone. A target is present, but the primary has none, so the
    // target instructions do not apply.
    const auto other = target("T1", 1);
    // The upper rows also set the flags of the rules below them, so they pass only if their own
    // rule is tried first: "one target" has all four flags on and still asks for replace_target.
    // The rows go down in order of priority, each with fewer conditions set.
    const struct {
        const char* name;
        std::vector<ai::SceneRepairResolvedTarget> targets;
        bool unchanged;
        bool repeated;
        bool presented;
        bool family;
        size_t related;
        std::string_view starts;
    } cases[] = {
        {"several targets", {t1, t2}, true, true, true, true, 2, "Return one replace_targets JSON patch"},
        {"one target", {t1}, true, true, true, true, 1, "Return one replace_target JSON patch"},
        {"targets not of the primary", {other}, true, true, true, true, 2,
            "The previous response did not produce"},
        {"unchanged", {}, true, true, true, true, 2, "The previous response did not produce"},
        {"same finding", {}, false, true, true, true, 2, "The same exact finding remains"},
        {"presented before", {}, false, false, true, true, 2, "This finding was already supplied"},
        {"same family", {}, false, false, false, true, 2, "The previous finding was repaired"},
        {"several related", {}, false, false, false, false, 2,
            "Return one replace_spans JSON patch containing"},
        {"otherwise", {}, false, false, false, false, 1,
            "Return one exact replace_span JSON patch for this diagnostic."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = ai::SceneRepairState::starting_with("x");
        state.last_repair_unchanged = c.unchanged;
        ai::SceneRepairDecision decision;
        decision.diagnostic_repeated = c.repeated;
        decision.presented_repeated = c.presented;
        decision.family_repeated = c.family;
        // The count includes the primary: two entries ask for replace_spans, a single one for one
        // replace_span.
        decision.related.assign(c.related, primary);
        EXPECT_TRUE(ai::writer_patch_repair_instruction(state, decision, c.targets).starts_with(c.starts))
            << ai::writer_patch_repair_instruction(state, decision, c.targets);
    }
}

} // namespace
