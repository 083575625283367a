// The text of "telemetry.json", kept apart from the reporting so that it builds without the network
// or the application state.

#include "app/telemetry_record/telemetry_record.h"

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

#include <array>
#include <utility>

namespace app {
namespace {

constexpr std::array preferences {
    std::pair {TelemetryPreference::Unset, std::string_view("unset")},
    std::pair {TelemetryPreference::Allowed, std::string_view("allowed")},
    std::pair {TelemetryPreference::Denied, std::string_view("denied")},
};

// Read: the plain string, or the tagged form {"allowed": null} that some writers give a unit
// variant. Written as the plain string.
struct PreferenceCodec {
    template<bool Take>
    Result<TelemetryPreference> read_as(json::ValueRef<Take> value, const json::ReadContext& cx) const
    {
        if (value.is_string()) return named(value.as_string(), value, cx);
        if (value.is_object()) {
            const auto& object = value.as_object();
            if (object.size() == 1 && object[0].value.is_null()) return named(object[0].key, value, cx);
        }
        return fail(json::invalid_type(value, "a preference or a unit variant naming one", cx));
    }

    json::Value to_value(TelemetryPreference preference) const { return preference_name(preference); }

private:
    static Result<TelemetryPreference> named(
        std::string_view name, const json::Value& value, const json::ReadContext& cx)
    {
        for (const auto& [preference, text] : preferences)
            if (text == name) return preference;
        return fail(json::invalid_value(value, "`unset`, `allowed` or `denied`", cx));
    }
};

// Other keys are skipped; the array form holds exactly the three values.
const auto record_fields = json::record<TelemetryRecord>("TelemetryRecord",
    json::required("preference", &TelemetryRecord::preference, PreferenceCodec {}),
    json::required("firstLaunchSent", &TelemetryRecord::first_launch_sent),
    json::optional("lastHeartbeatAt", &TelemetryRecord::last_heartbeat_at).null_when_absent())
                               .array_form();

} // namespace

std::string_view preference_name(TelemetryPreference preference)
{
    for (const auto& [candidate, text] : preferences)
        if (candidate == preference) return text;
    return "unset";
}

Result<TelemetryRecord> TelemetryRecord::from_text(std::string_view text)
{
    return json::from_text(text, record_fields);
}

std::string TelemetryRecord::to_file_text() const
{
    return json::to_pretty(json::write(*this, record_fields)) + "\n";
}

} // namespace app
