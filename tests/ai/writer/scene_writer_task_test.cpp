// The scene writer task against the scripted model and a fake front end on the real dispatcher:
// the event sequences of its ends, draft ids and labels, token usage, line counts, and how a cancel
// or a stop of the run ends it.

#include "ai/scene_source/scene_source.h"
#include "ai/writer/scene_repair_loop.h"
#include "platform/crypto.h"
#include "writer_task_world.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <stop_token>

namespace {

using namespace writer_test;

// The reply declares 12 frames while the tests expect 90 in the outcome and in the draft request,
// so a length taken from the model's own constant would show up as a failure.
const std::string task_writer_reply
    = "```js\nconst sceneDurationFrames = 12;\nfunction drawPixiFrame(app, frame) {\n"
      "  const glow = 0.4;\n}\n```";

// Rebuilds the expected id from the slot, the attempt and the first 12 hex digits of the source's
// SHA-256. The id depends on the text, so two different sources in the same attempt get different
// ids.
std::string draft_id(size_t attempt, const std::string& source)
{
    return fmt::format(
        "draft-{}-{}-{}", WriterWorld::slot, attempt, crypto::sha256_hex(source).substr(0, 12));
}

// Uses the same extraction function as the code under test, so the expectations follow any change
// to it. The 90 has to match the scene's duration, which the first test checks in the outcome.
const std::string written_source()
{
    return ai::source_from_model_output(task_writer_reply, 90);
}

// The writer's answer and the first validation pass, up to its end.
std::vector<std::string> first_pass()
{
    // The order matters: the writer call is closed before validation opens, and the validating
    // progress comes before the draft it concerns. There is no toolStarted line for the writer, as
    // the trace begins with the end of its call.
    return {
        "toolFinished main-writer-2 scene_writer",
        "toolStarted scene-validation-2-0 scene_validator Validating scene \u00b7 Orbit Title",
        "sceneProgress validating 0 true",
        "draft " + draft_id(0, written_source()),
        "toolFinished scene-validation-2-0 scene_validator",
    };
}

// Takes lines by value, so the additions go to a copy and the caller's expectation can be used
// again.
std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

TEST(SceneWriterTask, ACleanDraftIsReadyAfterOneValidationPass)
{
    WriterWorld world;
    auto model = std::make_shared<llm::ScriptedModel>(
        std::vector {llm::ScriptedTurn::reply(task_writer_reply, llm::Usage {100, 40, 150})});
    // Keeps the draft request for the checks after the run. The handler writes through a
    // reference, so this has to be declared outside it.
    std::optional<AgentStreamEvent::DraftDiagnosticsRequested> asked;
    world.front_end([&](const auto& request) {
        asked = request;
        return Findings {};
    });

    const auto outcome = world.run(world.input(writer_agent(model)));

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->title, "Orbit Title");
    EXPECT_EQ(outcome->source, written_source());
    EXPECT_EQ(outcome->duration_frames, 90u);
    EXPECT_EQ(outcome->clip.clip_id, "clip-1");
    EXPECT_EQ(world.trace(), with(first_pass(), {"sceneProgress ready 0 false"}));
    // Empty if the front end was never asked. The fatal check keeps the lines below from reading
    // an empty optional.
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->code, written_source());
    EXPECT_EQ(asked->scene_name, "Orbit Title");
    EXPECT_EQ(asked->layer, "scene");
    EXPECT_EQ(asked->engine, "pixi");
    EXPECT_EQ(asked->duration_frames, 90u);
    EXPECT_EQ(asked->width, 1920u);
    EXPECT_EQ(asked->fps, 30u);
    EXPECT_EQ(asked->asset_paths, std::vector<std::string> {"assets/logo.png"});

    // The progress carries the draft's line count; the status cell ends "ready".
    const auto events = world.events();
    const auto& ready = std::get<AgentStreamEvent::SceneProgress>(events.back().data);
    // The reply's body has four lines: the constant, the function head, the glow line and the
    // closing brace. The two fence lines do not count.
    EXPECT_EQ(ready.generated_line_count, 4u);
    EXPECT_FALSE(ready.failure_kind);
    EXPECT_FALSE(ready.diagnostic);

    // One request: the writer message whole, with the writer's own preamble and limit.
    const auto requests = model->requests();
    // A second request would mean that a repair was started for a clean draft. The check is fatal
    // because the next lines index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].messages.back().text, R"({"scene":{"title":"Orbit Title"}})");
    EXPECT_EQ(requests[0].preamble, ai::SCENE_WRITER_SYSTEM_PROMPT);
    EXPECT_EQ(requests[0].max_tokens, 24000u);
    EXPECT_EQ(world.usage, (llm::Usage {100, 40, 150}));
}

