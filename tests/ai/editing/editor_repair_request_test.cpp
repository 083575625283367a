/*
 * Checks the repair message that ai::editor_repair_request writes after a scene fails validation,
 * along with the patch targets it offers. Each test sets only the flags it needs in a RepairSetup;
 * build() turns them into a repair state and decision, asks for the request and parses its message
 * back into JSON, which keys() and at() then read. The attempt number and the findings together
 * decide the expected mode: attempts 7 and 8 ask for the full source, while the earlier ones
 * tested ask for an exact span or, when every finding resolves to a target, for a target patch.
 * Key order and instruction wording are compared exactly, so a change to either must be made here
 * too.
 */
#include "ai/editing/editor_repair_request.h"
#include "ai/repair/repair_guidance.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string card_scene = R"(const sceneDurationFrames = 90;
const card = new PIXI.Container();
card.label = 'Card';
const heading = new PIXI.Text({ text: 'Hello', style: { fontSize: 28, fill: 0xffffff } });
const caption = new PIXI.Text({ text: 'World', style: { fontSize: 14 } });
card.addChild(heading, caption);
)";

// A finding the tests expect to resolve to a target: its message carries the object path and font
// size of a text in card_scene. Only 0 and 1 fit the scene; any other index would still say 14 but
// name a child that does not exist.
model::SceneDiagnostic text_size(int child)
{
    model::SceneDiagnostic out;
    out.severity = "error";
    out.phase = "readability";
    out.code = "pixi_text_physical_size";
    out.message = "Text scene_root/Card/Text[" + std::to_string(child) + "] is 9.1px (TextStyle fontSize "
        + (child == 0 ? "28" : "14") + ") [frame 30]";
    return out;
}

// A finding the tests expect not to resolve: it has a line but no code and no object path. A
// different message gives a second, distinct finding on the same line.
model::SceneDiagnostic runtime_error(std::string message = "caption.missing is not a function")
{
    model::SceneDiagnostic out;
    out.severity = "error";
    out.phase = "runtime";
    out.message = std::move(message);
    out.line = 5;
    return out;
}

// The defaults describe a first attempt with no history, so a test names only what differs. The
// tests use designated initializers, which must follow declaration order, so reordering these
// fields stops them compiling.
struct RepairSetup {
    uint64_t attempt = 1;
    bool last_repair_unchanged = false;
    std::optional<std::string> rejection {};
    uint64_t ineffective = 0;
    bool fix_failed = false;
    bool diagnostic_repeated = false;
    bool presented_repeated = false;
    bool family_repeated = false;
};

struct Built {
    ai::SceneRepairRequest request;
    json::Value message;
};

// The first entry of related becomes the primary and also stays in the related list, so the
// request itself has to leave it out of relatedValidatorDiagnostics. The list must not be empty,
// because front() is called on it.
Built build(const RepairSetup& setup, const std::vector<model::SceneDiagnostic>& related)
{
    ai::SceneRepairState state = ai::SceneRepairState::starting_with(card_scene);
    state.last_repair_unchanged = setup.last_repair_unchanged;
    state.previous_patch_rejection = setup.rejection;
    ai::SceneRepairDecision decision;
    decision.primary = related.front();
    decision.related = related;
    decision.fix_failed = setup.fix_failed;
    decision.diagnostic_repeated = setup.diagnostic_repeated;
    decision.presented_repeated = setup.presented_repeated;
    decision.family_repeated = setup.family_repeated;
    decision.consecutive_ineffective_patch_attempts = setup.ineffective;
    Built out {
        ai::editor_repair_request(state, decision, ai::scene_repair_plan(setup.attempt), "Intro", 90), {}};
    // EXPECT is used because ASSERT cannot return from a function that yields a value. If parsing
    // fails, message stays null and at() gives null for every key.
    auto parsed = json::parse(out.request.message);
    EXPECT_TRUE(parsed) << out.request.message;
    if (parsed) out.message = std::move(*parsed);
    return out;
}

// Returns the keys in the order the object holds them, so comparing the result checks order as
// well as presence.
std::vector<std::string> keys(const json::Value& value)
{
    std::vector<std::string> out;
    for (const auto& member : value.as_object())
        out.push_back(member.key);
    return out;
}

// The member `key` of a message, or null when it is missing.
json::Value at(const json::Value& message, std::string_view key)
{
    // A key holding null and a missing key look the same here; only the keys() comparison tells
    // them apart.
    const json::Value* member = message.is_object() ? message.find(key) : nullptr;
    return member ? *member : json::Value();
}

