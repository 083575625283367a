#pragma once

// What a test asks of a text that left the core: whether it still holds a run of a secret's bytes
// long enough to count as a leak, whatever the case of its letters.

#include "platform/secret_string.h"

#include <string>
#include <string_view>

namespace test_support {

inline std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string upper_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The first run of `run` bytes of `secret` that `text` holds, whatever the case; empty when none.
inline std::string leaked_run(
    std::string_view text, std::string_view secret, size_t run = crypto::min_secret_run_bytes)
{
    const std::string haystack = lower_ascii(text);
    const std::string needle = lower_ascii(secret);
    for (size_t at = 0; at + run <= needle.size(); ++at)
        if (haystack.find(needle.substr(at, run)) != std::string::npos) return needle.substr(at, run);
    return {};
}

} // namespace test_support