TEST(SceneWriterTask, WarningsAloneLeaveTheDraftReady)
{
    WriterWorld world;
    auto model
        = std::make_shared<llm::ScriptedModel>(std::vector {llm::ScriptedTurn::reply(task_writer_reply)});
    // The severity is matched by exact case: "Error" is not "error", so neither finding here
    // blocks the draft.
    world.front_end([](const auto&) {
        return Findings {
            finding("warning", "Text is close to the edge"), finding("Error", "not quite an error")};
    });
    const auto outcome = world.run(world.input(writer_agent(model)));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(world.trace().back(), "sceneProgress ready 0 false");
    // One request means the findings did not lead to a repair call.
    EXPECT_EQ(model->requests().size(), 1u);
}

TEST(SceneWriterTask, AFailedWriterCallSendsNothingAndEndsAsASystemFailure)
{
    // No front-end handler is set, since the failure comes before there is a draft to check.
    WriterWorld world;
    auto model = std::make_shared<llm::ScriptedModel>(std::vector {llm::ScriptedTurn::failure("HTTP 502")});
    const auto outcome = world.run(world.input(writer_agent(model)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().role, "system");
    // Just the prefix is fixed here. What follows the colon comes from the failed call.
    EXPECT_TRUE(outcome.error().message.starts_with("Scene writer for Orbit Title stream failed: "))
        << outcome.error().message;
    ASSERT_TRUE(outcome.error().diagnostic);
    EXPECT_EQ(outcome.error().diagnostic->code, "desktop_scene_system_error");
    EXPECT_EQ(outcome.error().diagnostic->message, outcome.error().message);
    // Not even the writer's toolFinished line is sent, in contrast to a call that returns a reply.
    EXPECT_TRUE(world.trace().empty());
    EXPECT_EQ(world.usage, llm::Usage {});
}

TEST(SceneWriterTask, ASilentFrontEndEndsTheTaskWithTheTimeOutTextAfterClosingTheValidation)
{
    // With no handler set, nobody answers the draft request, and the wait can end only through its
    // time limit. The clock is passed into the run so that the limit is judged by it.
    WriterWorld world;
    JumpingClock clock;
    auto model
        = std::make_shared<llm::ScriptedModel>(std::vector {llm::ScriptedTurn::reply(task_writer_reply)});
    const auto outcome = world.run(world.input(writer_agent(model)), clock);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().role, "system");
    EXPECT_EQ(outcome.error().message,
        "The local renderer did not return scene-draft diagnostics within 15 seconds.");
    // The trace stops at the validation's toolFinished line. The failure travels in the outcome,
    // and no further sceneProgress follows.
    EXPECT_EQ(world.trace(), first_pass());
}

TEST(SceneWriterTask, ADraftPastTheSceneByteLimitIsRefusedWithoutBeingSentToTheFrontEnd)
{
    // The limit follows what the text holds: 128,000 bytes with the pixi entry, 32,000 without
    // either 2D entry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"```js\nfunction drawPixiFrame(app, frame) {\n" + std::string(130 * 1000, ' ') + "}\n```", "128000"},
        {"```js\n// " + std::string(40 * 1000, 'x') + "\nconst solve = () => 1;\n```", "32000"},
    };
    for (const auto& [reply, limit] : cases) {
        SCOPED_TRACE(limit);
        WriterWorld world;
        auto model = std::make_shared<llm::ScriptedModel>(std::vector {llm::ScriptedTurn::reply(reply)});
        // Counts the draft requests that reach the front end. It has to stay at zero, because the
        // size check comes before the draft is sent.
        size_t asked = 0;
        world.front_end([&](const auto&) {
            ++asked;
            return Findings {};
        });
        const auto outcome = world.run(world.input(writer_agent(model)));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().role, "system");
        EXPECT_EQ(
            outcome.error().message, "Scene source exceeds the " + limit + "-byte limit for its engine.");
        EXPECT_EQ(asked, 0u);
        // Same as the first pass but without its draft line: validation is still opened and closed
        // around the refusal, so no tool call is left hanging.
        EXPECT_EQ(world.trace(),
            (std::vector<std::string> {
                "toolFinished main-writer-2 scene_writer",
                "toolStarted scene-validation-2-0 scene_validator Validating scene \u00b7 Orbit Title",
                "sceneProgress validating 0 true",
                "toolFinished scene-validation-2-0 scene_validator",
            }));
    }
}

