// The text of "telemetry.json", kept apart from the reporting so that it builds without the network
// or the application state.

#include "app/telemetry.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <array>
#include <limits>
#include <utility>

namespace app {
namespace {

constexpr std::string_view key_preference = "preference";
constexpr std::string_view key_first_launch_sent = "firstLaunchSent";
constexpr std::string_view key_last_heartbeat_at = "lastHeartbeatAt";

// One table serves both directions, preference_named for reading and preference_name for writing,
// so a name that is written can be read back.
constexpr std::array preferences {
    std::pair {TelemetryPreference::Unset, std::string_view("unset")},
    std::pair {TelemetryPreference::Allowed, std::string_view("allowed")},
    std::pair {TelemetryPreference::Denied, std::string_view("denied")},
};

// The match is exact and case-sensitive: "allowed" is found, while "Allowed" is an error and does
// not fall back to a default.
Result<TelemetryPreference> preference_named(std::string_view name)
{
    for (const auto& [preference, text] : preferences)
        if (text == name) return preference;
    return fail("unknown preference");
}

// The plain string, or the tagged form {"allowed": null} that some writers give a unit variant.
Result<TelemetryPreference> read_preference(const json::Value& value)
{
    if (value.is_string()) return preference_named(value.as_string());
    if (!value.is_object()) return fail("preference is neither a string nor a tagged variant");
    const auto& object = value.as_object();
    // Just one member with a null value passes: {"denied": null} gives Denied, {"denied": true}
    // fails. As from_text keeps repeated keys, {"denied": null, "denied": null} counts as two
    // members and fails too.
    if (object.size() != 1 || !object[0].value.is_null()) return fail("preference variant is not a unit");
    return preference_named(object[0].key);
}

Result<bool> read_first_launch_sent(const json::Value& value)
{
    if (!value.is_bool()) return fail("firstLaunchSent is not a boolean");
    return value.as_bool();
}

Result<std::optional<int64_t>> read_last_heartbeat_at(const json::Value& value)
{
    if (value.is_null()) return std::optional<int64_t> {};
    if (value.is_signed()) return std::optional<int64_t> {value.as_signed()};
    // The bound keeps the cast below from wrapping to a negative time: 9223372036854775807 is
    // accepted, 9223372036854775808 is refused.
    if (value.is_unsigned() && value.as_unsigned() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return std::optional<int64_t> {int64_t(value.as_unsigned())};
    return fail("lastHeartbeatAt is not a 64-bit integer");
}

Result<TelemetryRecord> read_array(const json::Array& elements)
{
    // Position alone tells the values apart, so none may be left out: ["allowed", true, null] is
    // valid, whereas ["allowed", true] fails even though the object form may omit the heartbeat.
    if (elements.size() != 3) return fail("the array form needs exactly three elements");
    TelemetryRecord record;
    record.preference = TRY(read_preference(elements[0]));
    record.first_launch_sent = TRY(read_first_launch_sent(elements[1]));
    record.last_heartbeat_at = TRY(read_last_heartbeat_at(elements[2]));
    return record;
}

Result<TelemetryRecord> read_object(const json::Object& object)
{
    std::optional<TelemetryPreference> preference;
    std::optional<bool> first_launch_sent;
    // The outer optional records that the key was seen, the inner one whether it held a number.
    // With a single optional, a first "lastHeartbeatAt": null would look unseen and a second
    // occurrence would slip past the duplicate check.
    std::optional<std::optional<int64_t>> last_heartbeat_at;
    for (const auto& member : object) {
        if (member.key == key_preference) {
            if (preference) return fail("duplicate preference");
            preference = TRY(read_preference(member.value));
        } else if (member.key == key_first_launch_sent) {
            if (first_launch_sent) return fail("duplicate firstLaunchSent");
            first_launch_sent = TRY(read_first_launch_sent(member.value));
        } else if (member.key == key_last_heartbeat_at) {
            if (last_heartbeat_at) return fail("duplicate lastHeartbeatAt");
            last_heartbeat_at = TRY(read_last_heartbeat_at(member.value));
        }
    }
    // Presence is checked after the loop because the keys may come in whatever order; unknown keys
    // have matched no branch and are ignored.
    if (!preference) return fail("missing preference");
    if (!first_launch_sent) return fail("missing firstLaunchSent");
    // Folds the two levels into one: an absent key and an explicit null both end as an empty
    // heartbeat.
    return TelemetryRecord {*preference, *first_launch_sent, last_heartbeat_at.value_or(std::nullopt)};
}

} // namespace

std::string_view preference_name(TelemetryPreference preference)
{
    for (const auto& [candidate, text] : preferences)
        if (candidate == preference) return text;
    // Reached only by a value outside the enumerators, since the table covers all three.
    return "unset";
}

Result<TelemetryRecord> TelemetryRecord::from_text(std::string_view text)
{
    // Keep every occurrence of a key so a repeated field is seen and refused.
    const auto value = TRY(json::parse(text, json::Duplicates::Keep));
    if (value.is_object()) return read_object(value.as_object());
    if (value.is_array()) return read_array(value.as_array());
    return fail("the record is neither an object nor an array");
}

// Writes one fixed form whatever was read: a record loaded from an array or from a tagged
// preference comes out as an object with a plain string.
std::string TelemetryRecord::to_file_text() const
{
    // A default-constructed Value stands for null, so the key is written even without a heartbeat
    // and reads back as empty.
    json::Value last
        = last_heartbeat_at ? json::Value(static_cast<long long>(*last_heartbeat_at)) : json::Value();
    const json::Value document = json::Object {
        {std::string(key_preference), json::Value(preference_name(preference))},
        {std::string(key_first_launch_sent), json::Value(first_launch_sent)},
        {std::string(key_last_heartbeat_at), std::move(last)},
    };
    return json::to_pretty(document) + "\n";
}

} // namespace app
