#pragma once

// The record of "telemetry.json" in the configuration folder: the user's consent to launch
// telemetry and what has been reported. Read and written over the JSON layer alone.

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// "unset" exists only in files written by older versions; loading turns it into Allowed.
enum class TelemetryPreference { Unset, Allowed, Denied };

// "unset", "allowed" or "denied".
std::string_view preference_name(TelemetryPreference preference);

// The content of "telemetry.json".
struct TelemetryRecord {
    TelemetryPreference preference = TelemetryPreference::Allowed;
    // True once the endpoint accepted a "first_launch" report.
    bool first_launch_sent = false;
    // Milliseconds since the Unix epoch of the last accepted report of either kind.
    std::optional<int64_t> last_heartbeat_at;

    // Reads the file's text: an object with "preference" and "firstLaunchSent" required and
    // "lastHeartbeatAt" optional (other keys skipped, one of these three repeated is an error),
    // or an array of the three values in that order. The preference is kept as written.
    // The error texts are for tests only; a file that fails is simply unreadable.
    static Result<TelemetryRecord> from_text(std::string_view text);

    // The file's bytes: the three keys in order, two-space indentation, null for an absent
    // heartbeat, one final line feed.
    std::string to_file_text() const;

    friend bool operator==(const TelemetryRecord&, const TelemetryRecord&) = default;
};

} // namespace app