TEST(SceneWriterTask, ACancelDuringTheWriterCallEndsAtTheFirstPassWithoutAskingTheFrontEnd)
{
    WriterWorld world;
    auto model = std::make_shared<GatedModel>(std::vector {llm::ScriptedTurn::reply(task_writer_reply)});
    // The last argument is the number of the model call during which the cancel lands, here the
    // first.
    const auto outcome = world.run_canceled_during(*model, world.input(writer_agent(model)), 1);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ai::canceled_scene_failure("Orbit Title"));
    EXPECT_EQ(outcome.error().message, "Orbit Title was canceled.");
    // The reply still arrives, so the writer call is closed as usual. The cancel is then noticed
    // before validation opens, so neither a toolStarted nor a draft line appears.
    EXPECT_EQ(world.trace(),
        (std::vector<std::string> {
            "toolFinished main-writer-2 scene_writer", "sceneProgress canceled 0 false"}));
}

TEST(SceneWriterTask, UsageCountsSaturateInsteadOfWrapping)
{
    WriterWorld world;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Adding 10 and 20 to these totals would wrap to 4 and 18. Both must stop at the maximum
    // instead, while the middle count adds up normally, 7 + 3 = 10, so one full counter does not
    // affect another.
    world.usage = {max - 5, 7, max - 1};
    auto model = std::make_shared<llm::ScriptedModel>(
        std::vector {llm::ScriptedTurn::reply(task_writer_reply, llm::Usage {10, 3, 20})});
    world.front_end([](const auto&) { return Findings {}; });
    ASSERT_TRUE(world.run(world.input(writer_agent(model))));
    EXPECT_EQ(world.usage, (llm::Usage {max, 10, max}));
}

TEST(SceneSourceLineCount, CountsLinesWithCarriageReturnLineFeedsOnceAndNoLineAfterTheLastEnding)
{
    // The count is the number of line feeds, plus one if text follows the last of them. "a\n\nb"
    // has two feeds and a tail, so 3, while "\n" has one feed and no tail, so 1.
    const std::vector<std::pair<std::string_view, uint64_t>> cases {
        {"", 0},
        {"a", 1},
        {"a\nb\n", 2},
        {"a\r\nb\r\n", 2},
        {"a\r\nb", 2},
        {"\n", 1},
        {"a\n\nb", 3},
    };
    for (const auto& [source, lines] : cases)
        EXPECT_EQ(ai::scene_source_line_count(source), lines) << testing::PrintToString(std::string(source));
}

TEST(SceneSourceLineCount, LongSourcesCountEveryLineFeedWhereverItFalls)
{
    // Line feeds at every offset of the sixteen-byte blocks, in runs, and as the last byte or not.
    std::string source;
    // Forty lines of length 0 to 39. Every third is made of carriage returns, which must not be
    // counted, and every fifth ends in two feeds, which gives 48 feeds in all.
    for (size_t length = 0; length < 40; ++length)
        source += std::string(length, length % 3 == 0 ? '\r' : 'x') + (length % 5 == 0 ? "\n\n" : "\n");
    for (size_t cut = 0; cut < 34; ++cut) {
        // Drops cut bytes from both ends, so the start shifts against the blocks while the end
        // moves too. Uncut, the text ends in a feed and counts 48. With cut 1 it loses the first
        // and last feeds and ends in a carriage return, so 46 + 1 = 47.
        const std::string_view piece = std::string_view(source).substr(cut, source.size() - 2 * cut);
        const auto feeds = static_cast<uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
        EXPECT_EQ(ai::scene_source_line_count(piece), piece.back() == '\n' ? feeds : feeds + 1)
            << "cut " << cut;
    }
}

