#pragma once

// The bounded repair loop that the scene writer and the scene editor share: after a validation
// step that still finds errors it decides whether the failure is new, repeated or unchanged, ends
// the task once eight repairs are spent, otherwise picks the next attempt and its mode (six
// localized patches, then two full-source rewrites, with a jump to the first rewrite after three
// ineffective patches), asks the model through the task's own agent, and turns the reply into the
// next candidate or a rejection the model is told about next time.
//
// What a caller says to the model and which events it sends are its own: it passes them in as
// hooks. Everything here runs on the task's thread; nothing takes a lock.

#include "ai/repair/scene_repair_target.h"
#include "ai/writer/scene_writer_failure.h"
#include "llm/agent.h"
#include "llm/completion.h"
#include "model/scene_diagnostic.h"
#include "platform/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

inline constexpr uint64_t scene_repair_attempt_limit = 8;
inline constexpr uint64_t scene_patch_attempt_limit = 6;
inline constexpr uint64_t scene_full_source_attempt_limit = 2;
// Three ineffective patches in a row skip the remaining ones.
inline constexpr uint64_t scene_ineffective_patch_jump = 3;
inline constexpr uint64_t scene_patch_repair_output_tokens = 3000;
inline constexpr uint64_t scene_full_source_repair_output_tokens = 24000;

// The lines of a scene source: separated by "\n", "\r\n" counting once, a final line ending
// starting no further line; an empty source has none.
uint64_t scene_source_line_count(std::string_view source);

// The lower-case hexadecimal SHA-256 digest of a source's bytes.
std::string scene_source_digest(std::string_view source);

enum class SceneRepairMode { Patch, FullSource };

// The repair about to start.
struct SceneRepairPlan {
    uint64_t attempt = 0; // 1 to 8
    SceneRepairMode mode = SceneRepairMode::Patch;
    uint64_t mode_attempt = 0; // the attempt within its mode: 1 to 6, or 1 to 2
    uint64_t mode_limit = 0; // 6 or 2
    std::string_view mode_text; // "localized_patch" or "full_source_fallback"
    std::string_view label_kind; // "Applying quick fix" or "Rewriting full scene"
    uint64_t max_output_tokens = 0; // 3,000 or 24,000

    friend bool operator==(const SceneRepairPlan&, const SceneRepairPlan&) = default;
};

// The plan of `attempt` (1 to 8).
SceneRepairPlan scene_repair_plan(uint64_t attempt);

// What the loop carries from one validation step to the next. A task makes it once its first
// candidate exists (`starting_with`); its validation step reads `candidate_source`, `attempt`,
// `retained_related` and `last_repair_unchanged` (true: reuse `retained_related` instead of asking
// the front end).
struct SceneRepairState {
    std::string candidate_source;
    // SHA-256 of candidate_source as lower-case hex, and its line count; kept current by the
    // operations below, so each candidate is hashed and counted once however often it is reported.
    std::string candidate_digest;
    uint64_t candidate_line_count = 0;
    // The repair that produced the candidate: 0 for the task's own draft, then 1 to 8.
    uint64_t attempt = 0;
    // The related diagnostics of the last failing step; after a rejection its first element is
    // the primary annotated with the rejection.
    std::vector<model::SceneDiagnostic> retained_related;
    std::optional<std::string> previous_fingerprint;
    std::optional<std::string> previous_family;
    // Every related fingerprint of the last failing step (replaced at each step).
    std::set<std::string, std::less<>> presented_fingerprints;
    uint64_t consecutive_ineffective_patch_attempts = 0; // saturating
    // Why the last reply was rejected; cleared by an accepted one.
    std::optional<std::string> previous_patch_rejection;
    // The last repair was rejected or gave back the same source.
    bool last_repair_unchanged = false;
    // The last repair was a patch that changed the source.
    bool last_repair_applied_patch = false;

    static SceneRepairState starting_with(std::string source);
};

