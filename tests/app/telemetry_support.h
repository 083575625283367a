#pragma once

// An application handle without a window for the telemetry tests: its configuration points the
// telemetry endpoint wherever the test says, and spawned tasks wait in a queue until the test runs
// them, so a test decides exactly when a report happens.

#include "app/state.h"
#include "app/telemetry.h"
#include "bridge/bridge.h"
#include "bridge/config.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telemetry_test {

class TestApp final : public bridge::AppHandle {
public:
    explicit TestApp(std::string telemetry_base = "http://127.0.0.1:9")
    {
        m_config.product_name = "Kestrovan";
        m_config.version = "0.1.9";
        m_config.identifier = "com.kestrovan.studio";
        m_config.telemetry_base = std::move(telemetry_base);
    }

    const bridge::AppConfig& config() const override { return m_config; }
    const bridge::AppFolders& folders() const override { return m_folders; }
    Result<void> allow_asset_folder(const std::filesystem::path&) override { return {}; }
    Result<void> open_url(const std::string&) override { return fail("No browser in tests."); }
    Result<std::filesystem::path> editor_executable() const override { return fail("No editor in tests."); }
    void spawn(std::function<void()> task) override
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(task));
    }
    void spawn_waiting(std::function<void()> task) override { spawn(std::move(task)); }

    size_t pending() const
    {
        std::lock_guard lock(m_mutex);
        return m_pending.size();
    }

    // Runs the spawned tasks on this thread, in the order they were spawned; returns how many ran.
    size_t run_pending()
    {
        size_t ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_pending.empty()) return ran;
                task = std::move(m_pending.front());
                m_pending.erase(m_pending.begin());
            }
            task();
            ++ran;
        }
    }

private:
    bridge::AppConfig m_config;
    bridge::AppFolders m_folders;
    mutable std::mutex m_mutex;
    std::vector<std::function<void()>> m_pending;
};

inline std::unique_ptr<app::AppState> make_state(const std::filesystem::path& config_dir)
{
    return std::make_unique<app::AppState>(config_dir / "conversations", app::AiRuntimeState {},
        app::TelemetryState::from_app_config_dir(config_dir));
}

inline std::optional<std::string> read_consent_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_consent_text(const std::filesystem::path& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The consent file's exact bytes for a record.
inline std::string file_text(
    std::string_view preference, bool first_launch_sent, std::string_view last_heartbeat_at)
{
    std::ostringstream out;
    out << "{\n  \"preference\": \"" << preference
        << "\",\n  \"firstLaunchSent\": " << (first_launch_sent ? "true" : "false")
        << ",\n  \"lastHeartbeatAt\": " << last_heartbeat_at << "\n}\n";
    return out.str();
}

// Marks the telemetry lock poisoned the way a real fault would: a holder unwinding by exception.
inline void poison_telemetry_lock(app::AppState& state)
{
    try {
        auto guard = state.telemetry.lock();
        throw std::runtime_error("fault while holding the telemetry lock");
    } catch (const std::runtime_error&) {
    }
}

} // namespace telemetry_test
