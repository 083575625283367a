#pragma once

// Small text tests that the classification, guidance and source-context rules share.

#include <initializer_list>
#include <optional>
#include <string_view>

namespace ai {

inline bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts)
{
    for (const std::string_view part : parts)
        if (contains(text, part)) return true;
    return false;
}

// The text between the first `open` and the first `close` after it; nothing when either is missing.
inline std::optional<std::string_view> text_between(
    std::string_view text, std::string_view open, std::string_view close)
{
    const size_t at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t from = at + open.size();
    const size_t end = text.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(from, end - from);
}

// `text` without the bytes at both ends for which `keep` is false.
template<class Keep>
std::string_view trim_bytes_outside(std::string_view text, Keep keep)
{
    while (!text.empty() && !keep(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && !keep(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace ai