TEST(EditorRepairRequest, APatchMessageHasEveryKeyInOrderAndIsCompact)
{
    const std::vector related {runtime_error(), runtime_error("second finding")};
    const Built built = build({.attempt = 2, .ineffective = 1}, related);
    EXPECT_EQ(keys(built.message),
        (std::vector<std::string> {"attempt", "maxAttempts", "mode", "previousFixFailed",
            "previousDiagnosticRepeated", "previousPresentedDiagnosticRepeated",
            "previousDiagnosticFamilyRepeated", "consecutiveIneffectivePatchAttempts", "scene",
            "validatorDiagnostic", "relatedValidatorDiagnostics", "targetedFix", "targetingHints",
            "previousPatchRejection", "resolvedTargets", "sourceContext", "instruction"}));
    // Writing the parsed message out compactly must reproduce the text exactly, which rules out
    // stray whitespace.
    EXPECT_EQ(built.request.message, json::to_compact(built.message));
    EXPECT_EQ(at(built.message, "attempt"), json::Value(2));
    EXPECT_EQ(at(built.message, "maxAttempts"), json::Value(8));
    EXPECT_EQ(at(built.message, "mode"), json::Value("exact_span_patch"));
    EXPECT_EQ(at(built.message, "consecutiveIneffectivePatchAttempts"), json::Value(1));
    EXPECT_EQ(json::to_compact(at(built.message, "scene")), R"({"name":"Intro","durationFrames":90})");
    // Of the two findings, the primary stands alone here and only the second goes into the related
    // list.
    EXPECT_EQ(at(built.message, "validatorDiagnostic"), related[0].to_json());
    EXPECT_EQ(
        at(built.message, "relatedValidatorDiagnostics"), json::Value(json::Array {related[1].to_json()}));
    EXPECT_EQ(at(built.message, "targetedFix"), json::Value(ai::targeted_repair_guidance(related[0])));
    // One hint per related diagnostic, the primary's included.
    EXPECT_EQ(at(built.message, "targetingHints").as_array().size(), 2u);
    // The key list above shows that this key is present, so null here means that no patch was
    // rejected, not that the key was dropped.
    EXPECT_TRUE(at(built.message, "previousPatchRejection").is_null());
    // The runtime findings give no targets, so the list is empty and the source context is sent
    // instead.
    EXPECT_EQ(at(built.message, "resolvedTargets"), json::Value(json::Array {}));
    EXPECT_TRUE(at(built.message, "sourceContext").is_object());
    EXPECT_FALSE(built.request.target_mode);
}

TEST(EditorRepairRequest, AFullSourceMessageCarriesTheWholeCandidateAndNoPatchKeys)
{
    const std::vector related {runtime_error()};
    // The last two of the eight attempts. Both have to give the same keys and differ only in their
    // numbers and instruction.
    for (const uint32_t attempt : {7u, 8u}) {
        const Built built = build({.attempt = attempt, .rejection = "repair_patch_invalid: x"}, related);
        EXPECT_EQ(keys(built.message),
            (std::vector<std::string> {"attempt", "maxAttempts", "fullSourceAttempt", "maxFullSourceAttempts",
                "mode", "previousFixFailed", "previousDiagnosticRepeated",
                "previousPresentedDiagnosticRepeated", "scene", "validatorDiagnostic",
                "relatedValidatorDiagnostics", "targetedFix", "targetingHints", "previousPatchRejection",
                "currentUnsavedSource", "instruction"}));
        // Full-source attempts are counted from 1: attempt 7 gives 7 - 6 = 1 and attempt 8 gives
        // 2.
        EXPECT_EQ(at(built.message, "fullSourceAttempt"), json::Value(attempt - 6));
        EXPECT_EQ(at(built.message, "maxFullSourceAttempts"), json::Value(2));
        EXPECT_EQ(at(built.message, "mode"), json::Value("full_source_fallback"));
        EXPECT_EQ(at(built.message, "currentUnsavedSource"), json::Value(card_scene));
        EXPECT_EQ(at(built.message, "previousPatchRejection"), json::Value("repair_patch_invalid: x"));
        // The only finding is the primary, so the list is empty but still present.
        EXPECT_EQ(at(built.message, "relatedValidatorDiagnostics"), json::Value(json::Array {}));
        EXPECT_EQ(at(built.message, "instruction"),
            json::Value(attempt == 7
                    ? "Return complete corrected JavaScript source with no Markdown fences, "
                      "commentary, or JSON wrapper. One later bounded full-source attempt remains "
                      "only if this candidate still fails validation."
                    : "This is the final bounded repair. Return complete corrected JavaScript "
                      "source with no Markdown fences, commentary, or JSON wrapper."));
        EXPECT_TRUE(built.request.offered_targets.empty());
        EXPECT_FALSE(built.request.target_mode);
    }
}

