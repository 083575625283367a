/*
 * Runs one repair of a scene that failed validation and records the outcome for the next
 * validation step. run_scene_repair lets decide_scene_repair compare the new diagnostics with the
 * remembered ones and choose a plan, calls the model, and passes the reply through
 * scene_repair_candidate. The result is then accepted or rejected, and both paths update the
 * shared SceneRepairState. The caller repeats validation and repair until validation passes or a
 * failure is returned.
 */
#include "ai/writer/scene_repair_loop.h"

#include "ai/records/agent_progress.h"
#include "ai/repair/patch_application.h"
#include "ai/repair/patch_policy.h"
#include "ai/repair/repair_guidance.h"
#include "ai/repair/scene_diagnostic_classification.h"
#include "ai/repair/scene_repair_patch.h"
#include "ai/role_agents/role_agent.h"
#include "ai/scene_source/scene_source.h"
#include "platform/crypto.h"
#include "platform/saturating.h"
#include "platform/text/byte_search.h"

#include <fmt/format.h>
#include <limits>

namespace ai {

uint64_t scene_source_line_count(std::string_view source)
{
    // Must precede back(), which is undefined on an empty view. "a\nb" has one newline and counts
    // 2 lines; "a\nb\n" has two and also counts 2.
    if (source.empty()) return 0;
    const auto lines = static_cast<uint64_t>(text::count_byte(source, '\n'));
    // A last line without a line ending still counts; "\r\n" ends a line once, at its "\n".
    return source.back() == '\n' ? lines : lines + 1;
}

std::string scene_source_digest(std::string_view source)
{
    return crypto::sha256_hex(source);
}

SceneRepairPlan scene_repair_plan(uint64_t attempt)
{
    // Attempts are numbered across both modes, so 6 is patch 6 of 6, while 7 becomes full-source
    // attempt 1 of 2 and 8 becomes 2 of 2.
    if (attempt > scene_patch_attempt_limit)
        return {attempt, SceneRepairMode::FullSource, attempt - scene_patch_attempt_limit,
            scene_full_source_attempt_limit, "full_source_fallback", "Rewriting full scene",
            scene_full_source_repair_output_tokens};
    return {attempt, SceneRepairMode::Patch, attempt, scene_patch_attempt_limit, "localized_patch",
        "Applying quick fix", scene_patch_repair_output_tokens};
}

SceneRepairState SceneRepairState::starting_with(std::string source)
{
    SceneRepairState state;
    // The digest and line count are taken before the move, which leaves source without its text.
    state.candidate_digest = scene_source_digest(source);
    state.candidate_line_count = scene_source_line_count(source);
    state.candidate_source = std::move(source);
    return state;
}

namespace {

} // namespace

SceneRepairDecision decide_scene_repair(SceneRepairState& state, std::vector<model::SceneDiagnostic> related)
{
    SceneRepairDecision decision;
    // related must not be empty, because front() on an empty vector is undefined.
    decision.primary = related.front();
    decision.fingerprint = scene_diagnostic_fingerprint(decision.primary);
    decision.family = scene_diagnostic_family(decision.primary);
    decision.compilation = scene_diagnostic_is_compilation(decision.primary);
    // The comparisons read the memory of the previous failing step, so they must run before that
    // memory is overwritten below. On the first failure the optionals are empty and equal no
    // string.
    decision.diagnostic_repeated = state.previous_fingerprint == decision.fingerprint;
    decision.family_repeated = state.previous_family == decision.family;
    decision.presented_repeated = state.presented_fingerprints.contains(decision.fingerprint);
    decision.fix_failed = state.last_repair_unchanged || decision.presented_repeated;

    // Only a draft that came from a patch can extend a run of ineffective patches; the writer's own
    // draft and the full-source rewrites start over.
    const bool from_patch = state.attempt >= 1 && state.attempt <= scene_patch_attempt_limit;
    // A compilation error counts even if it is a new one. A repeated diagnostic counts only if the
    // last repair was a patch that changed the source.
    const bool ineffective = decision.compilation || state.last_repair_unchanged
        || (decision.presented_repeated && state.last_repair_applied_patch);
    state.consecutive_ineffective_patch_attempts = from_patch && ineffective
        ? numeric::saturating_increment(state.consecutive_ineffective_patch_attempts)
        : 0;
    decision.consecutive_ineffective_patch_attempts = state.consecutive_ineffective_patch_attempts;

    state.previous_fingerprint = decision.fingerprint;
    state.previous_family = decision.family;
    state.presented_fingerprints.clear();
    for (const auto& diagnostic : related)
        state.presented_fingerprints.insert(scene_diagnostic_fingerprint(diagnostic));
    state.retained_related = related;
    decision.related = std::move(related);

    if (state.attempt >= scene_repair_attempt_limit) return decision;
    // If patches 1, 2 and 3 all prove ineffective, the counter reaches 3 at attempt 3 and the next
    // plan is attempt 7, skipping 4 to 6. After attempt 6 no jump is needed, since the next number
    // is already 7.
    const bool jump = state.attempt < scene_patch_attempt_limit
        && state.consecutive_ineffective_patch_attempts >= scene_ineffective_patch_jump;
    decision.next = scene_repair_plan(jump ? scene_patch_attempt_limit + 1 : state.attempt + 1);
    return decision;
}

SceneWriterFailure still_failing_scene_failure(std::string_view title, const model::SceneDiagnostic& primary)
{
    return {fmt::format("{} still fails local {} validation after {} repairs: {}", title, primary.phase,
                scene_repair_attempt_limit, primary.message),
        progress_diagnostic_from_scene(primary, targeted_repair_guidance(primary)), scene_failure_model_code};
}

std::string scene_repair_progress_text(const SceneRepairPlan& plan, std::string_view title)
{
    // Shows the count within the mode, such as (1/2) for attempt 7, whereas the call label below
    // uses the overall number.
    return fmt::format("{} \u00b7 {} ({}/{})", plan.label_kind, title, plan.mode_attempt, plan.mode_limit);
}

std::string scene_repair_call_label(std::string_view title, uint64_t attempt)
{
    return fmt::format("Scene repair for {} on attempt {}", title, attempt);
}

Result<std::string> scene_repair_candidate(SceneRepairMode mode, std::string reply,
    const SceneRepairState& state, const model::SceneDiagnostic& primary,
    const std::vector<SceneRepairResolvedTarget>& offered_targets, bool target_mode, uint32_t duration_frames)
{
    if (mode == SceneRepairMode::FullSource)
        return source_from_owned_model_output(std::move(reply), duration_frames);
    // The checks run from parsing through policy and target coverage to application, and the first
    // failure becomes the rejection text. The state is const here, so a patch that fails at any
    // stage leaves the current candidate as it was.
    const auto patch = TRY(repair_patch_from_model_output(reply));
    if (auto refused = scene_repair_patch_policy_failure(patch, primary)) return fail(std::move(*refused));
    if (target_mode) {
        if (auto uncovered = scene_repair_patch_target_coverage_failure(patch, offered_targets))
            return fail(std::move(*uncovered));
    }
    auto patched = TRY(apply_scene_repair_patch_with_targets(state.candidate_source, patch, offered_targets));
    return source_from_owned_model_output(std::move(patched), duration_frames);
}

void reject_scene_repair(
    SceneRepairState& state, const model::SceneDiagnostic& primary, std::string rejection)
{
    model::SceneDiagnostic annotated = primary;
    annotated.message = bounded_progress_text(
        fmt::format("{} Repair response rejected: {}", primary.message, rejection), progress_message_limit);
    state.retained_related
        = repair_diagnostics_with_retained_primary(std::move(state.retained_related), std::move(annotated));
    // Moved only now, because the annotated message above still needed the text.
    state.previous_patch_rejection = std::move(rejection);
    state.last_repair_applied_patch = false;
    // Makes the next decision treat this repair as failed; after a patch attempt it also extends
    // the ineffective run.
    state.last_repair_unchanged = true;
}

void accept_scene_repair(SceneRepairState& state, SceneRepairMode mode, std::string candidate)
{
    // The same bytes have the same digest and lines: only a changed candidate is hashed and counted.
    const bool unchanged = candidate == state.candidate_source;
    // A well-formed reply clears the old rejection even if it changed nothing. A full-source
    // rewrite does not set last_repair_applied_patch.
    state.previous_patch_rejection.reset();
    state.last_repair_unchanged = unchanged;
    state.last_repair_applied_patch = !unchanged && mode == SceneRepairMode::Patch;
    if (unchanged) return;
    state.candidate_digest = scene_source_digest(candidate);
    state.candidate_line_count = scene_source_line_count(candidate);
    state.candidate_source = std::move(candidate);
}

std::optional<SceneWriterFailure> run_scene_repair(SceneRepairState& state,
    std::vector<model::SceneDiagnostic> related, const SceneRepairTask& task, const SceneRepairHooks& hooks)
{
    const SceneRepairDecision decision = decide_scene_repair(state, std::move(related));
    // next is empty only after attempt 8, so the repair count in the failure text is correct.
    if (!decision.next) return still_failing_scene_failure(task.title, decision.primary);
    const SceneRepairPlan& plan = *decision.next;

    hooks.started(decision, plan);
    configure_role_agent(task.agent,
        plan.mode == SceneRepairMode::Patch ? task.patch_instructions : task.full_source_instructions,
        plan.max_output_tokens);
    SceneRepairRequest request = hooks.request(state, decision, plan);

    auto reply = run_streamed_role_prompt(
        task.agent, scene_repair_call_label(task.title, plan.attempt), std::move(request.message), task.stop);
    // Returns before state.attempt advances, so a failed call does not use up a repair, although
    // the decision has already updated the repeat memory.
    if (!reply) return system_scene_failure(std::move(reply).error());
    task.usage += reply->usage;

    // Only request.message was moved into the call, so the offered targets are still available to
    // check the reply against.
    auto candidate = scene_repair_candidate(plan.mode, std::move(reply->text), state, decision.primary,
        request.offered_targets, request.target_mode, task.duration_frames);
    if (candidate)
        accept_scene_repair(state, plan.mode, std::move(*candidate));
    else
        reject_scene_repair(state, decision.primary, std::move(candidate).error());
    hooks.finished(plan);
    // Takes the number from the plan instead of adding one, because a jump can lead from 3
    // straight to 7. It is set last so that the request hook still sees the attempt that produced
    // the current candidate.
    state.attempt = plan.attempt;
    return std::nullopt;
}

} // namespace ai
