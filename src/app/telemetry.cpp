#include "app/telemetry.h"

#include "app/state.h"
#include "bridge/bridge.h"
#include "bridge/config.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/files.h"

#include <array>
#include <chrono>
#include <limits>
#include <utility>

namespace app {
namespace {

std::string_view event_name(TelemetryEvent event)
{
    return event == TelemetryEvent::FirstLaunch ? "first_launch" : "heartbeat";
}

// now - last > 604,799,999 without overflowing: a difference beyond the 64-bit range is as far
// in the future or the past as it can be.
bool heartbeat_due(int64_t now, std::optional<int64_t> last)
{
    if (!last) return true;
    int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, *last, &elapsed)) return *last < 0;
    return elapsed >= telemetry::heartbeat_interval_ms;
}

} // namespace

// The record is a few hundred bytes; a file far past that is not one this editor wrote.
constexpr uint64_t max_telemetry_file_bytes = uint64_t {1} << 20;

TelemetryState TelemetryState::from_app_config_dir(const std::filesystem::path& config_dir)
{
    TelemetryState state {config_dir / "telemetry.json", TelemetryRecord {}};
    auto text = project::read_file(state.path, max_telemetry_file_bytes);
    if (!text) return state;
    auto record = TelemetryRecord::from_text(*text);
    if (!record) return state;
    state.record = *record;
    // A choice never made is consent by default; only a refusal is remembered as one.
    if (state.record.preference == TelemetryPreference::Unset)
        state.record.preference = TelemetryPreference::Allowed;
    return state;
}

Result<void> TelemetryState::save() const
{
    return project::atomic_write(path, record.to_file_text());
}

TelemetryPayload TelemetryPayload::describe(TelemetryEvent event, int64_t event_at, const AppConfig& config)
{
    return TelemetryPayload {
        .event = event,
        .event_at = event_at,
        .os = std::string(telemetry::operating_system()),
        .arch = std::string(telemetry::architecture()),
        .app_version = config.version,
        .channel = std::string(telemetry::distribution_channel()),
    };
}

json::Value TelemetryPayload::to_json() const
{
    return json::Object {
        {"event", json::Value(event_name(event))},
        {"eventAt", json::Value(static_cast<long long>(event_at))},
        {"os", json::Value(os)},
        {"arch", json::Value(arch)},
        {"appVersion", json::Value(app_version)},
        {"channel", json::Value(channel)},
    };
}

namespace telemetry {

std::string_view operating_system()
{
    return "linux";
}

std::string_view architecture()
{
    // The names Rust's std::env::consts::ARCH gives, which the endpoint already knows.
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__loongarch64)
    return "loongarch64";
#else
    return "unknown";
#endif
}

std::string_view distribution_channel()
{
    return "linux-direct";
}

json::Value status_json(TelemetryPreference preference)
{
    return json::Object {
        {"preference", json::Value(preference_name(preference))},
        {"sendsRandomInstallationId", json::Value(false)},
        {"heartbeatIntervalDays", json::Value(7u)},
        {"collectedFields",
            json::Array {"app version", "operating system", "architecture", "distribution channel"}},
    };
}

Result<json::Value> get_telemetry_status(AppState& state)
{
    const auto guard = TRY(state.telemetry.lock());
    return status_json(guard->record.preference);
}

Result<json::Value> set_telemetry_consent(
    AppHandle& app, AppState& state, bool enabled, const timeutil::Clock& clock)
{
    json::Value status;
    {
        const auto guard = TRY(state.telemetry.lock());
        guard->record.preference = enabled ? TelemetryPreference::Allowed : TelemetryPreference::Denied;
        // On failure the new choice stays in memory for this process; the file keeps the old one.
        TRY(guard->save());
        status = status_json(guard->record.preference);
    }
    app.spawn_waiting([&app, &state, &clock] { report_launch(app, state, clock); });
    return status;
}

void report_launch(AppHandle& app, AppState& state, const timeutil::Clock& clock)
{
    TelemetryEvent event = TelemetryEvent::FirstLaunch;
    int64_t now = 0;
    {
        auto guard = state.telemetry.lock();
        if (!guard) return;
        const TelemetryState& telemetry = **guard;
        if (telemetry.record.preference != TelemetryPreference::Allowed) return;
        now = clock.now_ms();
        if (telemetry.record.first_launch_sent) {
            if (!heartbeat_due(now, telemetry.record.last_heartbeat_at)) return;
            event = TelemetryEvent::Heartbeat;
        }
        // Rewrites a missing or "unset" file as "allowed" before anything leaves the machine.
        (void)telemetry.save();
    }

    // The lock is free while the request is in flight, so a consent change is never held up.
    if (!send_event(app.config(), TelemetryPayload::describe(event, now, app.config()))) return;

    auto guard = state.telemetry.lock();
    if (!guard) return;
    TelemetryState& telemetry = **guard;
    // A refusal given while the report was in flight wins: nothing about this report is kept.
    if (telemetry.record.preference != TelemetryPreference::Allowed) return;
    if (event == TelemetryEvent::FirstLaunch) telemetry.record.first_launch_sent = true;
    telemetry.record.last_heartbeat_at = now;
    (void)telemetry.save();
}

Result<void> send_event(const AppConfig& config, const TelemetryPayload& payload)
{
    auto client = http::Client::create({.timeout = std::chrono::seconds(8)});
    if (!client) return fail("Could not prepare telemetry request: " + client.error());

    http::Request request {
        .method = "POST",
        .url = config.telemetry_base + std::string(endpoint_path),
        .headers = {{"Content-Type", "application/json"}},
        .body = json::to_compact(payload.to_json()),
    };
    // Only the status matters; dropping the response unread closes the connection.
    const auto response = client->open(std::move(request));
    if (!response) return fail("Could not send telemetry: " + response.error());
    if (!http::is_success(response->status()))
        return fail("Telemetry endpoint returned HTTP " + http::status_text(response->status()) + ".");
    return {};
}

} // namespace telemetry

} // namespace app
