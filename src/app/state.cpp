/*
 * Builds the application state and keeps the table of local agent runs. A control owns its run
 * through an optional handle: moves empty the source, so only the last holder interrupts the run
 * when it is dropped or overwritten. The table does no locking itself; commands reach it through
 * the guard in AppState and look runs up by linear scan.
 */
#include "app/state.h"

#include "ai/providers/provider_key_vault.h"
#include "bridge/config.h"
#include "cloud/account/session_vault.h"

#include <algorithm>

namespace app {

AgentRunControl::AgentRunControl(LocalAgentRunHandle run_handle)
    : handles {.cancel_requested = std::make_shared<std::atomic<bool>>(false),
        .abort_slot = std::make_shared<Guarded<std::stop_source>>("Agent run state lock was poisoned."),
        .revision = std::make_shared<std::atomic<uint64_t>>(0),
        .diagnostics
        = std::make_shared<Guarded<AgentDiagnosticsState>>("Agent diagnostic state lock was poisoned.")}
    , run(std::move(run_handle))
    , stop_phase(std::make_shared<std::atomic<StopPhase>>(StopPhase::running))
    , no_abort(std::make_shared<std::atomic<bool>>(false))
{
}

// Moving an optional leaves the source engaged, so the exchange with nullopt is what keeps the
// source's destructor from interrupting the run that has just moved here.
AgentRunControl::AgentRunControl(AgentRunControl&& other) noexcept
    : handles(std::move(other.handles))
    , run(std::exchange(other.run, std::nullopt))
    , stop_phase(std::move(other.stop_phase))
    , no_abort(std::move(other.no_abort))
{
}

AgentRunControl& AgentRunControl::operator=(AgentRunControl&& other) noexcept
{
    if (this != &other) {
        // The run being replaced is released as the destructor would do it. When trim erases an
        // entry, the slot overwritten first has already been emptied, so nothing is interrupted
        // there.
        if (run) run->interrupt_on_shutdown();
        handles = std::move(other.handles);
        run = std::exchange(other.run, std::nullopt);
        stop_phase = std::move(other.stop_phase);
        no_abort = std::move(other.no_abort);
    }
    return *this;
}

AgentRunControl::~AgentRunControl()
{
    if (run) run->interrupt_on_shutdown();
}

// The pointer leads into the table's vector: use it only under the table's lock and before the
// next insert or trim, which can move the entries.
AgentRunControl* AgentRunTable::find(std::string_view run_id)
{
    auto it
        = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == run_id; });
    return it == m_entries.end() ? nullptr : &it->second;
}

bool AgentRunTable::contains(std::string_view run_id) const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == run_id; });
}

std::vector<AgentRunControl> AgentRunTable::trim()
{
    std::vector<AgentRunControl> trimmed;
    auto finished = [](const AgentRunControl& control) { return control.run && control.run->is_terminal(); };
    // Weighed once: a finished run's replay buffer takes no more events.
    std::vector<size_t> weights;
    weights.reserve(m_entries.size());
    size_t held = 0;
    for (const auto& [id, control] : m_entries) {
        // Unfinished runs weigh 0, which keeps the weights aligned with the entries while held
        // counts finished runs only.
        weights.push_back(finished(control) ? control.run->held_bytes() : 0);
        held += weights.back();
    }
    // Decided once, before anything is taken out: 40 finished small runs shrink to 31, while a
    // table of 31 is trimmed by bytes alone. Unfinished runs are skipped, so the table can stay
    // above the target.
    const bool by_count = m_entries.size() >= trim_threshold;
    size_t at = 0;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++at) {
        const bool too_many = by_count && m_entries.size() > trim_target;
        if (!too_many && held <= m_finished_bytes) break;
        if (!finished(it->second)) {
            ++it;
            continue;
        }
        // The weight is looked up by original position, since erasing shifts the entries but not
        // the weights.
        held -= weights[at];
        trimmed.push_back(std::move(it->second));
        it = m_entries.erase(it);
    }
    return trimmed;
}

AgentRunControl& AgentRunTable::insert(std::string run_id, AgentRunControl control)
{
    (void)trim();
    // Ids are not compared here; register_run checks contains under the same lock first.
    return m_entries.emplace_back(std::move(run_id), std::move(control)).second;
}

AppState::AppState(
    std::filesystem::path conversations_dir, AiRuntimeState ai_state, TelemetryState telemetry_state)
    : project_root("Project state lock was poisoned.")
    , agent_conversations_dir(std::move(conversations_dir))
    , ai("AI provider state lock was poisoned.", std::move(ai_state))
    , cloud("Cloud state is unavailable.")
    , agent_runs("Agent run state lock was poisoned.")
    , export_sessions("Export state lock was poisoned.")
    , telemetry("Desktop privacy settings are unavailable.", std::move(telemetry_state))
    , cloud_context {cloud, project_root, clock, credentials, cloud_session_lock}
{
}

std::unique_ptr<AppState> AppState::create(const AppFolders& folders, const AppConfig& config,
    std::shared_ptr<credentials::CredentialStore> credentials)
{
    auto state = std::make_unique<AppState>(folders.data / "agent-conversations",
        AiRuntimeState::from_app_config_dir(folders.config,
            ai::DefaultEndpoints::from_origins(config.ai_provider_origins),
            std::make_shared<ai_provider_store::SystemAiSecretVault>(credentials)),
        TelemetryState::from_app_config_dir(folders.config));
    // Moved only after the key vault above has taken its own share of the pointer.
    state->credentials = std::move(credentials);
    state->cloud_session_lock = folders.config / cloud::session_lock_file_name;
    return state;
}

} // namespace app