// What a failing validation step means for the next repair.
struct SceneRepairDecision {
    model::SceneDiagnostic primary; // a copy of the first related diagnostic
    std::vector<model::SceneDiagnostic> related; // the step's related diagnostics, primary first
    std::string fingerprint;
    std::string family;
    bool compilation = false;
    bool diagnostic_repeated = false; // previousDiagnosticRepeated
    bool family_repeated = false; // previousDiagnosticFamilyRepeated
    bool presented_repeated = false; // previousPresentedDiagnosticRepeated
    bool fix_failed = false; // previousFixFailed
    // The counter after this step.
    uint64_t consecutive_ineffective_patch_attempts = 0;
    // The repair to start; nothing when the step followed repair 8.
    std::optional<SceneRepairPlan> next;
};

// Decides after a validation step whose related diagnostics (`related`, primary first) are not
// empty, and remembers the step in `state` (counter, repeat memory, retained diagnostics).
SceneRepairDecision decide_scene_repair(SceneRepairState& state, std::vector<model::SceneDiagnostic> related);

// "{title} still fails local {phase} validation after 8 repairs: {message}", the primary's
// progress diagnostic, role "model_code".
SceneWriterFailure still_failing_scene_failure(std::string_view title, const model::SceneDiagnostic& primary);

// "{label kind} · {title} ({mode attempt}/{mode limit})".
std::string scene_repair_progress_text(const SceneRepairPlan& plan, std::string_view title);

// "Scene repair for {title} on attempt {attempt}": the label of the repair's model call.
std::string scene_repair_call_label(std::string_view title, uint64_t attempt);

// The candidate a reply gives, or the text it is rejected with. Full source: the reply as scene
// source, never rejected. Patch: parsed, held to the primary's policy, in target mode required to
// address every offered target with the target modes, applied to the state's candidate and
// stamped with `duration_frames`.
Result<std::string> scene_repair_candidate(SceneRepairMode mode, std::string reply,
    const SceneRepairState& state, const model::SceneDiagnostic& primary,
    const std::vector<SceneRepairResolvedTarget>& offered_targets, bool target_mode,
    uint32_t duration_frames);

// A rejected reply: the candidate stays, the retained primary carries " Repair response rejected:
// {text}" (bounded to 360), and the next step reuses the retained diagnostics.
void reject_scene_repair(
    SceneRepairState& state, const model::SceneDiagnostic& primary, std::string rejection);

// An accepted candidate; unchanged (same digest) makes the next step reuse the retained diagnostics.
void accept_scene_repair(SceneRepairState& state, SceneRepairMode mode, std::string candidate);

// What the caller tells the model in one repair.
struct SceneRepairRequest {
    std::string message; // sent as the prompt
    // The targets offered to the model; their ids must all be addressed in target mode.
    std::vector<SceneRepairResolvedTarget> offered_targets;
    bool target_mode = false;
};

// The caller's own parts of one repair, called in this order on the task's thread. All three are
// required.
struct SceneRepairHooks {
    // Before the call: the caller's progress event and toolStarted.
    std::function<void(const SceneRepairDecision&, const SceneRepairPlan&)> started;
    // After the agent was configured for the mode: the message and the offered targets.
    std::function<SceneRepairRequest(
        const SceneRepairState&, const SceneRepairDecision&, const SceneRepairPlan&)>
        request;
    // After the reply was accepted or rejected: the caller's toolFinished. Not called when the
    // model call failed.
    std::function<void(const SceneRepairPlan&)> finished;
};

// The task's own parts that a repair uses.
struct SceneRepairTask {
    std::string_view title;
    uint32_t duration_frames = 0;
    // Reconfigured before every call, so the task's earlier calls are unaffected.
    llm::Agent& agent;
    std::string_view patch_instructions;
    std::string_view full_source_instructions;
    // Each reply's counts are added, saturating.
    llm::Usage& usage;
    // Closes the model call; the caller reads it to tell a stop from a failed call.
    std::stop_token stop;
};

// One pass of the loop after a failing validation step: decides, ends with the "still fails"
// failure after repair 8, otherwise runs the next repair and leaves its result in `state` for the
// next validation step (nothing returned). A failed model call ends with its text, the system
// diagnostic and role "system"; the caller decides whether a cancel explains it.
std::optional<SceneWriterFailure> run_scene_repair(SceneRepairState& state,
    std::vector<model::SceneDiagnostic> related, const SceneRepairTask& task, const SceneRepairHooks& hooks);

} // namespace ai
