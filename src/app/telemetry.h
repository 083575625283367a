#pragma once

// Launch telemetry and the user's consent to it ("telemetry.json" in the configuration folder).

#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace app {

enum class TelemetryPreference { Unset, Allowed, Denied };

struct TelemetryRecord {
    TelemetryPreference preference = TelemetryPreference::Allowed;
    bool first_launch_sent = false;
    std::optional<int64_t> last_heartbeat_at;
};

struct TelemetryState {
    std::filesystem::path path;
    TelemetryRecord record;
};

}
