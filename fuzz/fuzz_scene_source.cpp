// A writer model's reply (after four bytes of clip duration) turned into scene source.
// Invariants: no crash or out-of-bounds read; the source begins, after white space, with the
// duration line; converting the source again keeps that line and, unless the source still holds
// another reply shape (a fence, an exported draw function, a JSON object carrying a scene), changes
// nothing but the white space around it.

#include "ai/scene_source/scene_source.h"
#include "fuzz_check.h"
#include "platform/json/reader.h"
#include "platform/text/text.h"

#include <cstdint>
#include <string>

namespace {

void check_begins_with_line(std::string_view source, std::string_view line)
{
    fuzz::check(text::trim_start(source).starts_with(line),
        "the source does not begin with its duration line", source.substr(0, 200));
}

// Whether converting `source` would take a scene out of a JSON object inside it.
bool carries_json_scene(std::string_view source)
{
    const size_t open = source.find('{');
    const size_t close = source.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    auto value = json::parse(source.substr(open, close - open + 1));
    return value && ai::scene_source_from_json(*value).has_value();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    const uint32_t frames = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8
        | static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    const std::string_view reply(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::string line = ai::scene_duration_line(frames);

    const std::string once = ai::source_from_model_output(reply, frames);
    check_begins_with_line(once, line);
    const std::string twice = ai::source_from_model_output(once, frames);
    check_begins_with_line(twice, line);

    const std::string_view trimmed = text::trim(once);
    const bool another_shape = trimmed.find("```") != std::string_view::npos
        || trimmed.find("export") != std::string_view::npos || carries_json_scene(trimmed);
    if (!another_shape)
        fuzz::check(twice == trimmed, "converting again changed the source", once.substr(0, 200));
    return 0;
}
