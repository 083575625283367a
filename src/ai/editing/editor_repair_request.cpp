#include "ai/editing/editor_repair_request.h"

#include "ai/repair/repair_guidance.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "ai/repair/scene_repair_source_context.h"
#include "ai/writer/scene_writer_repair_message.h"
#include "platform/json/writer.h"

#include <algorithm>

namespace ai {

namespace {

json::Value scene_json(std::string_view scene_name, uint32_t duration_frames)
{
    return json::Object {{"name", scene_name}, {"durationFrames", duration_frames}};
}

json::Value secondary_diagnostics(const std::vector<model::SceneDiagnostic>& related)
{
    json::Array out;
    for (size_t i = 1; i < related.size(); ++i)
        out.push_back(related[i].to_json());
    return out;
}

json::Value targeting_hints(const std::vector<model::SceneDiagnostic>& related)
{
    json::Array out;
    for (const auto& diagnostic : related)
        out.emplace_back(scene_repair_targeting_hint(diagnostic));
    return out;
}

json::Value rejection(const SceneRepairState& state)
{
    return state.previous_patch_rejection ? json::Value(*state.previous_patch_rejection) : json::Value();
}

} // namespace

SceneRepairRequest editor_repair_request(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, std::string_view scene_name, uint32_t duration_frames)
{
    const std::vector<model::SceneDiagnostic>& related = decision.related;
    const model::SceneDiagnostic& primary = decision.primary;
    const std::string_view source = state.candidate_source;
    SceneRepairRequest request;

    if (plan.mode == SceneRepairMode::FullSource) {
        json::Object message {
            {"attempt", plan.attempt},
            {"maxAttempts", scene_repair_attempt_limit},
            {"fullSourceAttempt", plan.mode_attempt},
            {"maxFullSourceAttempts", plan.mode_limit},
            {"mode", "full_source_fallback"},
            {"previousFixFailed", decision.fix_failed},
            {"previousDiagnosticRepeated", decision.diagnostic_repeated},
            {"previousPresentedDiagnosticRepeated", decision.presented_repeated},
            {"scene", scene_json(scene_name, duration_frames)},
            {"validatorDiagnostic", primary.to_json()},
            {"relatedValidatorDiagnostics", secondary_diagnostics(related)},
            {"targetedFix", targeted_repair_guidance(primary)},
            {"targetingHints", targeting_hints(related)},
            {"previousPatchRejection", rejection(state)},
            {"currentUnsavedSource", source},
            {"instruction", writer_full_source_repair_instruction(plan.mode_attempt)},
        };
        request.message = json::to_compact(message);
        return request;
    }

    // Targets are offered only when every related diagnostic resolves to a span: a partial set would
    // invite a patch that fixes some findings by target and leaves the rest unaddressed.
    if (scene_repair_diagnostics_fully_resolved(source, related))
        request.offered_targets = resolved_scene_repair_targets(source, related);
    request.target_mode = std::ranges::any_of(request.offered_targets,
        [](const SceneRepairResolvedTarget& target) { return target.diagnostic_index == 0; });

    json::Value source_context;
    if (!request.target_mode) source_context = scene_repair_source_context(source, related).to_json();
    // The instruction rows are the writer's, word for word.
    const std::string_view instruction
        = writer_patch_repair_instruction(state, decision, request.offered_targets);
    json::Object message {
        {"attempt", plan.attempt},
        {"maxAttempts", scene_repair_attempt_limit},
        {"mode", request.target_mode ? "resolved_target_patch" : "exact_span_patch"},
        {"previousFixFailed", decision.fix_failed},
        {"previousDiagnosticRepeated", decision.diagnostic_repeated},
        {"previousPresentedDiagnosticRepeated", decision.presented_repeated},
        {"previousDiagnosticFamilyRepeated", decision.family_repeated},
        {"consecutiveIneffectivePatchAttempts", decision.consecutive_ineffective_patch_attempts},
        {"scene", scene_json(scene_name, duration_frames)},
        {"validatorDiagnostic", primary.to_json()},
        {"relatedValidatorDiagnostics", secondary_diagnostics(related)},
        {"targetedFix", targeted_repair_guidance(primary)},
        {"targetingHints", targeting_hints(related)},
        {"previousPatchRejection", rejection(state)},
        {"resolvedTargets", to_json(request.offered_targets)},
        {"sourceContext", std::move(source_context)},
        {"instruction", instruction},
    };
    request.message = json::to_compact(message);
    return request;
}

} // namespace ai
