#pragma once

// Small pieces shared by the record writers of this module: members appended in the order the
// writer calls them, optional members left out when absent, lists always written.

#include "platform/json/record.h"
#include "platform/json/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace model::writing {

inline void put(json::Object& object, std::string_view key, json::Value value)
{
    object.push_back(std::string(key), std::move(value));
}

// An absent value writes no member at all, never null.
template<class T>
void put_optional(json::Object& object, std::string_view key, const std::optional<T>& value)
{
    if (!value) return;
    if constexpr (requires { value->to_json(); })
        put(object, key, value->to_json());
    else
        put(object, key, json::Value(*value));
}

inline json::Value strings(const std::vector<std::string>& items)
{
    json::Array out;
    out.reserve(items.size());
    for (const auto& item : items)
        out.emplace_back(item);
    return out;
}

template<class T>
json::Value records(const std::vector<T>& items)
{
    json::Array out;
    out.reserve(items.size());
    for (const auto& item : items)
        out.push_back(item.to_json());
    return out;
}

// Members outside the record's own keys, after them, in the map's (byte) order. Reading never puts
// an own key into the map; code that fills it by hand must not either.
inline void put_extra(json::Object& object, const json::Extra& extra)
{
    for (const auto& [key, value] : extra)
        object.push_back(key, value);
}

} // namespace model::writing
