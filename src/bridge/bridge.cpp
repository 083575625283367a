#include "bridge/bridge.h"

#include "platform/json/writer.h"

#include <strings.h>

namespace bridge {

void Headers::add(std::string name, std::string value)
{
    m_entries.emplace_back(std::move(name), std::move(value));
}

const std::string* Headers::find(std::string_view name) const
{
    for (const auto& [key, value] : m_entries) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
            return &value;
    }
    return nullptr;
}

Reply Reply::json(const json::Value& value)
{
    return {Kind::Json, json::to_compact(value)};
}

} // namespace bridge
