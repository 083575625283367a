/*
 * Checks the rules that judge a repair patch by its content, apart from applying it. One rule
 * collects the text that a patch adds and refuses an assignment to a text style's font size, but
 * only under one diagnostic code. Another compares the target ids a patch addresses with those
 * offered. Both report a failure as a text and a pass as an empty optional, which the helpers turn
 * into one comparable string. A further function decides from the offered targets alone whether a
 * round needs them.
 */
#include "ai/repair/patch_policy.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ai::SceneRepairPatch;
using ai::SceneRepairResolvedTarget;
using Patch = SceneRepairPatch;

// Compared as a whole, so a change in the wording of the refusal must be repeated here.
constexpr std::string_view refused
    = "repair_patch_text_style_runtime_mutation: edit the exact constructor fontSize "
      "or owning transform; do not assign TextStyle.fontSize after construction or "
      "traverse the display tree";
// Expected for a span or diff patch while targets are on offer.
constexpr std::string_view target_required
    = "repair_patch_target_required: use replace_target or replace_targets "
      "with the supplied targetId; do not send oldText for a host-resolved "
      "runtime path";

// Only the code varies. Severity, phase and message are the same for every row, so a different
// verdict on the same patch can come only from the code.
model::SceneDiagnostic diagnostic(std::optional<std::string> code)
{
    model::SceneDiagnostic out;
    out.severity = "error";
    out.phase = "runtime";
    out.message = "text too small";
    out.code = std::move(code);
    return out;
}

std::string policy(const Patch& patch, std::optional<std::string> code = "pixi_text_physical_size")
{
    const auto failure = ai::scene_repair_patch_policy_failure(patch, diagnostic(std::move(code)));
    return failure ? *failure : "allowed";
}

