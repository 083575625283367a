#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"

#include "project/load.h"
#include "project/scene_rules.h"

#include <exception>
#include <fmt/format.h>
#include <future>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>

namespace ai {

namespace {

class SteadyWaitClock final : public WaitClock {
public:
    tasks::Clock::time_point now() const override { return tasks::Clock::now(); }
};

using SceneList = std::vector<model::AgentSceneDiagnostics>;
using DraftList = std::vector<model::SceneDiagnostic>;

// The stored audit when it is present and at least `revision`, copied under the lock.
Result<std::optional<SceneList>> stored_audit(Guarded<AgentDiagnosticsState>& diagnostics, uint64_t revision)
{
    auto state = TRY(diagnostics.lock());
    if (!state->latest_received || state->latest_revision < revision) return std::optional<SceneList> {};
    return std::optional<SceneList> {state->latest_scenes};
}

Result<std::optional<DraftList>> take_draft(Guarded<AgentDiagnosticsState>& diagnostics, std::string_view id)
{
    auto state = TRY(diagnostics.lock());
    const auto it = state->drafts.find(id);
    if (it == state->drafts.end()) return std::optional<DraftList> {};
    DraftList taken = std::move(it->second);
    state->drafts.erase(it);
    return std::optional<DraftList> {std::move(taken)};
}

// Looks every `interval` until `look` finds the answer, the run is canceled or stopped, or `limit`
// has passed. Only what comes after the first look waits on the blocking pool: a front end that
// answered while the request was being sent costs no hop to another thread and back, and a wait
// that goes on looks, pauses and measures exactly as if all of it ran there.
template<class T, class Look>
class Poll {
public:
    Poll(const std::shared_ptr<std::atomic<bool>>& cancel, const WaitClock& clock,
        std::chrono::milliseconds interval, std::chrono::seconds limit, std::string_view canceled,
        std::string_view timed_out, Look look, std::stop_token stop = {})
        : m_cancel(cancel)
        , m_clock(clock)
        , m_interval(interval)
        , m_limit(limit)
        , m_canceled(canceled)
        , m_timed_out(timed_out)
        , m_look(std::move(look))
        , m_stop(std::move(stop))
    {
    }

    // The answer; `join_failed` and the reason when the blocking task never delivers it.
    Result<T> run(std::string_view join_failed) &&
    {
        m_start = m_clock.now();
        if (auto ended = look_once()) return std::move(*ended);
        try {
            return tasks::spawn_blocking([poll = std::move(*this)]() mutable { return poll.rest(); }).get();
        } catch (const std::exception& error) {
            return fail(fmt::format("{}: {}", join_failed, error.what()));
        }
    }

private:
    // One look and what follows it: the wait's result, or nothing when it goes on.
    std::optional<Result<T>> look_once()
    {
        if (m_cancel->load() || m_stop.stop_requested()) return fail(m_canceled);
        auto found = m_look();
        if (!found) return std::unexpected(std::move(found).error());
        if (*found) return std::move(**found);
        if (m_clock.now() - m_start >= m_limit) return fail(m_timed_out);
        return std::nullopt;
    }

    Result<T> rest()
    {
        while (true) {
            m_clock.pause(m_interval, m_stop);
            if (auto ended = look_once()) return std::move(*ended);
        }
    }

