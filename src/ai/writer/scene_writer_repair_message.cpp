#include "ai/writer/scene_writer_repair_message.h"

#include "ai/repair/patch_policy.h"
#include "ai/repair/repair_guidance.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "ai/repair/scene_repair_source_context.h"
#include "ai/writer/scene_sdk_surfaces.h"
#include "platform/json/writer.h"

namespace ai {

std::string_view writer_patch_repair_instruction(const SceneRepairState& state,
    const SceneRepairDecision& decision, const std::vector<SceneRepairResolvedTarget>& targets)
{
    if (scene_repair_round_requires_targets(targets)) {
        if (targets.size() > 1)
            return "Return one replace_targets JSON patch for all supplied resolvedTargets. Use only "
                   "targetId and "
                   "newText; do not return or reconstruct oldText. Each newText replaces exactly that "
                   "target's "
                   "currentSource.";
        return "Return one replace_target JSON patch for the supplied resolved target. Use only targetId and "
               "newText; do not return or reconstruct oldText. newText replaces exactly currentSource.";
    }
    if (state.last_repair_unchanged)
        return "The previous response did not produce an applicable change. Return a different exact "
               "replace_span or replace_spans JSON patch copied from the supplied current source.";
    if (decision.diagnostic_repeated)
        return "The same exact finding remains after an applied change. Replace its phase-active "
               "constructor, "
               "style, or parent transform in place; do not add a second declaration or repeat the previous "
               "strategy.";
    if (decision.presented_repeated)
        return "This finding was already supplied among the previous related diagnostics and remains after "
               "an "
               "applied patch. Return one replace_spans patch that repairs every supplied related target "
               "together instead of fixing them one at a time.";
    if (decision.family_repeated)
        return "The previous finding was repaired and a different related finding is now primary. Target the "
               "new path or label and preserve the successful prior change.";
    if (decision.related.size() > 1)
        return "Return one replace_spans JSON patch containing exact non-overlapping replacements for every "
               "supplied related validator diagnostic; repair the batch together in this attempt.";
    return "Return one exact replace_span JSON patch for this diagnostic.";
}

std::string_view writer_full_source_repair_instruction(uint64_t full_source_attempt)
{
    if (full_source_attempt <= 1)
        return "Return complete corrected JavaScript source with no Markdown fences, commentary, or JSON "
               "wrapper. One later bounded full-source attempt remains only if this candidate still fails "
               "validation.";
    return "This is the final bounded repair. Return complete corrected JavaScript source with no Markdown "
           "fences, commentary, or JSON wrapper.";
}

namespace {

json::Value diagnostics_after_primary(const std::vector<model::SceneDiagnostic>& related)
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
        out.push_back(scene_repair_targeting_hint(diagnostic));
    return out;
}

json::Value optional_text(const std::optional<std::string>& text)
{
    return text ? json::Value(*text) : json::Value();
}

std::string patch_message(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, const WriterRepairScene& scene,
    const std::vector<SceneRepairResolvedTarget>& targets)
{
    const bool offered = scene_repair_round_requires_targets(targets);
    json::Value source_context;
    if (!offered)
        source_context = scene_repair_source_context(state.candidate_source, decision.related).to_json();
    json::Object message {
        {"attempt", plan.attempt},
        {"maxAttempts", scene_repair_attempt_limit},
        {"patchAttempt", plan.mode_attempt},
        {"maxPatchAttempts", scene_patch_attempt_limit},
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
        {"relatedValidatorDiagnostics", diagnostics_after_primary(decision.related)},
        {"targetedFix", targeted_repair_guidance(decision.primary)},
        {"targetingHints", targeting_hints(decision.related)},
        {"previousPatchRejection", optional_text(state.previous_patch_rejection)},
        {"resolvedTargets", to_json(targets)},
        {"sourceContext", std::move(source_context)},
        {"instruction", writer_patch_repair_instruction(state, decision, targets)},
    };
    return json::to_compact(message);
}

std::string full_source_message(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, const WriterRepairScene& scene)
{
    json::Object message {
        {"attempt", plan.attempt},
        {"maxAttempts", scene_repair_attempt_limit},
        {"fullSourceAttempt", plan.mode_attempt},
        {"maxFullSourceAttempts", scene_full_source_attempt_limit},
        {"mode", plan.mode_text},
        {"previousFixFailed", decision.fix_failed},
        {"previousDiagnosticRepeated", decision.diagnostic_repeated},
        {"previousPresentedDiagnosticRepeated", decision.presented_repeated},
        {"scene",
            json::Object {{"name", scene.title}, {"durationFrames", scene.duration_frames},
                {"directorBrief", scene.director_brief}, {"originalBrief", scene.original_brief},
                {"timelinePlacement", scene.clip.to_json()},
                {"selectedSdkContract", required_scene_sdk_contract(scene.selected_sdk_surfaces)}}},
        {"validatorDiagnostic", decision.primary.to_json()},
        {"relatedValidatorDiagnostics", diagnostics_after_primary(decision.related)},
        {"targetedFix", targeted_repair_guidance(decision.primary)},
        {"targetingHints", targeting_hints(decision.related)},
        {"previousPatchRejection", optional_text(state.previous_patch_rejection)},
        {"currentUnsavedSource", state.candidate_source},
        {"instruction", writer_full_source_repair_instruction(plan.mode_attempt)},
    };
    return json::to_compact(message);
}

} // namespace

SceneRepairRequest writer_repair_request(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, const WriterRepairScene& scene)
{
    SceneRepairRequest request;
    if (plan.mode == SceneRepairMode::FullSource) {
        request.message = full_source_message(state, decision, plan, scene);
        return request;
    }
    // Targets are offered only when every related finding points at one entry of the source.
    if (scene_repair_diagnostics_fully_resolved(state.candidate_source, decision.related))
        request.offered_targets = resolved_scene_repair_targets(state.candidate_source, decision.related);
    request.target_mode = scene_repair_round_requires_targets(request.offered_targets);
    request.message = patch_message(state, decision, plan, scene, request.offered_targets);
    return request;
}

} // namespace ai
