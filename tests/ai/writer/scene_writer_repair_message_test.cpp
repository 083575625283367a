// The repair messages are written token by token into one buffer; these tests hold every byte of
// them to the same message built as a tree of values and then written compact.

#include "ai/repair/patch_policy.h"
#include "ai/repair/repair_guidance.h"
#include "ai/repair/scene_repair_source_context.h"
#include "ai/repair/scene_repair_target.h"
#include "ai/scene_source/scene_sdk_surfaces.h"
#include "ai/writer/scene_repair_loop.h"
#include "ai/writer/scene_writer_repair_message.h"
#include "platform/json/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Missing text becomes an explicit JSON null, so the key stays in the message.
json::Value optional_text(const std::optional<std::string>& text)
{
    return text ? json::Value(*text) : json::Value();
}

// Starts at index 1 because the first finding is written on its own as validatorDiagnostic. With
// one finding or none the result is an empty array, not null.
json::Value tree_findings_after_primary(const std::vector<model::SceneDiagnostic>& related)
{
    json::Array out;
    for (size_t i = 1; i < related.size(); ++i)
        out.push_back(related[i].to_json());
    return out;
}

// Unlike the list above, this one covers the first finding too: two findings give one related
// diagnostic but two hints.
json::Value tree_hints(const std::vector<model::SceneDiagnostic>& related)
{
    json::Array out;
    for (const auto& diagnostic : related)
        out.push_back(ai::scene_repair_targeting_hint(diagnostic));
    return out;
}

// Expected text of a patch round. The targets are passed in from the request under test, so both
// sides describe the same ones.
std::string tree_patch_message(const ai::SceneRepairState& state, const ai::SceneRepairDecision& decision,
    const ai::SceneRepairPlan& plan, const ai::WriterRepairScene& scene,
    const std::vector<ai::SceneRepairResolvedTarget>& targets)
{
    // Stays null when the round requires targets; otherwise it holds the source context chosen for
    // the findings.
    json::Value source_context;
    if (!ai::scene_repair_round_requires_targets(targets))
        source_context = ai::scene_repair_source_context(state.candidate_source, decision.related).to_json();
    // The comparison covers every byte, so a key added, renamed or dropped in the real message has
    // to change here as well. Guidance and instruction texts come from the library's own
    // functions: the test holds the structure and the escaping, not the wording.
    json::Object message {
        {"attempt", plan.attempt},
        {"maxAttempts", ai::scene_repair_attempt_limit},
        {"patchAttempt", plan.mode_attempt},
        {"maxPatchAttempts", ai::scene_patch_attempt_limit},
        {"mode", plan.mode_text},
        {"previousFixFailed", decision.fix_failed},
        {"previousDiagnosticRepeated", decision.diagnostic_repeated},
        {"previousPresentedDiagnosticRepeated", decision.presented_repeated},
        {"previousDiagnosticFamilyRepeated", decision.family_repeated},
        {"consecutiveIneffectivePatchAttempts", decision.consecutive_ineffective_patch_attempts},
        {"scene",
            json::Object {{"name", scene.title}, {"durationFrames", scene.duration_frames},
                {"layer", scene.clip.layer}}},
        {"validatorDiagnostic", decision.primary.to_json()},
        {"relatedValidatorDiagnostics", tree_findings_after_primary(decision.related)},
        {"targetedFix", ai::targeted_repair_guidance(decision.primary)},
        {"targetingHints", tree_hints(decision.related)},
        {"previousPatchRejection", optional_text(state.previous_patch_rejection)},
        {"resolvedTargets", ai::to_json(targets)},
        {"sourceContext", std::move(source_context)},
        {"instruction", ai::writer_patch_repair_instruction(state, decision, targets)},
    };
    return json::to_compact(message);
}

// Expected text of a full-source round. In place of targets and a source context it carries the
// whole candidate source, along with both briefs, the clip's placement and the contract for the
// selected SDK surfaces.
std::string tree_full_source_message(const ai::SceneRepairState& state,
    const ai::SceneRepairDecision& decision, const ai::SceneRepairPlan& plan,
    const ai::WriterRepairScene& scene)
{
    json::Object message {
        {"attempt", plan.attempt},
        {"maxAttempts", ai::scene_repair_attempt_limit},
        {"fullSourceAttempt", plan.mode_attempt},
        {"maxFullSourceAttempts", ai::scene_full_source_attempt_limit},
        {"mode", plan.mode_text},
        {"previousFixFailed", decision.fix_failed},
        {"previousDiagnosticRepeated", decision.diagnostic_repeated},
        {"previousPresentedDiagnosticRepeated", decision.presented_repeated},
        {"scene",
            json::Object {{"name", scene.title}, {"durationFrames", scene.duration_frames},
                {"directorBrief", scene.director_brief}, {"originalBrief", scene.original_brief},
                {"timelinePlacement", scene.clip.to_json()},
                {"selectedSdkContract", ai::required_scene_sdk_contract(scene.selected_sdk_surfaces)}}},
        {"validatorDiagnostic", decision.primary.to_json()},
        {"relatedValidatorDiagnostics", tree_findings_after_primary(decision.related)},
        {"targetedFix", ai::targeted_repair_guidance(decision.primary)},
        {"targetingHints", tree_hints(decision.related)},
        {"previousPatchRejection", optional_text(state.previous_patch_rejection)},
        {"currentUnsavedSource", state.candidate_source},
        {"instruction", ai::writer_full_source_repair_instruction(plan.mode_attempt)},
    };
    return json::to_compact(message);
}

