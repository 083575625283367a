// Reads arbitrary text as "assets.manifest.json" and checks what must hold whatever the input: an
// error names its position; a manifest that reads writes bytes that read back to the same manifest
// (the array form, which nothing writes, included); and a parsed value reads the same manifest.

#include "fuzz_check.h"
#include "model/assets_manifest.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"

#include <cstdint>
#include <string_view>

namespace {

Result<model::AssetsManifest> read_text(std::string_view text)
{
    return json::from_text<model::AssetsManifest>(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = read_text(text);
    if (!manifest) {
        fuzz::check_positioned(manifest.error());
        return 0;
    }
    fuzz::check_round_trip(*manifest, read_text);

    const auto collapsed = json::parse(text, json::Duplicates::Collapse);
    fuzz::check(collapsed.has_value(), "the manifest read but its text does not parse collapsed");
    const auto borrowed = json::from_value(*collapsed, json::Read<model::AssetsManifest> {});
    if (!borrowed) fuzz::violated("a parsed value refused what the text gave", borrowed.error());
    fuzz::check(*borrowed == *manifest, "a parsed value reads another manifest");
    return 0;
}
