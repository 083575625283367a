/*
 * Keeps request headers for lookup and builds the text replies, where json goes through json_text
 * so that the scrub sits in one place.
 */
#include "bridge/bridge.h"

#include "platform/json/writer.h"
#include "platform/secret_string.h"

#include <strings.h>

namespace bridge {

void Headers::add(std::string name, std::string value)
{
    m_entries.emplace_back(std::move(name), std::move(value));
}

const std::string* Headers::find(std::string_view name) const
{
    for (const auto& [key, value] : m_entries) {
        // Equal sizes are needed first, or "content" would match "Content-Type" on its first seven
        // characters.
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
            return &value;
    }
    return nullptr;
}

Reply Reply::json(const json::Value& value)
{
    return json_text(json::to_compact(value));
}

Reply Reply::json_text(std::string text)
{
    return {Kind::Json, crypto::scrub(std::move(text))};
}

Reply Reply::error(std::string message)
{
    return {Kind::Error, crypto::scrub(std::move(message))};
}

} // namespace bridge
