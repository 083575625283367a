#pragma once

// The application without a window: the command driver and the tests run the real dispatcher and
// command table through it. It answers every call with one JSON line:
//   {"id":"a","ok":true,"reply":...}      {"id":"a","ok":false,"error":"..."}
//   {"id":"a","ok":true,"bytesBase64":"..."}      {"id":"a","channel":"onEvent","message":...}
//   {"event":"openUrl","url":"..."}   (addresses the editor would open in the browser)

#include "app/dispatcher.h"
#include "app/state.h"
#include "bridge/bridge.h"
#include "platform/credentials/credential_store.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace app {

class HeadlessApp final : public AppHandle {
public:
    using Output = std::function<void(std::string_view line)>;

    // As the driver starts: folders from the XDG environment, the build's endpoints unless
    // KESTROVAN_CLOUD_API_BASE, KESTROVAN_CLOUD_WEB_BASE, KESTROVAN_TELEMETRY_URL,
    // KESTROVAN_OPENROUTER_ORIGIN, KESTROVAN_OPENAI_ORIGIN, KESTROVAN_ANTHROPIC_ORIGIN or
    // KESTROVAN_GEMINI_ORIGIN override them (an https origin, or plain http on a loopback address),
    // output to stdout.
    static Result<std::unique_ptr<HeadlessApp>> from_environment();
    // `credentials` is the state's credential store (the AI provider keys and the cloud session
    // live there): the driver's is the Secret Service, tests keep theirs in memory; null means the
    // Secret Service.
    static std::unique_ptr<HeadlessApp> create(AppConfig config, AppFolders folders, Output output,
        std::shared_ptr<credentials::CredentialStore> credentials
        = std::make_shared<credentials::MemoryCredentialStore>());

    // The program `open_new_window` starts: by default the editor beside the driver's executable.
    // Tests put a script in its place to see the window being opened without starting an editor.
    void set_editor_executable(std::filesystem::path program) { m_editor_executable = std::move(program); }

    ~HeadlessApp() override;

    // Runs one request line. A synchronous command has replied when this returns; an asynchronous
    // one replies from its task.
    void run_line(std::string_view line);
    // Waits until every asynchronous command and detached task has ended, including tasks that
    // running tasks start. A task that no pool thread has started yet runs here, on the waiting
    // thread, which would otherwise only sleep until a pool thread had run it: a caller that runs
    // one command and waits for it gets its reply without a hand-off to a worker and back.
    void wait_idle();

    AppState& state() { return *m_state; }
    // Tests read the asset folders that opening a project allowed.
    std::set<std::filesystem::path> asset_folders() const;

    const AppConfig& config() const override { return m_config; }
    const AppFolders& folders() const override { return m_folders; }
    Result<void> allow_asset_folder(const std::filesystem::path& folder) override;
    Result<void> open_url(const std::string& url) override;
    Result<std::filesystem::path> editor_executable() const override;
    void spawn(std::function<void()> task) override;
    // Waited for by wait_idle like the tasks of `spawn`.
    void spawn_waiting(std::function<void()> task) override;
    // Not waited for by wait_idle (a subscription lives until it is stopped); the application
    // stops the head subscription and waits for these tasks when it ends.
    void spawn_blocking(std::function<void()> task) override;

private:
    HeadlessApp(AppConfig config, AppFolders folders, Output output,
        std::shared_ptr<credentials::CredentialStore> credentials);
    void print(const std::string& line);
    // A task of `spawn`, run once by whichever takes it first: a pool thread or `wait_idle`.
    struct SpawnedTask;
    void run_spawned(SpawnedTask& task);
    void spawn_on(tasks::Pool& pool, std::function<void()> task);

    AppConfig m_config;
    AppFolders m_folders;
    Output m_output;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<Dispatcher> m_dispatcher;

    std::mutex m_output_mutex;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    size_t m_running = 0;
    size_t m_running_blocking = 0;
    // Spawned tasks in the order they were spawned, until one side takes them.
    std::deque<std::shared_ptr<SpawnedTask>> m_unstarted;
    std::set<std::filesystem::path> m_asset_folders;
    std::optional<std::filesystem::path> m_editor_executable;
};

// An endpoint override: an https origin, or an http origin on a loopback address; no path.
// Returns the origin without a trailing "/".
Result<std::string> checked_endpoint_origin(std::string_view name, std::string_view value);

} // namespace app