// Sets just the fields the cases vary and leaves the rest at their defaults. A finding without a
// line exercises the optional field.
model::SceneDiagnostic finding(std::string message, std::string phase, std::optional<uint32_t> line)
{
    model::SceneDiagnostic out;
    out.severity = "error";
    out.phase = std::move(phase);
    out.message = std::move(message);
    out.line = line;
    return out;
}

// A scene of about `bytes` bytes whose lines hold what JSON escapes: quotation marks, backslashes,
// tabs, control bytes and text beyond ASCII.
std::string scene_of(size_t bytes)
{
    std::string out = "const sceneDurationFrames = 90;\nfunction drawPixiFrame(app, frame) {\n";
    for (int i = 0; out.size() < bytes; ++i)
        out += fmt::format("\tconst card{0} = new PIXI.Text({{ text: \"Card \\\"{0}\\\" \u00e9\x01\", style: "
                           "{{ fontSize: {1} }} }});\r\n  card{0}.position.set({2}, 40);\n",
            i, 18 + i % 9, i * 7);
    return out + "}\n";
}

} // namespace

TEST(WriterRepairMessage, EveryRoundWritesTheBytesOfItsMessageBuiltAsATree)
{
    const model::TimelineClipInput clip {"clip-1", "scene", "main", 30, 90, 2, std::nullopt};
    // Mixes a quoted title, an integer, a fraction and a tab, so that nested values go through
    // number formatting and escaping too.
    const json::Value brief
        = json::Object {{"title", "Orbit \"Title\""}, {"beats", json::Array {1, 2.5, "\t"}}};
    const std::vector<std::string> surfaces {"layout", "text"};
    const ai::WriterRepairScene scene {"Orbit \u00e9 Title", 90, clip, brief, "SCENE 1 - Orbit\n", surfaces};

    // A row does not state its mode: that follows from the attempt and the findings through
    // decide_scene_repair. The sizes are chosen around the point where the source is no longer
    // sent whole, so a change to scene_of can move a row to the other side of it.
    const struct {
        const char* name;
        size_t source_bytes;
        std::vector<model::SceneDiagnostic> related;
        uint64_t attempt;
        std::optional<std::string> rejection;
    } cases[] = {
        {"a small source sent whole", 400,
            {finding("SyntaxError: Unexpected token '}'", "compilation", 3),
                finding("card3 \"label\" is out of range", "runtime", std::nullopt)},
            0, std::nullopt},
        {"a large source cut to excerpts", 40'000,
            {finding("Text at root/card12/Text[0] below readability minimum \x02", "runtime", 40)}, 2,
            "oldText was not found"},
        {"a source just past the budget", 32'100, {finding("card7 fontSize too small", "runtime", 20)}, 5,
            std::nullopt},
        {"the first rewrite", 40'000, {finding("ReferenceError: cubicOut is not defined", "runtime", 9)}, 6,
            std::nullopt},
        {"the last rewrite", 2'000,
            {finding("frame 12: \"card1\" overlaps", "runtime", 2),
                finding("second \\ finding", "runtime", 3)},
            7, "reply held no source"},
    };
    for (const auto& c : cases) {
        auto state = ai::SceneRepairState::starting_with(scene_of(c.source_bytes));
        // The attempt and the rejection must be set before the decision is made, because the
        // decision is taken from this state.
        state.attempt = c.attempt;
        state.previous_patch_rejection = c.rejection;
        const ai::SceneRepairDecision decision = ai::decide_scene_repair(state, c.related);
        // The plan is dereferenced next, so a round without one has to end the test here.
        ASSERT_TRUE(decision.next) << c.name;
        // Refers into decision, which must stay alive while the plan is in use.
        const ai::SceneRepairPlan& plan = *decision.next;
        const ai::SceneRepairRequest request = ai::writer_repair_request(state, decision, plan, scene);
        // The plan's own mode picks the matching tree, so each row is compared with the kind of
        // message that its round really sends.
        const std::string expected = plan.mode == ai::SceneRepairMode::FullSource
            ? tree_full_source_message(state, decision, plan, scene)
            : tree_patch_message(state, decision, plan, scene, request.offered_targets);
        EXPECT_EQ(request.message, expected) << c.name;
    }
}
