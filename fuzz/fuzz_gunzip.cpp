// Gunzips arbitrary bytes and gzips them, and checks what must hold whatever the input: the outcome
// does not depend on how the reader hands out the input (all at once, or in pieces of sizes the
// input chooses); nothing beyond the output limit reaches the sink, a limit of exactly the output's
// size is enough and one byte less is refused with the limit's text; and whatever zlib's gzip
// writer makes of the input decompresses back to it.

#include "fuzz_check.h"
#include "platform/compress.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <span>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

constexpr uint64_t output_limit = 1 << 20;

struct Outcome {
    std::vector<uint8_t> output;
    std::string error;
};

// Hands the input out in pieces whose sizes cycle through `pieces` (a 0 piece is skipped: a reader
// returns 0 only at the end).
Outcome gunzip_in_pieces(std::span<const uint8_t> input, std::span<const uint8_t> pieces, uint64_t limit)
{
    size_t offset = 0;
    size_t turn = 0;
    const compression::Reader reader = [&](std::span<uint8_t> buffer) -> Result<size_t> {
        size_t length = std::min(buffer.size(), input.size() - offset);
        if (!pieces.empty())
            length = std::min<size_t>(length, std::max<uint8_t>(pieces[turn++ % pieces.size()], 1));
        if (length > 0) std::memcpy(buffer.data(), input.data() + offset, length);
        offset += length;
        return length;
    };
    Outcome outcome;
    const compression::Sink sink = [&](std::span<const uint8_t> bytes) -> Result<void> {
        outcome.output.insert(outcome.output.end(), bytes.begin(), bytes.end());
        fuzz::check(outcome.output.size() <= limit, "the sink got more than the limit");
        return {};
    };
    const auto total = compression::gunzip(reader, sink, limit);
    if (!total) {
        outcome.error = total.error();
        return outcome;
    }
    fuzz::check(*total == outcome.output.size(), "the count is not what the sink got");
    return outcome;
}

std::vector<uint8_t> gzip(std::span<const uint8_t> input, int level)
{
    z_stream z {};
    fuzz::check(
        deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
    std::vector<uint8_t> out(deflateBound(&z, input.size()) + 32);
    z.next_in = const_cast<uint8_t*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    fuzz::check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    // The first four bytes choose the reader's piece sizes; the rest is the stream.
    const std::span<const uint8_t> pieces(data, 4);
    const std::span<const uint8_t> input(data + 4, size - 4);

    const Outcome whole = gunzip_in_pieces(input, {}, output_limit);
    const Outcome cut = gunzip_in_pieces(input, pieces, output_limit);
    fuzz::check(cut.error == whole.error, "the reader's pieces change the error", cut.error);
    if (whole.error.empty()) {
        fuzz::check(cut.output == whole.output, "the reader's pieces change the output");
        const auto exact = compression::gunzip(input, whole.output.size());
        fuzz::check(exact && *exact == whole.output, "a limit of the output's size is not enough");
        if (!whole.output.empty()) {
            const auto under = compression::gunzip(input, whole.output.size() - 1);
            fuzz::check(!under
                    && under.error()
                        == fmt::format(
                            "the decompressed data is larger than {} bytes", whole.output.size() - 1),
                "a limit below the output's size is not refused");
        }
    }

    const std::vector<uint8_t> packed = gzip(input, data[0] % 10);
    const auto unpacked = compression::gunzip(packed, input.size());
    fuzz::check(unpacked && std::equal(unpacked->begin(), unpacked->end(), input.begin(), input.end()),
        "gzip output does not decompress to its input", unpacked ? "" : unpacked.error());
    return 0;
}
