// Reads arbitrary text as a scene's metadata file and checks what must hold whatever the input: an
// error names its position; metadata that reads writes bytes that read back to the same metadata;
// and a parsed value (each key once) reads the same metadata.

#include "fuzz_check.h"
#include "model/scene_metadata.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"

#include <cstdint>
#include <string_view>

namespace {

Result<model::SceneMetadata> read_text(std::string_view text)
{
    return json::from_text<model::SceneMetadata>(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto metadata = read_text(text);
    if (!metadata) {
        fuzz::check_positioned(metadata.error());
        return 0;
    }
    fuzz::check_round_trip(*metadata, read_text);

    const auto collapsed = json::parse(text, json::Duplicates::Collapse);
    fuzz::check(collapsed.has_value(), "the metadata read but its text does not parse collapsed");
    const auto borrowed = json::from_value(*collapsed, json::Read<model::SceneMetadata> {});
    if (!borrowed) fuzz::violated("a parsed value refused what the text gave", borrowed.error());
    fuzz::check(*borrowed == *metadata, "a parsed value reads other metadata");
    return 0;
}