// A cancel lands while the front end is still checking the draft: the validation wait gives up
// with its own text, yet the scene is reported as canceled, not as a retryable system error.
TEST(SceneWriterTask, ACancelSeenByTheDraftWaitEndsTheTaskAsCanceled)
{
    WriterWorld world;
    auto model
        = std::make_shared<llm::ScriptedModel>(std::vector {llm::ScriptedTurn::reply(task_writer_reply)});
    world.front_end([&](const auto&) {
        // The flag is set from inside the handler, so the draft has certainly been sent. Returning
        // nullopt instead of findings leaves the wait without an answer to finish on.
        world.cancel_flag().store(true);
        return std::nullopt;
    });
    const auto outcome = world.run(world.input(writer_agent(model)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ai::canceled_scene_failure("Orbit Title"));
    const auto trace = world.trace();
    ASSERT_GE(trace.size(), 2u);
    // The validation is closed before the cancel is reported, so the canceled progress is the last
    // thing sent.
    EXPECT_EQ(trace[trace.size() - 2], "toolFinished scene-validation-2-0 scene_validator");
    EXPECT_EQ(trace.back(), "sceneProgress canceled 0 false");
}

// A model call that fails because the run was canceled (the stream closed under it) is no system
// error either, for the writer call and for a repair call alike.
TEST(SceneWriterTask, AModelCallThatFailsAfterACancelEndsTheTaskAsCanceled)
{
    for (const bool during_repair : {false, true}) {
        SCOPED_TRACE(during_repair ? "repair call" : "writer call");
        WriterWorld world;
        std::vector<llm::ScriptedTurn> turns;
        // Turns are used in call order. The repair case needs a good writer reply first, so that
        // the failure falls on the second call.
        if (during_repair) turns.push_back(llm::ScriptedTurn::reply(task_writer_reply));
        turns.push_back(llm::ScriptedTurn::failure("connection reset"));
        auto model = std::make_shared<GatedModel>(std::move(turns));
        // The error finding is what makes the task ask for a repair. In the writer case no draft
        // exists and this handler is not reached.
        world.front_end([](const auto&) { return Findings {finding("error", "glow is not defined")}; });
        const auto outcome
            = world.run_canceled_during(*model, world.input(writer_agent(model)), during_repair ? 2 : 1);

        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), ai::canceled_scene_failure("Orbit Title"));
        const auto trace = world.trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), "sceneProgress canceled 0 false");
        // The failed call is never closed.
        for (const auto& line : trace)
            EXPECT_FALSE(line.starts_with("toolFinished scene-repair")) << line;
        // When the writer call itself fails, nothing comes before the canceled progress, and with
        // no draft its line count is zero.
        if (!during_repair) {
            EXPECT_EQ(trace, std::vector<std::string> {"sceneProgress canceled 0 false"});
            EXPECT_EQ(
                std::get<AgentStreamEvent::SceneProgress>(world.events().back().data).generated_line_count,
                0u);
        }
    }
}

// Once the run's stop token fires, the task stores no phase, sends nothing more and ends.
TEST(SceneWriterTask, AStopDuringTheDraftWaitEndsTheTaskSilently)
{
    WriterWorld world;
    std::stop_source stop;
    auto model
        = std::make_shared<llm::ScriptedModel>(std::vector {llm::ScriptedTurn::reply(task_writer_reply)});
    world.front_end([&](const auto&) {
        stop.request_stop();
        return std::nullopt;
    });
    ai::SceneWriterTaskInput in = world.input(writer_agent(model));
    // Copied before in is moved into the run, because the stored phase is looked up by this
    // identity at the end.
    const ai::SceneProgressIdentity progress = in.progress;
    // On a clock that never moves only the stop can end the draft wait.
    FrozenClock clock;
    const auto outcome = world.run(std::move(in), clock, stop.get_token());
    ASSERT_FALSE(outcome);
    // The role is "canceled" and not "system", although no canceled progress is sent for a stop.
    EXPECT_EQ(outcome.error().role, "canceled");
    // Has to come before the trace is read, as it produces the final "usage" line expected below.
    world.stop_front_end();
    const auto trace = world.trace();
    ASSERT_GE(trace.size(), 2u);
    // Everything up to the draft request, then only the test's own wake-up of its front end.
    EXPECT_EQ(trace[trace.size() - 2], "draft " + draft_id(0, written_source()));
    EXPECT_EQ(trace.back(), "usage");
    // "validating" was stored before the stop. Finding it unchanged shows that the task wrote no
    // later phase.
    EXPECT_EQ(ai::scene_progress_phase(progress), "validating");
}

} // namespace
