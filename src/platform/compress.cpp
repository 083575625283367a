/*
 * Decompresses gzip through zlib and converts Brotli both ways. The stream and memory forms of
 * gunzip only wrap their data as a reader or sink; the decoding loop is in the reader form, which
 * pulls input, inflates it and hands over each piece. Brotli works on input that is wholly in
 * memory. Both decoders check the size limit before a piece is passed on or stored.
 */
#include "platform/compress.h"

#include <algorithm>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <cstring>
#include <fmt/format.h>
#include <istream>
#include <memory>
#include <zlib.h>

namespace compression {

namespace {

// Size of each gzip buffer; it must also fit zlib's uInt counters, to which it is cast.
constexpr std::size_t chunk_size = 64 * 1024;

std::string too_large(std::uint64_t max_output)
{
    return fmt::format("the decompressed data is larger than {} bytes", max_output);
}

// Owns the zlib state for one gunzip call, so every early return releases it. It cannot be copied,
// since two copies would end the same state and zlib's state points back to its z_stream. start()
// must succeed before the stream is used.
class Inflater {
public:
    Inflater() = default;
    ~Inflater()
    {
        if (m_live) inflateEnd(&m_stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    Result<void> start()
    {
        // 16 + MAX_WBITS: a gzip wrapper only, with the largest window.
        const int status = inflateInit2(&m_stream, 16 + MAX_WBITS);
        if (status != Z_OK) return fail(fmt::format("the gzip decoder could not start ({})", status));
        // Set only after a successful start, so that the destructor does not end a stream that was
        // never set up.
        m_live = true;
        return {};
    }

    z_stream& stream() { return m_stream; }

private:
    // The zeroed fields matter: null allocators make zlib use its own, and zero avail_in makes the
    // first round of gunzip read input.
    z_stream m_stream {};
    bool m_live = false;
};

struct BrotliDecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

// Output goes to the sink as it is decoded, so on a late error the sink has already received the
// earlier pieces; the caller must discard them if it needs all or nothing.
Result<std::uint64_t> gunzip(const Reader& reader, const Sink& sink, std::uint64_t max_output)
{
    Inflater inflater;
    TRY(inflater.start());
    z_stream& z = inflater.stream();

    const auto input = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    const auto output = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    std::uint64_t total = 0;
    std::uint64_t members_done = 0;
    // Tells an end of input between members, which is a proper end, from one inside a member,
    // which is truncation.
    bool in_member = false;
    bool end_of_input = false;
    // zlib may hold decoded bytes back when the output buffer fills; it must be asked again even
    // when no input is left.
    bool output_was_full = false;

    for (;;) {
        // Input is refilled only once zlib has used it all, because the refill overwrites the
        // buffer from its front. After a 0 the reader is not called again.
        if (z.avail_in == 0 && !end_of_input) {
            // The clamp keeps zlib inside the buffer even if a reader reports more than it was
            // offered.
            const std::size_t got = std::min(TRY(reader(std::span(input.get(), chunk_size))), chunk_size);
            if (got == 0) end_of_input = true;
            z.next_in = input.get();
            z.avail_in = static_cast<uInt>(got);
        }
        if (z.avail_in == 0 && end_of_input && !output_was_full) {
            if (in_member) return fail("the gzip data ends early");
            if (members_done == 0) return fail("the data is not in gzip format");
            return total;
        }
        // Any byte after a finished member counts as the start of another, so one stray byte at
        // the end gives "the gzip data ends early".
        if (z.avail_in > 0) in_member = true;

        z.next_out = output.get();
        z.avail_out = static_cast<uInt>(chunk_size);
        const int status = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = chunk_size - z.avail_out;
        output_was_full = z.avail_out == 0;
        if (produced > 0) {
            // Written as a subtraction so that it cannot overflow; total never exceeds max_output.
            // With a limit of 100 and 90 already delivered, a piece of 10 passes and one of 11
            // fails before the sink sees it.
            if (produced > max_output - total) return fail(too_large(max_output));
            TRY(sink(std::span<const std::uint8_t>(output.get(), produced)));
            total += produced;
        }

        switch (status) {
        case Z_OK:
        case Z_BUF_ERROR: // no progress without more input, which the next round reads
            break;
        case Z_STREAM_END:
            ++members_done;
            in_member = false;
            output_was_full = false;
            // The reset keeps next_in and avail_in, so input left over in the buffer is decoded as
            // the next member.
            inflateReset(&z);
            break;
        case Z_DATA_ERROR: {
            const std::string detail = z.msg ? z.msg : "invalid data";
            // A bad header means "not gzip" only before the first member is complete; after that
            // the same zlib text is reported as corruption.
            if (members_done == 0
                && (detail == "incorrect header check" || detail == "unknown compression method"))
                return fail("the data is not in gzip format");
            return fail(fmt::format("the gzip data is corrupt: {}", detail));
        }
        case Z_MEM_ERROR:
            return fail("the gzip decoder ran out of memory");
        default:
            return fail(
                fmt::format("the gzip data is corrupt: {}", z.msg ? z.msg : "unexpected decoder state"));
        }
    }
}

Result<std::uint64_t> gunzip(std::istream& input, const Sink& sink, std::uint64_t max_output)
{
    const Reader reader = [&input](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        input.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        // A short read at the end sets failbit and eofbit, which is normal here; only badbit is an
        // error. A stream of 70000 bytes yields 65536, then 4464, then 0.
        if (input.bad()) return fail("the compressed data could not be read");
        return static_cast<std::size_t>(input.gcount());
    };
    return gunzip(reader, sink, max_output);
}

Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> input, std::uint64_t max_output)
{
    std::size_t offset = 0;
    const Reader reader = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        const std::size_t length = std::min(buffer.size(), input.size() - offset);
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (length > 0) std::memcpy(buffer.data(), input.data() + offset, length);
        offset += length;
        return length;
    };
    std::vector<std::uint8_t> out;
    const Sink sink = [&out](std::span<const std::uint8_t> bytes) -> Result<void> {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    };
    TRY(gunzip(reader, sink, max_output));
    return out;
}

Result<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> input, int quality)
{
    if (quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY)
        return fail(fmt::format(
            "Brotli quality {} is outside {} to {}", quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY));
    // The encoder reports 0 when the bound would overflow size_t; otherwise the bound is large
    // enough for any result.
    const std::size_t bound = BrotliEncoderMaxCompressedSize(input.size());
    if (bound == 0) return fail(fmt::format("{} bytes are too many to compress in one piece", input.size()));
    std::vector<std::uint8_t> out(bound);
    // Goes in as the buffer's capacity and comes back as the compressed length, to which the
    // vector is then cut.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
            input.data(), &size, out.data()))
        return fail("Brotli compression failed");
    out.resize(size);
    return out;
}