    std::shared_ptr<std::atomic<bool>> m_cancel;
    const WaitClock& m_clock;
    std::chrono::milliseconds m_interval;
    std::chrono::seconds m_limit;
    std::string m_canceled;
    std::string m_timed_out;
    Look m_look;
    std::stop_token m_stop;
    tasks::Clock::time_point m_start {};
};

template<class T, class Look>
Result<T> poll(std::string_view join_failed, const std::shared_ptr<std::atomic<bool>>& cancel,
    const WaitClock& clock, std::chrono::milliseconds interval, std::chrono::seconds limit,
    std::string_view canceled, std::string_view timed_out, Look look, std::stop_token stop = {})
{
    return Poll<T, Look>(
        cancel, clock, interval, limit, canceled, timed_out, std::move(look), std::move(stop))
        .run(join_failed);
}

// The interval the run's store asks draft waits to poll at.
Result<std::chrono::milliseconds> draft_interval(Guarded<AgentDiagnosticsState>& diagnostics)
{
    auto state = TRY(diagnostics.lock());
    return state->draft_poll_interval;
}

} // namespace

bool WaitClock::pause(std::chrono::milliseconds interval, std::stop_token stop) const
{
    return tasks::sleep_for(interval, std::move(stop));
}

DiagnosticsEventSender run_event_sender(desktop_agent_runs::AgentEventSink sink)
{
    return [sink = std::move(sink)](model::AgentStreamEvent event) { return sink.send(std::move(event)); };
}

const WaitClock& steady_wait_clock()
{
    static const SteadyWaitClock clock;
    return clock;
}

Result<EditorDiagnosticAudit> assemble_editor_diagnostic_audit(
    model::LoadedProject project, std::vector<model::AgentSceneDiagnostics> scenes)
{
    std::set<std::string_view> project_ids;
    for (const auto& scene : project.scenes)
        project_ids.insert(scene.scene.id);
    std::set<std::string_view> reported_ids;
    for (const auto& entry : scenes)
        reported_ids.insert(entry.scene_id);
    if (project_ids != reported_ids)
        return fail("The editor returned an incomplete per-scene runtime audit.");

    EditorDiagnosticAudit audit;
    for (const auto& entry : scenes) {
        for (const auto& finding : entry.diagnostics) {
            if (finding.severity == "error") ++audit.error_count;
            if (finding.severity == "warning") ++audit.warning_count;
        }
    }
    audit.project = std::move(project);
    audit.scenes = std::move(scenes);
    return audit;
}

Result<EditorDiagnosticAudit> request_editor_diagnostic_audit(const std::filesystem::path& root,
    const DiagnosticsEventSender& send, const RunDiagnosticsHandles& run, const WaitClock& clock)
{
    auto project = TRY(project::load_project_from_root(root));
    const uint64_t revision = run.revision->load();

    if (auto stored = TRY(stored_audit(*run.diagnostics, revision))) {
        // A stored report that no longer covers the project is only a reason to ask again.
        if (auto audit = assemble_editor_diagnostic_audit(project, std::move(*stored))) return audit;
    }
    {
        auto state = TRY(run.diagnostics->lock());
        state->latest_received = false;
        state->latest_revision = revision;
        state->latest_scenes.clear();
    }
    if (auto sent
        = send(model::AgentStreamEvent {model::AgentStreamEvent::DiagnosticsRequested {revision, project}});
        !sent)
        return fail("Could not request editor diagnostics: " + sent.error());

    auto scenes = TRY(poll<SceneList>("Could not join final diagnostic audit", run.cancel_requested, clock,
        final_audit_poll_interval, final_audit_time_limit, "The final diagnostic audit was canceled.",
        "The editor did not return the final Pixi runtime audit within 10 seconds.",
        [diagnostics = run.diagnostics, revision] { return stored_audit(*diagnostics, revision); }));
    return assemble_editor_diagnostic_audit(std::move(project), std::move(scenes));
}

Result<std::vector<model::SceneDiagnostic>> request_scene_draft_diagnostics(const std::string& request_id,
    const SceneDraft& draft, const DiagnosticsEventSender& send, const RunDiagnosticsHandles& run,
    const WaitClock& clock, std::stop_token stop)
{
    // A draft that no scene could hold is refused before the front end gets it: the event would
    // carry every byte of it to each channel and the journal, only for the save to refuse it.
    TRY(project::validate_code_size(draft.code));
    (void)TRY(take_draft(*run.diagnostics, request_id));
    const auto interval = TRY(draft_interval(*run.diagnostics));
    model::AgentStreamEvent::DraftDiagnosticsRequested requested {request_id, draft.scene_name, draft.code,
        draft.duration_frames, "pixi", draft.layer, draft.width, draft.height, draft.fps, draft.asset_paths};
    if (auto sent = send(model::AgentStreamEvent {std::move(requested)}); !sent)
        return fail("Could not request local scene-draft validation: " + sent.error());

    return poll<DraftList>(
        "Could not join scene-draft validation", run.cancel_requested, clock, interval, draft_time_limit,
        "Scene-draft validation was canceled.",
        "The local renderer did not return scene-draft diagnostics within 15 seconds.",
        [diagnostics = run.diagnostics, request_id] { return take_draft(*diagnostics, request_id); }, stop);
}

} // namespace ai
