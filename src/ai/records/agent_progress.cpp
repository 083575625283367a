/*
 * Turns the state of a structured run into bounded events that are ready to send. An identity
 * carries a shared status cell: building a progress event writes the phase into it, and the
 * terminal counts later read it back, so they reflect the events built, whether or not they were
 * sent. Director events draw their number from a counter the caller owns. Sums of tokens and
 * counts saturate instead of wrapping.
 */
#include "ai/records/agent_progress.h"

#include "platform/saturating.h"
#include "platform/text/text.h"
#include "platform/time.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <vector>

namespace ai {

namespace {

using Event = model::AgentStreamEvent;

constexpr std::string_view status_poisoned_text = "Scene progress status lock was poisoned.";

} // namespace

uint64_t progress_now_ms(const timeutil::Clock& clock)
{
    const int64_t now = clock.now_ms();
    // A negative value cast straight to unsigned would turn into a time far in the future.
    return now < 0 ? 0 : static_cast<uint64_t>(now);
}

SceneProgressIdentity scene_progress_identity(std::string_view run_id, uint64_t scene_index,
    std::string_view title, uint32_t start_frame, std::string_view layer, std::string_view key,
    const timeutil::Clock& clock)
{
    const bool main_scene = layer == "scene";
    // Run "r", layer "overlay", key "k1" and index 2 give the build key "desktop:r:overlay:k1:2";
    // for the layer "scene", `key` is ignored and the result is "desktop:r:scene:2".
    const std::string kind = main_scene ? std::string("scene") : fmt::format("{}:{}", layer, key);
    SceneProgressIdentity identity;
    identity.run_id = std::string(run_id);
    identity.build_key = fmt::format("desktop:{}:{}:{}", run_id, kind, scene_index);
    identity.idempotency_key = fmt::format("desktop:{}:{}:{}:v1", run_id, kind, scene_index);
    identity.label = bounded_progress_text(
        main_scene ? std::string(title) : fmt::format("{} · {}", title, key), progress_label_limit);
    identity.layer = std::string(layer);
    identity.scene_index = scene_index;
    identity.start_frame = start_frame;
    identity.created_at = progress_now_ms(clock);
    // Copies of the identity hold the same pointer, so a phase stored through one copy is read
    // through the others.
    identity.status = std::make_shared<Guarded<std::string>>(std::string(status_poisoned_text), "queued");
    return identity;
}

Event scene_progress_event(
    const SceneProgressIdentity& identity, SceneProgressUpdate update, const timeutil::Clock& clock)
{
    // A poisoned cell only loses the stored phase; the event still goes out.
    if (identity.status) {
        // The first `*` unwraps the lock result, the second reaches the string. The guard lives
        // only as long as this `if`, so the lock is free again before the event is built.
        if (auto status = identity.status->lock()) **status = std::string(update.phase);
    }
    Event::SceneProgress event;
    event.run_id = identity.run_id;
    event.build_key = identity.build_key;
    event.idempotency_key = identity.idempotency_key;
    event.scene_index = identity.scene_index;
    event.scene_id = std::move(update.scene_id);
    event.label = identity.label;
    event.start_frame = identity.start_frame;
    event.layer = identity.layer;
    event.phase = std::string(update.phase);
    event.generated_line_count = std::min(update.generated_line_count, max_generated_line_count);
    event.retry_attempt = update.retry_attempt;
    event.max_retry_attempts = max_scene_retry_attempts;
    event.diagnostic = std::move(update.diagnostic);
    if (update.failure_kind) event.failure_kind = std::string(*update.failure_kind);
    event.retryable = update.retryable;
    // Taken from the identity, so the events of one item share it; only `updated_at` is read from
    // the clock here.
    event.created_at = identity.created_at;
    event.updated_at = progress_now_ms(clock);
    return {std::move(event)};
}

std::optional<std::string> scene_progress_phase(const SceneProgressIdentity& identity)
{
    if (!identity.status) return std::nullopt;
    auto status = identity.status->lock();
    if (!status) return std::nullopt;
    // The copy is made while the guard is still held, so a concurrent phase change cannot tear it.
    return **status;
}

// An item in another phase, such as "queued", or without a readable status cell is not counted, so
// the three counts can add up to less than the number of identities.
TerminalSceneProgressCounts terminal_scene_progress_counts(std::span<const SceneProgressIdentity> identities)
{
    TerminalSceneProgressCounts counts;
    for (const SceneProgressIdentity& identity : identities) {
        const auto phase = scene_progress_phase(identity);
        if (!phase) continue;
        if (*phase == "saved")
            ++counts.saved;
        else if (*phase == "skipped")
            ++counts.skipped;
        else if (*phase == "system_error")
            ++counts.system_errors;
    }
    return counts;
}

AgentTokenUsage director_token_totals(std::optional<AgentTokenUsage> usage)
{
    if (!usage) return {};
    // 100 in, 50 out and a reported total of 0 give 150, while a reported total of 180 stays 180.
    return {usage->input_tokens, usage->output_tokens,
        std::max(usage->total_tokens, numeric::saturating_add(usage->input_tokens, usage->output_tokens))};
}

uint32_t next_director_event_number(uint32_t& counter)
{
    // Incrementing the maximum would wrap to 0 and restart the numbers used in event ids.
    if (counter != std::numeric_limits<uint32_t>::max()) ++counter;
    return counter;
}

Event director_progress_event(std::string_view run_id, uint32_t& counter, std::string_view stage,
    std::string_view event, std::string_view message, uint64_t started_at, uint64_t duration_ms,
    std::optional<AgentTokenUsage> usage)
{
    // The increase comes first, so a counter at 0 gives 1: run "r", stage "plan" and event "start"
    // make the id "r:plan:start:1".
    const uint32_t number = next_director_event_number(counter);
    const AgentTokenUsage tokens = director_token_totals(usage);
    Event::DirectorProgress out;
    out.event_id = fmt::format("{}:{}:{}:{}", run_id, stage, event, number);
    out.run_id = std::string(run_id);
    out.stage = std::string(stage);
    out.event = std::string(event);
    out.message = bounded_progress_text(message, progress_message_limit);
    out.started_at = started_at;
    out.duration_ms = duration_ms;
    out.input_tokens = tokens.input_tokens;
    out.output_tokens = tokens.output_tokens;
    out.total_tokens = tokens.total_tokens;
    return {std::move(out)};
}

std::string scene_build_summary_message(
    uint64_t total, uint64_t saved, uint64_t skipped, uint64_t system_errors, bool canceled)
{
    const std::string_view noun = total == 1 ? "scene" : "scenes";
    // Cancellation is tested first, so a stopped run that also skipped scenes reads as stopped,
    // with its skips still listed.
    if (canceled)
        return fmt::format("Generation stopped. Saved {}/{} {}; skipped {}; system errors {}.", saved, total,
            noun, skipped, system_errors);
    // A plain sum could wrap to 0 for huge counts and select the "Done" line.
    if (numeric::saturating_add(skipped, system_errors) != 0)
        return fmt::format("Scene generation finished with issues. Saved {}/{}; skipped validation/input {}; "
                           "system errors {}.",
            saved, total, skipped, system_errors);
    return fmt::format(
        "Done. Scene generation saved {}/{} validated {} to the timeline in order.", saved, total, noun);
}

Event scene_build_summary_event(
    uint64_t total, uint64_t saved, uint64_t skipped, uint64_t system_errors, bool canceled)
{
    // The values are matched by position, so their order must follow the event's fields. The third
    // is the failed count: 2 skipped and 1 system error give 3.
    return {Event::SceneBuildSummary {total, saved, numeric::saturating_add(skipped, system_errors), skipped,
        system_errors, canceled,
        scene_build_summary_message(total, saved, skipped, system_errors, canceled)}};
}

model::AgentSceneProgressDiagnostic progress_diagnostic_from_scene(
    const model::SceneDiagnostic& finding, std::string_view repair_guidance)
{
    model::AgentSceneProgressDiagnostic out;
    if (finding.code) {
        out.code = *finding.code;
    } else {
        // Without a code of its own, the finding gets one made from its phase: "Type Check"
        // becomes "desktop_scene_type_check".
        out.code = "desktop_scene_";
        for (const char c : finding.phase) {
            // Plain `char` may be signed, which would make bytes from 0x80 up negative and break
            // the range tests below.
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 'A' && byte <= 'Z')
                out.code += static_cast<char>(byte - 'A' + 'a');
            else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
                out.code += c;
            else if (byte < 0x80 || byte >= 0xC0)
                // One "_" per character: a multi-byte character's continuation bytes add nothing.
                out.code += '_';
        }
    }
    // Only the places the finding has are listed: seam "s1" and frame 120 append " [seam s1 ·
    // frame 120]".
    std::vector<std::string> places;
    if (finding.seam_id) places.push_back(fmt::format("seam {}", *finding.seam_id));
    if (finding.clip_id) places.push_back(fmt::format("clip {}", *finding.clip_id));
    if (finding.frame) places.push_back(fmt::format("frame {}", *finding.frame));
    std::string message = finding.message;
    if (!places.empty()) message += fmt::format(" [{}]", fmt::join(places, " · "));
    // The limit covers the message and its places together, so a long message can push the places
    // past the cut.
    out.message = bounded_progress_text(message, progress_message_limit);
    out.line = finding.line;
    out.hint = bounded_progress_text(repair_guidance, progress_hint_limit);
    out.api_family = "pixi";
    return out;
}

// The code and hint are fixed and the line stays empty, because the failure does not point into a
// scene's source; only the message varies.
model::AgentSceneProgressDiagnostic progress_system_diagnostic(std::string_view message)
{
    return {"desktop_scene_system_error", bounded_progress_text(message, progress_message_limit),
        std::nullopt, "Retry when the local model endpoint and editor validator are available.", "pixi"};
}

} // namespace ai
