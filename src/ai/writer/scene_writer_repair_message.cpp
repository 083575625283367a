/*
 * Builds the request for one repair round, in one of two shapes. A patch round sends either
 * resolved targets, which the model answers by id, or excerpts of the source, from which it copies
 * spans; a full-source round sends the whole candidate and the scene's briefs. Both shapes share
 * the helpers for attempt counts, scene header and findings, which write into an emitter the
 * caller has already opened, so the order of the calls is the order of the keys. The instruction
 * is written last and depends on the same targets or attempt number as the rest of the message.
 */
#include "ai/writer/scene_writer_repair_message.h"

#include "ai/repair/patch_policy.h"
#include "ai/repair/repair_guidance.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "ai/repair/scene_repair_source_context.h"
#include "ai/scene_source/scene_sdk_surfaces.h"
#include "platform/json/emitter.h"
#include "platform/json/writer.h"

#include <algorithm>
#include <optional>

namespace ai {

// The order of the tests matters because several can hold at once. If the last repair changed
// nothing and the same finding is back, the unchanged row must win: the repeated-finding text
// speaks of "an applied change", which would be untrue. Offered targets come before everything,
// since the later rows ask for replace_span or replace_spans, which do not fit a reply by target
// id.
std::string_view writer_patch_repair_instruction(const SceneRepairState& state,
    const SceneRepairDecision& decision, const std::vector<SceneRepairResolvedTarget>& targets)
{
    if (scene_repair_round_requires_targets(targets)) {
        // The count picks the reply shape: one target asks for replace_target, two or more for
        // replace_targets with an entry for each.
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
    // `related` counts the primary finding too, so a size of 2 means the primary and one more,
    // which is already a batch.
    if (decision.related.size() > 1)
        return "Return one replace_spans JSON patch containing exact non-overlapping replacements for every "
               "supplied related validator diagnostic; repair the batch together in this attempt.";
    return "Return one exact replace_span JSON patch for this diagnostic.";
}

std::string_view writer_full_source_repair_instruction(uint64_t full_source_attempt)
{
    // Attempts count from 1. A 0 is treated like the first attempt, and 2 or more gets the final
    // text.
    if (full_source_attempt <= 1)
        return "Return complete corrected JavaScript source with no Markdown fences, commentary, or JSON "
               "wrapper. One later bounded full-source attempt remains only if this candidate still fails "
               "validation.";
    return "This is the final bounded repair. Return complete corrected JavaScript source with no Markdown "
           "fences, commentary, or JSON wrapper.";
}

namespace {

// The message is written straight into one buffer sized for it: the source it carries (the whole
// file, or excerpts of up to the context budget) is escaped once into place, instead of being
// copied into a tree first and the text then regrown piece by piece.
constexpr size_t message_room = 8192;

// Adds an eighth for escaping and a fixed room for the other members: 80,000 source bytes reserve
// 80,000 + 10,000 + 8,192 = 98,192. It is an estimate, not a limit; a longer message still fits,
// at the price of a reallocation.
size_t room_for(size_t source_bytes)
{
    return source_bytes + source_bytes / 8 + message_room;
}

// Starts at index 1 because the first entry stands for the primary, which is sent as
// validatorDiagnostic. An empty or one-entry list gives an empty array.
void diagnostics_after_primary(json::Emitter& out, const std::vector<model::SceneDiagnostic>& related)
{
    out.begin_array();
    for (size_t i = 1; i < related.size(); ++i)
        related[i].write_text(out);
    out.end_array();
}

// Unlike the diagnostics array, this one includes index 0. Three related findings therefore give
// three hints but two relatedValidatorDiagnostics, and hint i belongs to related[i].
void targeting_hints(json::Emitter& out, const std::vector<model::SceneDiagnostic>& related)
{
    out.begin_array();
    for (const auto& diagnostic : related)
        out.string(scene_repair_targeting_hint(diagnostic));
    out.end_array();
}

void optional_text(json::Emitter& out, const std::optional<std::string>& text)
{
    // The key has already been written, so a value must follow even when there is no text.
    if (text)
        out.string(*text);
    else
        out.null();
}

// The members both kinds of message start with: the attempt counts, overall and within the round's
// mode (whose keys name the mode), and whether the last round's fix and findings repeat.
void attempts_and_repeats(json::Emitter& out, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, std::string_view mode_attempt_key, std::string_view mode_limit_key,
    uint64_t mode_limit)
{
    out.key("attempt");
    out.number(plan.attempt);
    out.key("maxAttempts");
    out.number(scene_repair_attempt_limit);
    out.key(mode_attempt_key);
    out.number(plan.mode_attempt);
    out.key(mode_limit_key);
    out.number(mode_limit);
    out.key("mode");
    out.string(plan.mode_text);
    out.key("previousFixFailed");
    out.boolean(decision.fix_failed);
    out.key("previousDiagnosticRepeated");
    out.boolean(decision.diagnostic_repeated);
    out.key("previousPresentedDiagnosticRepeated");
    out.boolean(decision.presented_repeated);
}

// Opens the "scene" object with the members both kinds of message give first.
void open_scene(json::Emitter& out, const WriterRepairScene& scene)
{
    // Leaves the object open so that each kind of message can add its own members; the caller must
    // end it.
    out.key("scene");
    out.begin_object();
    out.key("name");
    out.string(scene.title);
    out.key("durationFrames");
    out.number(uint64_t {scene.duration_frames});
}

// The members both kinds of message have from the validator's finding to the last rejection.
void findings(json::Emitter& out, const SceneRepairState& state, const SceneRepairDecision& decision)
{
    out.key("validatorDiagnostic");
    decision.primary.write_text(out);
    out.key("relatedValidatorDiagnostics");
    diagnostics_after_primary(out, decision.related);
    out.key("targetedFix");
    // Guidance is given for the primary finding alone, while the hints that follow cover the whole
    // related list.
    out.string(targeted_repair_guidance(decision.primary));
    out.key("targetingHints");
    targeting_hints(out, decision.related);
    out.key("previousPatchRejection");
    optional_text(out, state.previous_patch_rejection);
}

std::string patch_message(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, const WriterRepairScene& scene,
    const std::vector<SceneRepairResolvedTarget>& targets)
{
    // One test decides whether the excerpts are built and, inside the instruction function, which
    // reply is asked for. If the two disagreed, the model could be told to copy spans from a null
    // sourceContext.
    const bool offered = scene_repair_round_requires_targets(targets);
    std::optional<SceneRepairSourceContext> source_context;
    if (!offered) source_context = scene_repair_source_context(state.candidate_source, decision.related);

    // Excerpts are taken to need no more than the budget, or the whole source if that is shorter;
    // with targets offered there are none to make room for.
    const size_t excerpt_bytes
        = source_context ? std::min(state.candidate_source.size(), scene_repair_source_budget) : 0;
    std::string text;
    text.reserve(room_for(excerpt_bytes));
    {
        // The inner block ends the emitter's life before `text`, the buffer it writes to, is
        // returned.
        json::Emitter out(text, json::TextLayout::Compact);
        out.begin_object();
        attempts_and_repeats(
            out, decision, plan, "patchAttempt", "maxPatchAttempts", scene_patch_attempt_limit);
        out.key("previousDiagnosticFamilyRepeated");
        out.boolean(decision.family_repeated);
        out.key("consecutiveIneffectivePatchAttempts");
        out.number(decision.consecutive_ineffective_patch_attempts);
        open_scene(out, scene);
        out.key("layer");
        out.string(scene.clip.layer);
        out.end_object();
        findings(out, state, decision);
        out.key("resolvedTargets");
        out.value(to_json(targets));
        out.key("sourceContext");
        if (source_context)
            source_context->write_text(out);
        else
            out.null();
        out.key("instruction");
        out.string(writer_patch_repair_instruction(state, decision, targets));
        out.end_object();
    }
    return text;
}

std::string full_source_message(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, const WriterRepairScene& scene)
{
    std::string text;
    text.reserve(room_for(state.candidate_source.size()));
    {
        json::Emitter out(text, json::TextLayout::Compact);
        out.begin_object();
        attempts_and_repeats(out, decision, plan, "fullSourceAttempt", "maxFullSourceAttempts",
            scene_full_source_attempt_limit);
        open_scene(out, scene);
        out.key("directorBrief");
        out.value(scene.director_brief);
        out.key("originalBrief");
        out.string(scene.original_brief);
        out.key("timelinePlacement");
        scene.clip.write_text(out);
        out.key("selectedSdkContract");
        out.string(required_scene_sdk_contract(scene.selected_sdk_surfaces));
        out.end_object();
        findings(out, state, decision);
        out.key("currentUnsavedSource");
        // Sent whole, because the model has to return a complete file and would otherwise have to
        // invent the parts it cannot see.
        out.string(state.candidate_source);
        out.key("instruction");
        out.string(writer_full_source_repair_instruction(plan.mode_attempt));
        out.end_object();
    }
    return text;
}

} // namespace

SceneRepairRequest writer_repair_request(const SceneRepairState& state, const SceneRepairDecision& decision,
    const SceneRepairPlan& plan, const WriterRepairScene& scene)
{
    SceneRepairRequest request;
    // Full-source rounds return before any target is looked up, so the target fields keep their
    // defaults.
    if (plan.mode == SceneRepairMode::FullSource) {
        request.message = full_source_message(state, decision, plan, scene);
        return request;
    }
    // Targets are offered only when every related finding points at one entry of the source.
    if (scene_repair_diagnostics_fully_resolved(state.candidate_source, decision.related))
        request.offered_targets = resolved_scene_repair_targets(state.candidate_source, decision.related);
    // Taken from the list that is also passed to the message, so the mode recorded in the request
    // matches what the model is asked to return.
    request.target_mode = scene_repair_round_requires_targets(request.offered_targets);
    request.message = patch_message(state, decision, plan, scene, request.offered_targets);
    return request;
}

} // namespace ai
