// The building rules of the agent's progress events. (These live beside the app tests because the
// app binary is the one that links the agent library today.)

#include "ai/records/agent_progress.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using model::AgentStreamEvent;

// Counts UTF-8 characters rather than bytes by skipping continuation bytes, those of the form
// 10xxxxxx. The ellipsis takes three bytes but counts as one, which is what the limits below are
// measured in.
size_t scalars(const std::string& text)
{
    size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

TEST(BoundedProgressText, CollapsesWhiteSpaceAndCutsToExactlyTheLimitWithAnEllipsis)
{
    // Forty rounds of ten characters give 400, or 399 once the last space is trimmed, which is
    // still over the limit of 360.
    std::string long_message;
    for (int i = 0; i < 40; ++i)
        long_message += "word\nnine ";
    const std::string bounded = ai::bounded_progress_text(long_message, 360);
    // The ellipsis counts towards the limit, so 359 characters of the text are left in front of
    // it.
    EXPECT_EQ(scalars(bounded), 360u);
    EXPECT_EQ(bounded.find('\n'), std::string::npos);
    EXPECT_TRUE(bounded.ends_with("…"));

    // A text of exactly 360 characters gets no ellipsis. The white space around it is dropped
    // before the length is judged, or this one would be cut.
    const std::string exact(360, 'x');
    EXPECT_EQ(ai::bounded_progress_text("  " + exact + " \n", 360), exact);
    EXPECT_EQ(ai::bounded_progress_text(" a \t b  ", 360), "a b");
}

TEST(DirectorProgressEvent, TheFirstEventOfARunEndsInOneAndTheCounterSaturates)
{
    // The counter is advanced by the call itself, and the event id carries the value after the
    // step: 0 becomes 1 and the id ends in 1.
    uint32_t counter = 0;
    const auto first = ai::director_progress_event(
        "run-1", counter, "creative_director_plan", "start", "Planning the sequence", 1000, 0, std::nullopt);
    const auto& director = std::get<AgentStreamEvent::DirectorProgress>(first.data);
    EXPECT_EQ(director.event_id, "run-1:creative_director_plan:start:1");
    EXPECT_EQ(director.duration_ms, 0u);
    // Without a usage the token counts are zero rather than absent.
    EXPECT_EQ(director.input_tokens + director.output_tokens + director.total_tokens, 0u);
    EXPECT_EQ(counter, 1u);

    // One below the maximum, the next number is the maximum itself. The event after that gets the
    // same number again instead of wrapping to 0, so ids are no longer distinct once the counter
    // is full.
    counter = std::numeric_limits<uint32_t>::max() - 1;
    EXPECT_EQ(ai::next_director_event_number(counter), 4294967295u);
    const auto last = ai::director_progress_event("r", counter, "s", "e", "m", 0, 0, std::nullopt);
    EXPECT_EQ(std::get<AgentStreamEvent::DirectorProgress>(last.data).event_id, "r:s:e:4294967295");
    EXPECT_EQ(counter, 4294967295u);
}

TEST(DirectorProgressEvent, TheTotalIsAtLeastInputPlusOutputAndSaturates)
{
    struct Row {
        ai::AgentTokenUsage usage;
        uint64_t total;
    };
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // A reported total of 12 is below 10 + 5 and is raised to 15, while 20 is larger than the sum
    // and is kept. In the last row max + 1 would wrap to 0, and the total stays at max.
    const Row rows[] = {
        {{10, 5, 12}, 15},
        {{10, 5, 20}, 20},
        {{max, 1, 0}, max},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ai::director_token_totals(row.usage).total_tokens, row.total);
    uint32_t counter = 0;
    // The message has 400 + 1 + 10 = 411 characters and comes out at 360, so the event bounds its
    // own text and callers need not do it first.
    const auto event = ai::director_progress_event("r", counter, "creative_director_plan", "complete",
        std::string(400, 'a') + "\n" + std::string(10, 'b'), 5, 7, ai::AgentTokenUsage {10, 5, 12});
    const auto& director = std::get<AgentStreamEvent::DirectorProgress>(event.data);
    EXPECT_EQ(director.total_tokens, 15u);
    EXPECT_EQ(scalars(director.message), 360u);
}

TEST(SceneBuildSummary, TheLineAndCountsFollowTheOutcome)
{
    struct Row {
        uint64_t total, saved, skipped, errors;
        bool canceled;
        const char* message;
        // Expected sum of the skipped and error counts, as the summary reports them in one number.
        uint64_t failed;
    };
    // One scene takes the singular noun and five the plural. In the second row 1 skipped and 1
    // error make 2 failed, which also turns the line from "Done" to "finished with issues". A
    // canceled run has its own line.
    const Row rows[] = {
        {1, 1, 0, 0, false, "Done. Scene generation saved 1/1 validated scene to the timeline in order.", 0},
        {3, 1, 1, 1, false,
            "Scene generation finished with issues. Saved 1/3; skipped validation/input 1; system errors 1.",
            2},
        {2, 0, 0, 0, true, "Generation stopped. Saved 0/2 scenes; skipped 0; system errors 0.", 0},
        {5, 5, 0, 0, false, "Done. Scene generation saved 5/5 validated scenes to the timeline in order.", 0},
    };
    for (const Row& row : rows) {
        const auto event
            = ai::scene_build_summary_event(row.total, row.saved, row.skipped, row.errors, row.canceled);
        const auto& summary = std::get<AgentStreamEvent::SceneBuildSummary>(event.data);
        EXPECT_EQ(summary.message, row.message);
        EXPECT_EQ(summary.failed_count, row.failed);
        EXPECT_EQ(summary.canceled, row.canceled);
    }
    // Adding the one error to a skipped count already at the maximum must not wrap, or the summary
    // would report 0 failed scenes.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const auto saturated = ai::scene_build_summary_event(1, 0, max, 1, false);
    EXPECT_EQ(std::get<AgentStreamEvent::SceneBuildSummary>(saturated.data).failed_count, max);
}

TEST(SceneProgressEvent, CopiesTheIdentityCapsTheLineCountAndStoresThePhase)
{
    // The build key is made of the run, the kind and the index. For the kind "scene" the last
    // argument leaves no trace in the key or the label; for the foreground layer below, "brand"
    // goes into both. The idempotency key is the build key with a version suffix.
    const auto identity = ai::scene_progress_identity("run-1", 2, "Intro", 90, "scene", "ignored");
    EXPECT_EQ(identity.build_key, "desktop:run-1:scene:2");
    EXPECT_EQ(identity.idempotency_key, "desktop:run-1:scene:2:v1");
    EXPECT_EQ(identity.label, "Intro");
    // A new identity already has a phase before an event is made for it.
    EXPECT_EQ(ai::scene_progress_phase(identity), "queued");

    const auto layer = ai::scene_progress_identity("run-1", 3, "Logo", 0, "foreground", "brand");
    EXPECT_EQ(layer.build_key, "desktop:run-1:foreground:brand:3");
    EXPECT_EQ(layer.label, "Logo · brand");

    struct Row {
        uint64_t lines;
        uint64_t written;
    };
    // The line count is capped at 100000: a row of 250000 is written as 100000, and one exactly at
    // the cap passes unchanged.
    for (const Row row : {Row {100000, 100000}, Row {250000, 100000}, Row {7, 7}}) {
        const auto event = ai::scene_progress_event(
            identity, {"validating", row.lines, 1, std::nullopt, std::nullopt, true, std::nullopt});
        const auto& scene = std::get<AgentStreamEvent::SceneProgress>(event.data);
        EXPECT_EQ(scene.generated_line_count, row.written);
        EXPECT_EQ(scene.max_retry_attempts, 8u);
        EXPECT_EQ(scene.build_key, identity.build_key);
        EXPECT_EQ(scene.created_at, identity.created_at);
    }
    // The identity is const, yet its phase has moved on from "queued": each event stores its phase
    // in the status cell that the identity points to.
    EXPECT_EQ(ai::scene_progress_phase(identity), "validating");
}

TEST(SceneProgressEvent, TerminalCountsReadTheLastPhaseOfEachItem)
{
    std::vector<ai::SceneProgressIdentity> items;
    // Two items end as saved, one as skipped and one as system_error. The canceled and writing
    // items are in none of the three counts.
    const char* phases[] = {"saved", "skipped", "system_error", "saved", "canceled", "writing"};
    for (size_t i = 0; i < std::size(phases); ++i) {
        items.push_back(ai::scene_progress_identity("r", i, "S", 0, "scene", ""));
        // The returned event is dropped; the call is made for the phase it leaves in the item,
        // which the count reads afterwards.
        ai::scene_progress_event(
            items.back(), {phases[i], 0, 0, std::nullopt, std::nullopt, false, std::nullopt});
    }
    EXPECT_EQ(ai::terminal_scene_progress_counts(items), (ai::TerminalSceneProgressCounts {2, 1, 1}));
}

TEST(SceneProgressEvent, APoisonedStatusCellStillGivesTheEvent)
{
    const auto identity = ai::scene_progress_identity("r", 0, "S", 0, "scene", "");
    try {
        // The guard is destroyed while the exception unwinds the stack, and that marks the cell as
        // poisoned. It has to live inside the try block for this to happen.
        auto held = identity.status->lock();
        throw std::runtime_error("unwinding while holding the cell poisons it");
    } catch (const std::runtime_error&) {
    }
    // The event takes its phase from the update passed in, so it is still complete when the cell
    // cannot be used. Reading the phase back from the identity gives nothing.
    const auto event = ai::scene_progress_event(
        identity, {"writing", 0, 0, std::nullopt, std::nullopt, true, std::nullopt});
    EXPECT_EQ(std::get<AgentStreamEvent::SceneProgress>(event.data).phase, "writing");
    EXPECT_EQ(ai::scene_progress_phase(identity), std::nullopt);
}

TEST(ProgressDiagnostic, AValidatorFindingGivesItsCodeMessageAndHint)
{
    struct Row {
        const char* name;
        std::optional<std::string> code;
        std::string phase;
        std::optional<std::string> seam;
        std::optional<std::string> clip;
        std::optional<uint32_t> frame;
        const char* expected_code;
        const char* expected_message;
    };
    // Without a code of its own a finding gets "desktop_scene_" and its phase in lower case, with
    // one underscore for each character that is not a plain letter or digit. In "Runtime Error é2"
    // the second space and the two-byte é give one underscore each, hence "error__2". Places are
    // listed as seam, clip, frame, and frame 0 is still a place because only an absent frame is
    // left out.
    const Row rows[] = {
        {"a compile finding without a code", std::nullopt, "compile", std::nullopt, std::nullopt,
            std::nullopt, "desktop_scene_compile", "Boom"},
        {"a phase with capitals, a space and an accent", std::nullopt, "Runtime Error é2", std::nullopt,
            std::nullopt, std::nullopt, "desktop_scene_runtime_error__2", "Boom"},
        {"a finding with its own code", std::string("E_PIXI"), "compile", std::nullopt, std::nullopt,
            std::nullopt, "E_PIXI", "Boom"},
        {"a clip and a frame", std::nullopt, "runtime", std::nullopt, std::string("main-1"), 12u,
            "desktop_scene_runtime", "Boom [clip main-1 · frame 12]"},
        {"all three places", std::nullopt, "runtime", std::string("seam-1"), std::string("main-1"), 0u,
            "desktop_scene_runtime", "Boom [seam seam-1 · clip main-1 · frame 0]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model::SceneDiagnostic finding;
        finding.severity = "error";
        finding.phase = row.phase;
        finding.message = "Boom";
        finding.code = row.code;
        finding.seam_id = row.seam;
        finding.clip_id = row.clip;
        finding.frame = row.frame;
        finding.line = 4;
        // The hint of 300 characters is longer than its limit, so the check below sees the cut to
        // 240.
        const auto diagnostic = ai::progress_diagnostic_from_scene(finding, std::string(300, 'h'));
        EXPECT_EQ(diagnostic.code, row.expected_code);
        EXPECT_EQ(diagnostic.message, row.expected_message);
        EXPECT_EQ(diagnostic.line, 4u);
        ASSERT_TRUE(diagnostic.hint);
        EXPECT_EQ(scalars(*diagnostic.hint), 240u);
        EXPECT_EQ(diagnostic.api_family, "pixi");
    }
}

TEST(ProgressDiagnostic, AHostFailureGivesTheSystemDiagnosticWithoutALine)
{
    const auto diagnostic = ai::progress_system_diagnostic("  endpoint\nrefused ");
    // The whole JSON text is compared, so a line member written as null would fail here as well.
    // The message shows the same white space rule as the progress lines: the newline becomes a
    // space and the ends are trimmed.
    EXPECT_EQ(json::to_compact(diagnostic.to_json()),
        R"({"code":"desktop_scene_system_error","message":"endpoint refused","hint":"Retry when the local model endpoint and editor validator are available.","apiFamily":"pixi"})");
}

} // namespace