TEST(EditorRepairRequest, ResolvedTargetsAreOfferedOnlyWhenEveryRelatedDiagnosticResolves)
{
    const std::vector both {text_size(0), text_size(1)};
    const Built targets = build(
        {.attempt = 3, .last_repair_unchanged = true, .fix_failed = true, .diagnostic_repeated = true}, both);
    EXPECT_TRUE(targets.request.target_mode);
    // ASSERT stops the test here, since the next lines index both entries.
    ASSERT_EQ(targets.request.offered_targets.size(), 2u);
    // Ids are numbered from T1 in the order of the related findings.
    EXPECT_EQ(targets.request.offered_targets[0].target_id, "T1");
    EXPECT_EQ(targets.request.offered_targets[1].target_id, "T2");
    EXPECT_EQ(at(targets.message, "mode"), json::Value("resolved_target_patch"));
    EXPECT_EQ(at(targets.message, "resolvedTargets").as_array().size(), 2u);
    EXPECT_TRUE(at(targets.message, "sourceContext").is_null());
    // Target mode wins over the unchanged and repeated rows.
    EXPECT_EQ(
        at(targets.message, "instruction").as_string().substr(0, 34), "Return one replace_targets JSON pa");

    // With one target the instruction switches to the singular replace_target form.
    const std::vector one {text_size(1)};
    const Built single = build({.attempt = 1}, one);
    EXPECT_EQ(at(single.message, "instruction"),
        json::Value(
            "Return one replace_target JSON patch for the supplied resolved target. Use only targetId "
            "and newText; do not return or reconstruct oldText. newText replaces exactly currentSource."));

    // One finding that does not resolve drops every target.
    const std::vector mixed {text_size(1), runtime_error()};
    // The primary text finding could resolve by itself, but the runtime error beside it cannot, so
    // the request falls back to an exact span patch with source context.
    const Built dropped = build({.attempt = 1}, mixed);
    EXPECT_FALSE(dropped.request.target_mode);
    EXPECT_TRUE(dropped.request.offered_targets.empty());
    EXPECT_EQ(at(dropped.message, "mode"), json::Value("exact_span_patch"));
    EXPECT_TRUE(at(dropped.message, "sourceContext").is_object());
}

// Rows run from highest priority to lowest, and several set flags that lower rows also match. The
// first sets every repeat flag and has two findings, yet the unchanged text wins; the family row
// also has two findings, yet beats the several-related text. The diagnostic row sets
// presented_repeated without fix_failed, showing that this flag alone does not select the
// presented text. All findings are runtime errors, so target mode never takes over.
TEST(EditorRepairRequest, ThePatchInstructionIsTheFirstRowThatApplies)
{
    const std::vector one {runtime_error()};
    const std::vector two {runtime_error(), runtime_error("second finding")};
    // The related pointers refer to the two vectors above, which must outlive the table.
    const struct {
        const char* name;
        RepairSetup input;
        const std::vector<model::SceneDiagnostic>* related;
        std::string instruction;
    } cases[] = {
        {"unchanged before every repeat flag",
            {.attempt = 2,
                .last_repair_unchanged = true,
                .diagnostic_repeated = true,
                .presented_repeated = true,
                .family_repeated = true},
            &two,
            "The previous response did not produce an applicable change. Return a different exact "
            "replace_span or "
            "replace_spans JSON patch copied from the supplied current source."},
        {"a fix failed by a presented repeat is not the unchanged row",
            {.attempt = 2, .fix_failed = true, .presented_repeated = true}, &one,
            "This finding was already supplied among the previous related diagnostics and remains after an "
            "applied patch. Return one replace_spans patch that repairs every supplied related target "
            "together "
            "instead of fixing them one at a time."},
        {"diagnostic repeated", {.attempt = 2, .diagnostic_repeated = true, .presented_repeated = true}, &one,
            "The same exact finding remains after an applied change. Replace its phase-active constructor, "
            "style, or parent transform in place; do not add a second declaration or repeat the previous "
            "strategy."},
        {"family repeated", {.attempt = 2, .family_repeated = true}, &two,
            "The previous finding was repaired and a different related finding is now primary. Target the "
            "new "
            "path or label and preserve the successful prior change."},
        {"several related", {.attempt = 1}, &two,
            "Return one replace_spans JSON patch containing exact non-overlapping replacements for every "
            "supplied related validator diagnostic; repair the batch together in this attempt."},
        {"otherwise", {.attempt = 1}, &one, "Return one exact replace_span JSON patch for this diagnostic."},
    };
    for (const auto& c : cases) {
        const Built built = build(c.input, *c.related);
        EXPECT_EQ(at(built.message, "instruction"), json::Value(c.instruction)) << c.name;
        // The flags are reported as given, whichever instruction row was chosen.
        EXPECT_EQ(at(built.message, "previousFixFailed"), json::Value(c.input.fix_failed)) << c.name;
        EXPECT_EQ(
            at(built.message, "previousPresentedDiagnosticRepeated"), json::Value(c.input.presented_repeated))
            << c.name;
    }
}

} // namespace
