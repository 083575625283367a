#pragma once

// The building rules of the agent's progress events, for the code that sends them: bounded texts,
// the identity of a planned scene with its status cell, director events with their saturating
// counter and token totals, the closing summary of a structured run, and the problem descriptions
// made from a validator finding or a host-side failure. Each gives the event; sending it is the
// caller's.

#include "model/agent_stream_event.h"
#include "model/scene_diagnostic.h"
#include "platform/guarded.h"
#include "platform/text/text.h"
#include "platform/time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ai {

inline constexpr size_t progress_message_limit = 360;
inline constexpr size_t progress_label_limit = 240;
inline constexpr size_t progress_hint_limit = 240;
inline constexpr uint64_t max_generated_line_count = 100000;
inline constexpr uint64_t max_scene_retry_attempts = 8;

// The words of `text` joined by single spaces; past `limit` scalars, its first `limit - 1`
// followed by "…". Inline, so the planning library uses it without linking this one.
inline std::string bounded_progress_text(std::string_view text, size_t limit)
{
    return text::bounded(text, limit);
}

// Now in Unix milliseconds: 0 before 1970.
uint64_t progress_now_ms(const timeutil::Clock& clock = timeutil::system_clock());

// One planned item of a structured creation run. Copies share the status cell, which holds the
// phase of the last sceneProgress event built for the item.
struct SceneProgressIdentity {
    std::string run_id;
    std::string build_key;
    std::string idempotency_key;
    std::string label;
    std::string layer;
    uint64_t scene_index = 0;
    uint32_t start_frame = 0;
    uint64_t created_at = 0;
    std::shared_ptr<Guarded<std::string>> status;
};

// kind = "scene" for the layer "scene", else the layer and `key` joined by ":"; keys
// "desktop:{run}:{kind}:{index}" (and ":v1"); label the title, or the title and `key` joined by
// " · ", bounded to 240; status "queued"; created at `clock`'s now.
SceneProgressIdentity scene_progress_identity(std::string_view run_id, uint64_t scene_index,
    std::string_view title, uint32_t start_frame, std::string_view layer, std::string_view key,
    const timeutil::Clock& clock = timeutil::system_clock());

// What one sceneProgress event says of its item beyond the item's identity.
struct SceneProgressUpdate {
    std::string_view phase;
    uint64_t generated_line_count = 0;
    uint64_t retry_attempt = 0;
    std::optional<model::AgentSceneProgressDiagnostic> diagnostic {};
    std::optional<std::string_view> failure_kind {};
    bool retryable = false;
    std::optional<std::string> scene_id {};
};

// Stores the update's phase in the identity's status cell (skipped when that lock is poisoned) and
// builds the sceneProgress event: the line count capped at 100000, at most 8 retry attempts,
// updated at `clock`'s now.
model::AgentStreamEvent scene_progress_event(const SceneProgressIdentity& identity,
    SceneProgressUpdate update, const timeutil::Clock& clock = timeutil::system_clock());

// The phase last stored for the item; nothing when its cell is poisoned.
std::optional<std::string> scene_progress_phase(const SceneProgressIdentity& identity);

struct TerminalSceneProgressCounts {
    uint64_t saved = 0;
    uint64_t skipped = 0;
    uint64_t system_errors = 0;

    friend bool operator==(const TerminalSceneProgressCounts&, const TerminalSceneProgressCounts&) = default;
};

// The items whose last phase is "saved", "skipped" and "system_error".
TerminalSceneProgressCounts terminal_scene_progress_counts(std::span<const SceneProgressIdentity> identities);

// Token counts of a model call as its provider reported them.
struct AgentTokenUsage {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t total_tokens = 0;
};

// Input and output as given; the total at least their sum (saturating). All 0 without usage.
AgentTokenUsage director_token_totals(std::optional<AgentTokenUsage> usage);

// Increases the run's director event counter, saturating at 4294967295, and gives the new value.
uint32_t next_director_event_number(uint32_t& counter);

// A directorProgress event: the counter increased first; the id "{run}:{stage}:{event}:{n}"; the
// message bounded to 360.
model::AgentStreamEvent director_progress_event(std::string_view run_id, uint32_t& counter,
    std::string_view stage, std::string_view event, std::string_view message, uint64_t started_at,
    uint64_t duration_ms, std::optional<AgentTokenUsage> usage);

// The closing line of a structured creation run from its planned, saved, skipped and
// system-error counts.
std::string scene_build_summary_message(
    uint64_t total, uint64_t saved, uint64_t skipped, uint64_t system_errors, bool canceled);
// The sceneBuildSummary event with that line; failed = skipped + system errors (saturating).
model::AgentStreamEvent scene_build_summary_event(
    uint64_t total, uint64_t saved, uint64_t skipped, uint64_t system_errors, bool canceled);

// The problem description of a validator finding. `repair_guidance` is the repair subsystem's
// advice for the finding; it becomes the hint, bounded to 240.
model::AgentSceneProgressDiagnostic progress_diagnostic_from_scene(
    const model::SceneDiagnostic& finding, std::string_view repair_guidance);

// The problem description of a host-side failure (model endpoint, renderer, files).
model::AgentSceneProgressDiagnostic progress_system_diagnostic(std::string_view message);

} // namespace ai
