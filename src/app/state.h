#pragma once

// The one application state of an editor process. Built once at start-up, it lives until the
// process ends and every command borrows it. Each locked field has its own lock and its own text
// for a poisoned lock; a command takes one lock at a time.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/run_context.h"
#include "ai/providers/provider_state.h"
#include "ai/records/agent_diagnostics.h"
#include "app/telemetry.h"
#include "bridge/bridge.h"
#include "bridge/config.h"
#include "cloud/account/cloud_context.h"
#include "export/ffmpeg.h"
#include "export/sessions.h"
#include "platform/credentials/credential_store.h"
#include "platform/guarded.h"
#include "platform/time.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace app {

// The bridge's records, which every command speaks in.
using bridge::AppConfig;
using bridge::AppFolders;
using bridge::AppHandle;
using bridge::Call;
using bridge::Channel;
using bridge::ChannelPtr;
using bridge::Headers;
using bridge::max_raw_body_bytes;
using bridge::raw_body_too_large_text;
using bridge::Reply;
using bridge::SharedMessage;

using AiRuntimeState = ai::AiRuntimeState;

using AgentDiagnosticsState = ai::AgentDiagnosticsState;

using LocalAgentRunHandle = desktop_agent_runs::LocalAgentRunHandle;
using AgentEventSink = desktop_agent_runs::AgentEventSink;
using AgentRunTerminal = desktop_agent_runs::AgentRunTerminal;

// How far a local run has got towards its end. Only forward steps are taken: a cancel takes a run
// from running to cancel requested; the run's end takes it from either to finishing, and to finished
// once its terminal is recorded.
enum class StopPhase : uint8_t { running, cancel_requested, finishing, finished };

// The shared handles of one local run; the running agent code holds references to the same
// handles. Released controls mark a run that still says running as interrupted.
class AgentRunControl {
public:
    AgentRunControl(LocalAgentRunHandle run);
    AgentRunControl(AgentRunControl&& other) noexcept;
    AgentRunControl& operator=(AgentRunControl&& other) noexcept;
    ~AgentRunControl();

    desktop_agent_runs::RunHandles handles;
    std::optional<LocalAgentRunHandle> run;
    std::shared_ptr<std::atomic<StopPhase>> stop_phase;
    std::shared_ptr<std::atomic<bool>> no_abort;
};

// Run id to control, in insertion order. Trimmed on insertion so that finished runs do not pile up
// while cancel and resume can still find recent ones. They are weighed as well as counted: a run
// whose model answered with megabytes holds them in its replay buffer (and its outcome), and 32
// such runs held over a GiB. A run no longer in the table is resumed from its journal.
class AgentRunTable {
public:
    static constexpr size_t trim_threshold = 32;
    static constexpr size_t trim_target = 31;
    // The replay bytes (LocalAgentRunHandle::held_bytes) the finished runs kept may hold together.
    static constexpr size_t kept_finished_bytes = 48 * 1024 * 1024;

    explicit AgentRunTable(size_t finished_bytes = kept_finished_bytes)
        : m_finished_bytes(finished_bytes)
    {
    }

    AgentRunControl* find(std::string_view run_id);
    bool contains(std::string_view run_id) const;
    // Takes finished runs out in table order, and returns them: in a table of 32 or more controls
    // until 31 remain, and then while the finished runs left hold more than the table's finished
    // bytes, or until none is left. Dropping a run frees its journal writer and replay buffer,
    // which the caller can do once it has let go of the table's lock.
    [[nodiscard]] std::vector<AgentRunControl> trim();
    // Trims (dropping what that takes out), then inserts.
    AgentRunControl& insert(std::string run_id, AgentRunControl control);
    size_t size() const { return m_entries.size(); }

private:
    std::vector<std::pair<std::string, AgentRunControl>> m_entries;
    size_t m_finished_bytes;
};

using ExportSessionState = export_::ExportSessionState;
using ExportSessionTable = export_::ExportSessionTable;

struct AppState {
    AppState(std::filesystem::path agent_conversations_dir, AiRuntimeState ai, TelemetryState telemetry);
    // The state of the editor and of the headless driver: provider settings and telemetry choices
    // read from the configuration folder, conversations kept in the data folder, and one
    // credential store serving both the provider keys and the cloud session.
    static std::unique_ptr<AppState> create(const AppFolders& folders, const AppConfig& config,
        std::shared_ptr<credentials::CredentialStore> credentials);

    Guarded<std::optional<std::filesystem::path>> project_root;
    const std::filesystem::path agent_conversations_dir;
    Guarded<AiRuntimeState> ai;
    Guarded<cloud::CloudRuntimeState> cloud;
    Guarded<AgentRunTable> agent_runs;
    export_::ExportSessions export_sessions;
    // Where FFmpeg comes from and what detection found; the editor shares one per process. Tests
    // put their own in place before the first export command.
    std::shared_ptr<export_::FfmpegProvider> ffmpeg = export_::FfmpegProvider::process_wide();
    Guarded<TelemetryState> telemetry;
    // The clock of every time stamp the project store writes. Tests put a fixed one in place (it
    // must outlive the state).
    const timeutil::Clock* clock = &timeutil::system_clock();
    // The system credential store: the Secret Service in the editor and the driver, a memory
    // store in tests. Without one, nothing is stored and nothing is found.
    std::shared_ptr<credentials::CredentialStore> credentials;
    // The advisory lock file of the stored cloud session, in the configuration folder that every
    // window's process shares; empty for a state built without folders.
    std::filesystem::path cloud_session_lock;
    // What cloud work reads of this state; built over the fields above and living as long.
    const cloud::CloudContext cloud_context;
};

} // namespace app