// White space, Unicode kinds included, is ignored in the search, and so is the letter case of
// fontSize: "label . style\n  .FontSize  = 64" is treated like label.style.fontSize=64. What
// follows the equals sign is not examined, so a == comparison is refused as well. The diagnostic
// code, by contrast, must match in its exact letter case.
TEST(SceneRepairPatchPolicyFailure, RefusesAnAddedTextStyleFontSizeAssignmentOnlyForTheTextSizeCode)
{
    const struct {
        const char* name;
        // Only text that the patch adds counts, so a diff whose removed line holds the assignment
        // is allowed. An added line counts even ahead of the first @@, although applying the diff
        // skips such lines. The new texts of several pairs are searched as one, so t.style and
        // .fontSize=1 meet as t.style.fontSize=1.
        Patch patch;
        std::optional<std::string> code;
        std::string expected;
    } cases[] = {
        {"a plain assignment", Patch {Patch::ReplaceSpan {"x", "text.style.fontSize=64"}},
            "pixi_text_physical_size", std::string(refused)},
        {"spaces and a line break in between",
            Patch {Patch::ReplaceSpan {"x", "label . style\n  .FontSize  = 64"}}, "pixi_text_physical_size",
            std::string(refused)},
        {"Unicode white space in between", Patch {Patch::ReplaceSpan {"x", "label.style.fontSize\u00a0= 64"}},
            "pixi_text_physical_size", std::string(refused)},
        {"a comparison contains the sequence too",
            Patch {Patch::ReplaceSpan {"x", "if (t.style.fontSize == 4) {}"}}, "pixi_text_physical_size",
            std::string(refused)},
        {"another code", Patch {Patch::ReplaceSpan {"x", "text.style.fontSize=64"}}, "pixi_text_overlap",
            "allowed"},
        {"the code in another letter case", Patch {Patch::ReplaceSpan {"x", "text.style.fontSize=64"}},
            "PIXI_TEXT_PHYSICAL_SIZE", "allowed"},
        {"no code", Patch {Patch::ReplaceSpan {"x", "text.style.fontSize=64"}}, std::nullopt, "allowed"},
        {"a constructor's style object",
            Patch {Patch::ReplaceSpan {"x", "new TextStyle({ fill: 1, fontSize: 64 })"}},
            "pixi_text_physical_size", "allowed"},
        {"a target replacement",
            Patch {Patch::ReplaceTargets {{{"T1", "a"}, {"T2", "t.style.fontSize = 2"}}}},
            "pixi_text_physical_size", std::string(refused)},
        {"a diff that removes the assignment",
            Patch {Patch::UnifiedDiff {"@@\n-text.style.fontSize = 40\n+\n"}}, "pixi_text_physical_size",
            "allowed"},
        {"a diff that adds it", Patch {Patch::UnifiedDiff {"@@\n text();\n+text.style.fontSize = 40\n"}},
            "pixi_text_physical_size", std::string(refused)},
        {"an added line before any header counts",
            Patch {Patch::UnifiedDiff {"+text.style.fontSize = 40\n@@\n-a\n"}}, "pixi_text_physical_size",
            std::string(refused)},
        {"the new texts close up across the line feed that joins them",
            Patch {Patch::ReplaceSpans {{{"a", "t.style"}, {"b", ".fontSize=1"}}}}, "pixi_text_physical_size",
            std::string(refused)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(policy(c.patch, c.code), c.expected) << c.name;
}

TEST(SceneRepairPatchAddedText, TakesNewTextsAndTheDiffsAddedLines)
{
    // The old texts a and b are left out, and a line feed stands only between the new texts, not
    // after the last.
    EXPECT_EQ(ai::scene_repair_patch_added_text(Patch {Patch::ReplaceSpans {{{"a", "one"}, {"b", "two"}}}}),
        "one\ntwo");
    EXPECT_EQ(ai::scene_repair_patch_added_text(Patch {Patch::ReplaceTarget {"T1", "x"}}), "x");
    // A file header does not count; three plus signs followed directly by text do, less one plus.
    EXPECT_EQ(ai::scene_repair_patch_added_text(Patch {
                  Patch::UnifiedDiff {"+++ b/scene.js\r\n@@\r\n-old\r\n+new\r\n+++x\r\n context\r\n"}}),
        "new\n++x");
}

// Sets just the id and the diagnostic index; the span and the current source keep their defaults,
// since no patch is applied in these tests.
SceneRepairResolvedTarget policy_target(std::string id, uint64_t diagnostic_index)
{
    SceneRepairResolvedTarget out;
    out.target_id = std::move(id);
    out.diagnostic_index = diagnostic_index;
    return out;
}

std::string coverage(const Patch& patch, const std::vector<SceneRepairResolvedTarget>& targets)
{
    const auto failure = ai::scene_repair_patch_target_coverage_failure(patch, targets);
    return failure ? *failure : "covered";
}

// A mode that carries no target ids gets the error about the mode, not a list of omitted ids. In
// the target modes each offered id must be addressed, in whatever order.
TEST(SceneRepairPatchTargetCoverageFailure, AsksForTargetModesThatAddressEveryOfferedTarget)
{
    const std::vector<SceneRepairResolvedTarget> targets = {policy_target("T1", 0), policy_target("T2", 1)};
    EXPECT_EQ(coverage(Patch {Patch::ReplaceTarget {"T1", "x"}}, targets),
        "repair_patch_missing_resolved_targets: patch omitted T2");
    EXPECT_EQ(coverage(Patch {Patch::ReplaceTargets {{{"T2", "x"}, {"T1", "y"}}}}, targets), "covered");
    EXPECT_EQ(coverage(Patch {Patch::ReplaceTargets {{{"T1", "x"}, {"T2", "y"}}}}, targets), "covered");
    EXPECT_EQ(coverage(Patch {Patch::UnifiedDiff {"@@\n-a\n+b\n"}}, targets), target_required);
    EXPECT_EQ(coverage(Patch {Patch::ReplaceSpan {"a", "b"}}, targets), target_required);
    EXPECT_EQ(coverage(Patch {Patch::ReplaceSpans {{{"a", "b"}}}}, targets), target_required);
    const std::vector<SceneRepairResolvedTarget> three
        = {policy_target("T1", 0), policy_target("T2", 1), policy_target("T3", 2)};
    // Omitted ids are listed in the order they were offered, joined by a comma and a space.
    EXPECT_EQ(coverage(Patch {Patch::ReplaceTarget {"T2", "x"}}, three),
        "repair_patch_missing_resolved_targets: patch omitted T1, T3");
    // An id that was not offered, or one named twice, is left to the application.
    EXPECT_EQ(coverage(Patch {Patch::ReplaceTargets {{{"T1", "x"}, {"T1", "y"}, {"T2", "z"}, {"T7", "w"}}}},
                  targets),
        "covered");
}

// The primary diagnostic is the one with index 0. Its target may stand anywhere in the list: T2 in
// second place is enough, whereas indexes 1 and 2 alone, or an empty list, require nothing.
TEST(SceneRepairRoundRequiresTargets, OnlyATargetOfThePrimaryDiagnosticRequiresThem)
{
    EXPECT_TRUE(ai::scene_repair_round_requires_targets({policy_target("T1", 1), policy_target("T2", 0)}));
    EXPECT_FALSE(ai::scene_repair_round_requires_targets({policy_target("T1", 1), policy_target("T2", 2)}));
    EXPECT_FALSE(ai::scene_repair_round_requires_targets({}));
}

// Because repeats are kept, the result can be longer than the number of different targets. A span
// patch addresses none and gives an empty list.
TEST(SceneRepairPatchTargetIds, ListsTheAddressedIdsInOrderWithRepeats)
{
    EXPECT_EQ(ai::scene_repair_patch_target_ids(
                  Patch {Patch::ReplaceTargets {{{"T2", "x"}, {"T1", "y"}, {"T2", "z"}}}}),
        (std::vector<std::string> {"T2", "T1", "T2"}));
    EXPECT_EQ(ai::scene_repair_patch_target_ids(Patch {Patch::ReplaceTarget {"T3", "x"}}),
        (std::vector<std::string> {"T3"}));
    EXPECT_TRUE(ai::scene_repair_patch_target_ids(Patch {Patch::ReplaceSpan {"a", "b"}}).empty());
    // The three targets share one diagnostic, yet each is judged by its own id, so addressing T2
    // still leaves T1 and T3 missing.
    EXPECT_EQ(ai::missing_resolved_target_ids(
                  {policy_target("T1", 0), policy_target("T2", 0), policy_target("T3", 0)}, {"T2"}),
        (std::vector<std::string> {"T1", "T3"}));
}

} // namespace