Result<std::vector<std::uint8_t>> brotli_decompress(
    std::span<const std::uint8_t> input, std::size_t max_output)
{
    const std::unique_ptr<BrotliDecoderState, BrotliDecoderFree> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return fail("the Brotli decoder could not start");

    std::vector<std::uint8_t> out;
    std::size_t available_in = input.size();
    const std::uint8_t* next_in = input.data();
    for (;;) {
        // No output buffer of ours: the decoder keeps its output until it is taken below.
        std::size_t available_out = 0;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
        while (BrotliDecoderHasMoreOutput(decoder.get())) {
            std::size_t size = 0;
            // The pointer belongs to the decoder and is valid only until its next call, so the
            // bytes are copied out at once.
            const std::uint8_t* bytes = BrotliDecoderTakeOutput(decoder.get(), &size);
            if (size > max_output - out.size()) return fail(too_large(max_output));
            out.insert(out.end(), bytes, bytes + size);
        }
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // One Brotli stream must fill the input exactly; unlike gunzip, leftover bytes are an
            // error.
            if (available_in != 0) return fail("the Brotli data is corrupt");
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        // The first call already offered the whole input, so a request for more means it was cut
        // short.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            return fail("the Brotli data ends early");
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return fail("the Brotli data is corrupt");
        }
    }
}

} // namespace compression
