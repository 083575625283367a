/*
 * Builds the message for one repair attempt and decides how the model may address its fix. A
 * full-source plan gets the current source and returns early. A patch plan first resolves targets,
 * then picks target mode or exact-span mode, and that choice settles the "mode" text and whether
 * source context is sent. Two helpers append the keys both forms share, so the forms differ only
 * in what surrounds them.
 */
#include "ai/editing/editor_repair_request.h"

#include "ai/repair/repair_guidance.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "ai/repair/scene_repair_source_context.h"
#include "ai/writer/scene_writer_repair_message.h"
#include "platform/json/writer.h"

#include <algorithm>

namespace ai {

namespace {

// The three repeat flags that open both forms after their attempt keys.
void append_repeats(json::Object& message, const SceneRepairDecision& decision)
{
    message.push_back("previousFixFailed", decision.fix_failed);
    message.push_back("previousDiagnosticRepeated", decision.diagnostic_repeated);
    message.push_back("previousPresentedDiagnosticRepeated", decision.presented_repeated);
}

// The scene and its findings, the same six keys in both forms.
void append_findings(json::Object& message, const SceneRepairState& state,
    const SceneRepairDecision& decision, std::string_view scene_name, uint32_t duration_frames)
{
    json::Array secondary;
    json::Array hints;
    // The first related diagnostic is the primary, which has its own key, so it is left out of the
    // secondary list but still gets a hint. Three related diagnostics give two secondary entries
    // and three hints.
    for (size_t i = 0; i < decision.related.size(); ++i) {
        if (i > 0) secondary.push_back(decision.related[i].to_json());
        hints.emplace_back(scene_repair_targeting_hint(decision.related[i]));
    }
    message.push_back("scene", json::Object {{"name", scene_name}, {"durationFrames", duration_frames}});
    message.push_back("validatorDiagnostic", decision.primary.to_json());
    message.push_back("relatedValidatorDiagnostics", std::move(secondary));
    message.push_back("targetedFix", targeted_repair_guidance(decision.primary));
    message.push_back("targetingHints", std::move(hints));
    // The key is written as null when no patch was rejected, so the message keeps the same shape.
    message.push_back("previousPatchRejection",
        state.previous_patch_rejection ? json::Value(*state.previous_patch_rejection) : json::Value());
}

} // namespace

SceneRepairRequest editor_repair_request(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, std::string_view scene_name, uint32_t duration_frames)
{
    const std::vector<model::SceneDiagnostic>& related = decision.related;
    const std::string_view source = state.candidate_source;
    SceneRepairRequest request;

    // This form offers no targets and leaves the request's target fields at their defaults, since
    // the whole source is to be replaced.
    if (plan.mode == SceneRepairMode::FullSource) {
        json::Object message {
            {"attempt", plan.attempt},
            {"maxAttempts", scene_repair_attempt_limit},
            {"fullSourceAttempt", plan.mode_attempt},
            {"maxFullSourceAttempts", plan.mode_limit},
            {"mode", "full_source_fallback"},
        };
        // The appends run in the order the keys are to appear in the message, so moving one
        // reorders the text sent.
        append_repeats(message, decision);
        append_findings(message, state, decision, scene_name, duration_frames);
        message.push_back("currentUnsavedSource", source);
        message.push_back("instruction", writer_full_source_repair_instruction(plan.mode_attempt));
        request.message = json::to_compact(message);
        return request;
    }

    // Targets are offered only when every related diagnostic resolves to a span: a partial set would
    // invite a patch that fixes some findings by target and leaves the rest unaddressed.
    if (scene_repair_diagnostics_fully_resolved(source, related))
        request.offered_targets = resolved_scene_repair_targets(source, related);
    // Index 0 is the primary diagnostic. Targets that cover only indexes 1 and 2 are still listed
    // in the message, but the mode stays "exact_span_patch". With no targets offered this is false
    // as well.
    request.target_mode = std::ranges::any_of(request.offered_targets,
        [](const SceneRepairResolvedTarget& target) { return target.diagnostic_index == 0; });

    json::Value source_context;
    // Target mode needs no excerpt of the source, so the value stays null there and
    // "sourceContext" is sent as null.
    if (!request.target_mode) source_context = scene_repair_source_context(source, related).to_json();
    json::Object message {
        {"attempt", plan.attempt},
        {"maxAttempts", scene_repair_attempt_limit},
        {"mode", request.target_mode ? "resolved_target_patch" : "exact_span_patch"},
    };
    append_repeats(message, decision);
    // These two keys belong to the patch form alone; they describe how earlier patches fared.
    message.push_back("previousDiagnosticFamilyRepeated", decision.family_repeated);
    message.push_back("consecutiveIneffectivePatchAttempts", decision.consecutive_ineffective_patch_attempts);
    append_findings(message, state, decision, scene_name, duration_frames);
    message.push_back("resolvedTargets", to_json(request.offered_targets));
    message.push_back("sourceContext", std::move(source_context));
    // The instruction rows are the writer's, word for word.
    message.push_back(
        "instruction", writer_patch_repair_instruction(state, decision, request.offered_targets));
    // Serialized last, once every key is in place; the offered targets travel beside the text in
    // the request, so they remain available to its receiver.
    request.message = json::to_compact(message);
    return request;
}

} // namespace ai
