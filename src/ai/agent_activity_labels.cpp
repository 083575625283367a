/*
 * Answers each label request with an empty string or no value, and returns stream error text as
 * given, ignoring the number.
 */
#include "ai/agent_activity_labels.h"

namespace ai {

std::string tool_activity_label(const json::Value&)
{
    return {};
}
std::string partial_tool_activity_label(std::string_view)
{
    return {};
}
std::optional<std::string> proactive_pass_activity_label(uint8_t, std::string_view)
{
    return {};
}
std::string agent_stream_error_message(std::string_view error, uint64_t)
{
    return std::string(error);
}

} // namespace ai
