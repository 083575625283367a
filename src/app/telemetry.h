#pragma once

// Launch telemetry and the user's consent to it ("telemetry.json" in the configuration folder).
// A launch report is the installation's first launch or a weekly heartbeat; it carries the app
// version, operating system, architecture and distribution channel and nothing that identifies
// the user or the installation.

#include "app/telemetry_record/telemetry_record.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/time.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {
class AppHandle;
struct AppConfig;
} // namespace bridge

namespace app {

using bridge::AppConfig;
using bridge::AppHandle;
struct AppState;

// Lives in AppState::telemetry; that lock guards the record and every write of the file.
struct TelemetryState {
    std::filesystem::path path;
    TelemetryRecord record;

    // The state for `config_dir`/telemetry.json. A missing or unreadable file gives allowed, not
    // yet reported; a stored "unset" becomes allowed. Never fails and never writes.
    static TelemetryState from_app_config_dir(const std::filesystem::path& config_dir);

    // Replaces the file with the current record (creating the folder); fails with the text of
    // project::atomic_write.
    Result<void> save() const;
};

enum class TelemetryEvent { FirstLaunch, Heartbeat };

// The body of one report.
struct TelemetryPayload {
    TelemetryEvent event = TelemetryEvent::FirstLaunch;
    int64_t event_at = 0;
    std::string os;
    std::string arch;
    std::string app_version;
    std::string channel;

    // A report of this machine and build.
    static TelemetryPayload describe(TelemetryEvent event, int64_t event_at, const AppConfig& config);

    // {"event","eventAt","os","arch","appVersion","channel"} in that order.
    json::Value to_json() const;
};

namespace telemetry {

inline constexpr int64_t heartbeat_interval_ms = 604'800'000;
inline constexpr std::string_view endpoint_path = "/telemetry/v1/desktop";

// This machine as reports name it: "linux", the architecture as Rust names it ("x86_64",
// "aarch64", ...) and "linux-direct".
std::string_view operating_system();
std::string_view architecture();
std::string_view distribution_channel();

// The reply of both commands: {"preference", "sendsRandomInstallationId", "heartbeatIntervalDays",
// "collectedFields"} in that order.
json::Value status_json(TelemetryPreference preference);

// Command #2. Fails only with the poisoned-lock text "Desktop privacy settings are unavailable.".
Result<json::Value> get_telemetry_status(AppState& state);

// Command #1: stores the choice and, once it is saved, starts report_launch through
// `app.spawn_waiting` (also for a refusal, where the report ends at once). A failed save leaves the new
// choice in memory and starts nothing. `app`, `state` and `clock` must outlive the report task.
Result<json::Value> set_telemetry_consent(
    AppHandle& app, AppState& state, bool enabled, const timeutil::Clock& clock = timeutil::system_clock());

// The launch report task: sends "first_launch" or a due heartbeat when telemetry is allowed and
// records an accepted one. Reports nothing; every failure just ends it. Blocks for at most the
// request's 8-second limit and never holds the telemetry lock while the request is in flight.
void report_launch(AppHandle& app, AppState& state, const timeutil::Clock& clock = timeutil::system_clock());

// One POST of `payload` as compact JSON to `config.telemetry_base` + endpoint_path, within 8 s.
// Fails with "Could not prepare telemetry request: …", "Could not send telemetry: …" or
// "Telemetry endpoint returned HTTP {code} {reason}.".
Result<void> send_event(const AppConfig& config, const TelemetryPayload& payload);

} // namespace telemetry

} // namespace app
