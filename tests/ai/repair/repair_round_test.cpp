// One repair round of a text-size finding on a realistic scene, step by step in the fixed order:
// resolve the findings to targets, show them to the model as "resolvedTargets", read its reply,
// check the policy and the target coverage, apply the patch; then the same patch against a source
// that changed meanwhile.

#include "ai/repair/patch_application.h"
#include "ai/repair/patch_policy.h"
#include "ai/repair/scene_repair_patch.h"
#include "ai/repair/scene_repair_target.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the named fixture in binary mode, so line endings arrive unchanged and source spans and
// exact text comparisons hold on each platform. A path that cannot be opened raises no error here:
// the stream yields nothing and the result is an empty string, so the first test asserts that the
// source is not empty before using it.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KESTROVAN_TEST_FIXTURES) + "/repair/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Builds a finding that names its Text by display path inside the message alone. No line or frame
// field is set, so resolving it to source has to start from the message text.
model::SceneDiagnostic text_size_finding(std::string message)
{
    model::SceneDiagnostic out;
    out.severity = "warning";
    out.phase = "readability";
    out.message = std::move(message);
    out.code = "pixi_text_physical_size";
    return out;
}

// The round's related findings, primary first.
std::vector<model::SceneDiagnostic> findings()
{
    // The order matters to both tests: targets are numbered in this order (TitleCard becomes T1,
    // Footer T2, Features T3), and the front element is passed to attempt() as the primary
    // finding.
    return {
        text_size_finding("Text scene_root/TitleCard/Text[1] renders at 6.8px, below the 12px minimum "
                          "(TextStyle fontSize 9) [frame 45]"),
        text_size_finding(
            "Text scene_root/Footer/Text[1] renders at 7.5px (TextStyle fontSize 10) [frame 80]"),
        text_size_finding(
            "Text scene_root/Features/Text[0] renders at 11.2px (TextStyle fontSize 15) [frame 60]"),
    };
}

// The round's checks and application, in their fixed order; the first refusal ends the attempt.
Result<std::string> attempt(std::string_view source, std::string_view reply,
    const std::vector<ai::SceneRepairResolvedTarget>& targets, const model::SceneDiagnostic& primary)
{
    // TRY returns the reader's error to the caller, so a reply without a patch ends here with the
    // reader's own text and the later checks do not run.
    const auto patch = TRY(ai::repair_patch_from_model_output(reply));
    // The policy check must come before coverage. The runtime font-size case is also a span edit
    // where targets were offered, so it breaks both rules; with the order swapped it would report
    // repair_patch_target_required instead of the mutation text its case expects.
    if (auto refused = ai::scene_repair_patch_policy_failure(patch, primary)) return fail(*refused);
    // Coverage is checked under this condition because a round that does not require targets may
    // be answered with a patch that names none.
    if (ai::scene_repair_round_requires_targets(targets)) {
        if (auto uncovered = ai::scene_repair_patch_target_coverage_failure(patch, targets))
            return fail(*uncovered);
    }
    return ai::apply_scene_repair_patch_with_targets(source, patch, targets);
}

// Prose comes before the fence, so the reader has to find the object inside the reply. The prose
// holds no brace, since a brace before the object would spoil the slice the reader cuts. The extra
// "why" key is passed over.
constexpr std::string_view reply
    = R"(The subtitle, the footer badge and the feature rows are set below the minimum.
```json
{
  "mode": "replace_targets",
  "replacements": [
    { "targetId": "T1", "newText": "fontSize: 28" },
    { "targetId": "T2", "newText": "fontSize: 22" },
    { "targetId": "T3", "newText": "fontSize: 24", "why": "rows share one style" }
  ]
}
```)";

