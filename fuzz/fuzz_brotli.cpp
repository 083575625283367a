// Decompresses arbitrary bytes as Brotli and compresses them, and checks what must hold whatever the
// input: a limit of exactly the output's size is enough and one byte less is refused with the
// limit's text; a stream that decodes is refused with a byte after it and ends early without its
// last byte; and whatever the encoder makes of the input decompresses back to it.

#include "fuzz_check.h"
#include "platform/compress.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <span>
#include <vector>

namespace {

constexpr size_t output_limit = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // The two fast qualities: the round trip checks the wrapper, not the encoder, and the larger
    // qualities spend most of each run setting up their tables.
    const int quality = data[0] % 2;
    const std::span<const uint8_t> input(data + 1, size - 1);

    const auto output = compression::brotli_decompress(input, output_limit);
    if (output) {
        const auto exact = compression::brotli_decompress(input, output->size());
        fuzz::check(exact && *exact == *output, "a limit of the output's size is not enough");
        if (!output->empty()) {
            const auto under = compression::brotli_decompress(input, output->size() - 1);
            fuzz::check(!under
                    && under.error()
                        == fmt::format("the decompressed data is larger than {} bytes", output->size() - 1),
                "a limit below the output's size is not refused");
        }
        std::vector<uint8_t> longer(input.begin(), input.end());
        longer.push_back(0);
        const auto trailing = compression::brotli_decompress(longer, output_limit);
        fuzz::check(!trailing && trailing.error() == "the Brotli data is corrupt",
            "a byte after the stream is taken");
        const auto shorter = compression::brotli_decompress(input.first(input.size() - 1), output_limit);
        fuzz::check(!shorter && shorter.error() == "the Brotli data ends early",
            "a stream without its last byte is taken", shorter ? "" : shorter.error());
    } else {
        const auto& error = output.error();
        fuzz::check(error == "the Brotli data is corrupt" || error == "the Brotli data ends early"
                || error == fmt::format("the decompressed data is larger than {} bytes", output_limit),
            "an unknown error", error);
    }

    const auto packed = compression::brotli_compress(input, quality);
    if (!packed) fuzz::violated("compression failed", packed.error());
    const auto unpacked = compression::brotli_decompress(*packed, input.size());
    fuzz::check(unpacked && std::equal(unpacked->begin(), unpacked->end(), input.begin(), input.end()),
        "compressed input does not decompress to itself", unpacked ? "" : unpacked.error());
    return 0;
}
