// Reads arbitrary text as "project.json" and checks what must hold whatever the input: an error
// names its position; a manifest that reads writes bytes that read back to the same manifest; and
// the forms that come without text (a parsed value, buffered content) read the same manifest.

#include "fuzz_check.h"
#include "model/project_manifest.h"
#include "platform/json/reader.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = model::ProjectManifest::from_text(text);
    if (!manifest) {
        // A text that is not JSON at all fails in the reader, which positions its errors too.
        fuzz::check_positioned(manifest.error());
        return 0;
    }
    fuzz::check_round_trip(
        *manifest, [](std::string_view t) { return model::ProjectManifest::from_text(t); });

    const auto kept = json::parse(text, json::Duplicates::Keep);
    fuzz::check(kept.has_value(), "the manifest read but its text does not parse");
    const auto buffered = model::ProjectManifest::from_buffered(*kept);
    if (!buffered) fuzz::violated("buffered content refused what the text gave", buffered.error());
    fuzz::check(*buffered == *manifest, "buffered content reads another manifest",
        json::to_compact(buffered->to_json()) + " from text: " + json::to_compact(manifest->to_json()));

    // A parsed value has each key once: the last of a repeated unknown key, as text reading keeps.
    const auto collapsed = json::parse(text, json::Duplicates::Collapse);
    fuzz::check(collapsed.has_value(), "the manifest read but its text does not parse collapsed");
    const auto borrowed = model::ProjectManifest::from_value(*collapsed);
    if (!borrowed) fuzz::violated("a parsed value refused what the text gave", borrowed.error());
    fuzz::check(*borrowed == *manifest, "a parsed value reads another manifest",
        json::to_compact(borrowed->to_json()) + " from text: " + json::to_compact(manifest->to_json()));
    auto handed = *collapsed;
    const auto taken = model::ProjectManifest::from_value(std::move(handed));
    fuzz::check(taken.has_value() && *taken == *borrowed, "a handed-over value reads another manifest");
    return 0;
}