TEST(RepairRound, ResolvesReadsChecksAndAppliesATargetPatchToARealScene)
{
    const std::string source = fixture("launch_scene.js");
    ASSERT_FALSE(source.empty());
    const auto all = findings();
    const auto targets = ai::resolved_scene_repair_targets(source, all);
    // Asserted rather than expected, because the checks below index the first three targets and
    // would read past the end of a shorter list.
    ASSERT_EQ(targets.size(), 3u);

    // What the model is shown.
    const json::Value shown = ai::to_json(targets);
    const auto& first = shown.as_array()[0].as_object();
    EXPECT_EQ(first.find("targetId")->as_string(), "T1");
    EXPECT_EQ(first.find("runtimePath")->as_string(), "scene_root/TitleCard/Text[1]");
    EXPECT_EQ(first.find("sourceSymbol")->as_string(), "subtitle");
    EXPECT_EQ(first.find("currentSource")->as_string(), "fontSize: 9");
    EXPECT_EQ(first.find("startLine")->as_unsigned(), 30u);
    EXPECT_FALSE(first.contains("sourceSpan"));
    EXPECT_EQ(targets[1].source_symbol, "label");
    // The index is the zero-based position in the findings passed in, while target ids count from
    // one: the Footer finding has index 1 and id T2.
    EXPECT_EQ(targets[1].diagnostic_index, 1u);
    EXPECT_EQ(targets[2].source_symbol, "rowStyle");
    // The context is the whole constructor expression around the fontSize entry, with the source's
    // own line breaks and indentation.
    EXPECT_EQ(targets[2].context,
        "new PIXI.TextStyle({\n    fontFamily: 'Inter, sans-serif',\n    fontSize: 15,\n"
        "    fill: palette.muted,\n  })");
    // The written form reads back to the same targets, less the spans it never carries.
    const std::string written = json::to_compact(shown);
    for (size_t i = 0; i < targets.size(); ++i) {
        auto read = ai::SceneRepairResolvedTarget::read(
            json::parse(written)->as_array()[i], json::ReadContext::of_value());
        ASSERT_TRUE(read) << read.error();
        // The span is copied from the host's target because the JSON has none to read. With it
        // filled in, the equality below tests the fields that did travel through the text.
        read->source_span = targets[i].source_span;
        EXPECT_EQ(*read, targets[i]);
    }

    const auto repaired = attempt(source, reply, targets, all.front());
    ASSERT_TRUE(repaired) << repaired.error();
    std::string expected = source;
    // Each search runs on the text left by the previous replacement, so no offset goes stale when
    // the last one grows the text by a character. The comma in "fontSize: 9," keeps the search off
    // the comment that quotes "fontSize: 9", where a quotation mark follows the digit.
    for (const auto& [before, after] : {std::pair {"fontSize: 15", "fontSize: 24"},
             std::pair {"fontSize: 10", "fontSize: 22"}, std::pair {"fontSize: 9,", "fontSize: 28,"}}) {
        expected.replace(expected.find(before), std::string_view(before).size(), after);
    }
    // Comparing the whole source shows that the three entries changed and that nothing around them
    // moved.
    EXPECT_EQ(*repaired, expected);
    // The comment that quotes the old entry is not code and stays as it was.
    EXPECT_NE(repaired->find(R"(// "fontSize: 9" was fine)"), std::string::npos);

    // The same patch after the source changed at T1's span is refused, not applied elsewhere.
    std::string changed = source;
    // T1's entry goes from "fontSize: 9" to "fontSize: 12", while the targets passed on still
    // describe the earlier source. The size in the patch is as valid as before; what fails is the
    // match between the target and the text now at its span.
    changed.replace(targets[0].source_span.start, targets[0].source_span.size(), "fontSize: 12");
    const auto stale = attempt(changed, reply, targets, all.front());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(),
        "repair_patch_target_stale: replacement 1 targetId \"T1\" no longer matches the latest "
        "source");
}

TEST(RepairRound, RefusesRepliesThatBreakThePolicyOrLeaveTargetsOut)
{
    const std::string source = fixture("launch_scene.js");
    const auto all = findings();
    const auto targets = ai::resolved_scene_repair_targets(source, all);
    // The cases stop at different steps of attempt(): the first at the policy, the next two at
    // target coverage, the last at reading the reply. Coverage lists the omitted ids in target
    // order, so answering T1 alone yields "T2, T3".
    const struct {
        const char* name;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"a runtime font-size assignment",
            R"({"mode":"replace_span","oldText":"subtitle.y = title.height + 12;","newText":"subtitle.style.fontSize = 28;"})",
            "repair_patch_text_style_runtime_mutation: edit the exact constructor fontSize or owning "
            "transform; do "
            "not assign TextStyle.fontSize after construction or traverse the display tree"},
        {"a span edit where targets were offered",
            R"({"mode":"replace_span","oldText":"fontSize: 9,","newText":"fontSize: 28,"})",
            "repair_patch_target_required: use replace_target or replace_targets with the supplied targetId; "
            "do not "
            "send oldText for a host-resolved runtime path"},
        {"one target of three", R"({"mode":"replace_target","targetId":"T1","newText":"fontSize: 28"})",
            "repair_patch_missing_resolved_targets: patch omitted T2, T3"},
        {"a reply with no patch", "I changed the font sizes.",
            "repair_patch_invalid: expected one replace_target, replace_targets, replace_span, or "
            "replace_spans JSON "
            "object"},
    };
    for (const auto& c : cases) {
        const auto result = attempt(source, c.reply, targets, all.front());
        // A patch that is wrongly accepted shows up as "applied" in the failure output, and
        // error() is not called on a success.
        EXPECT_EQ(result ? "applied" : result.error(), c.expected) << c.name;
    }
}

} // namespace
