/*
 * Exercises the gzip decoder and the Brotli functions by round trips, damaged input, output limits
 * and failing callbacks. Payloads come from one deterministic generator and gzip input from zlib
 * itself, so a fault shared by an encoder and decoder of the same code cannot hide in the gzip
 * cases. The streaming form of gunzip pulls packed bytes from a Reader and pushes decoded bytes to
 * a Sink, while other forms take an istream or a whole byte buffer. Failures come back as error
 * texts, which the tests compare word for word.
 */
#include "platform/compress.h"

#include <gtest/gtest.h>
#include <sstream>
#include <zlib.h>

using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Text that compresses well, followed by noise that does not, so the output spans many buffers.
Bytes sample_payload(std::size_t size)
{
    Bytes bytes;
    bytes.reserve(size);
    // The fixed seed makes equal sizes give equal bytes in every run, so a failure can be
    // reproduced.
    std::uint32_t state = 7;
    while (bytes.size() < size) {
        if (bytes.size() < size / 2) {
            const std::string line = "frame " + std::to_string(bytes.size() % 977) + " of the timeline\n";
            bytes.insert(bytes.end(), line.begin(), line.end());
        } else {
            state = state * 1664525 + 1013904223;
            // The top byte is taken because the low bits of a generator that wraps at 2^32 repeat
            // after short periods and would compress.
            bytes.push_back(static_cast<std::uint8_t>(state >> 24));
        }
    }
    // A whole line is appended at a time, so a small size can be overshot: for size 10 the first
    // line alone has 24 bytes and is cut back to 10.
    bytes.resize(size);
    return bytes;
}

// Gzip data made by zlib's own encoder, independent of the decoder under test.
Bytes deflate_with(const Bytes& input, int window_bits)
{
    // Zeroed allocator fields make zlib use its default allocation functions, so they must be set
    // before the init call.
    z_stream z {};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound depends on the window and wrapper settings, so it is asked for after the init. A
    // buffer of that size lets a single deflate call with Z_FINISH reach Z_STREAM_END.
    Bytes out(deflateBound(&z, input.size()));
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes gzip(const Bytes& input)
{
    // Adding 16 to the window bits asks zlib for a gzip header and trailer; MAX_WBITS alone gives
    // the zlib wrapper, which one of the bad inputs below relies on.
    return deflate_with(input, 16 + MAX_WBITS);
}

// Hands out the input a few bytes at a time, as a slow pipe would.
compression::Reader trickle(const Bytes& input, std::size_t step)
{
    // The input is captured by reference and must outlive the reader. The offset lives in the
    // closure, so a reader serves one pass and each decode needs a new one.
    return [&input, step, offset = std::size_t {0}](
               std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
        // With step 7 and 3 bytes left this gives 3, and then 0 on every later call, which is how
        // the reader signals the end.
        const std::size_t length = std::min({step, buffer.size(), input.size() - offset});
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), length, buffer.begin());
        offset += length;
        return length;
    };
}

compression::Sink collect(Bytes& out)
{
    return [&out](std::span<const std::uint8_t> bytes) -> Result<void> {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    };
}

} // namespace

TEST(Gunzip, DataFromZlibsGzipEncoderComesBackWhateverTheReadSizes)
{
    const Bytes payload = sample_payload(300'000);
    const Bytes packed = gzip(payload);
    // A step of 1 splits the gzip header and trailer across reads, 7 falls out of line with field
    // boundaries, and 65536 hands over large pieces.
    for (const std::size_t step : {std::size_t {1}, std::size_t {7}, std::size_t {65536}}) {
        Bytes out;
        const auto total = compression::gunzip(trickle(packed, step), collect(out), payload.size());
        ASSERT_TRUE(total) << total.error();
        EXPECT_EQ(*total, payload.size());
        EXPECT_EQ(out, payload) << "step " << step;
    }
}

TEST(Gunzip, StreamsAndByteBuffersDecodeTheSameWay)
{
    const Bytes payload = sample_payload(100'000);
    const Bytes packed = gzip(payload);
    std::istringstream stream(std::string(packed.begin(), packed.end()));
    Bytes out;
    ASSERT_TRUE(compression::gunzip(stream, collect(out), 1 << 20));
    EXPECT_EQ(out, payload);
    EXPECT_EQ(compression::gunzip(packed, 1 << 20).value(), payload);
}

TEST(Gunzip, AnEmptyPayloadAndConcatenatedMembersDecode)
{
    // A limit of zero still admits a payload of zero bytes.
    EXPECT_EQ(compression::gunzip(gzip({}), 0).value(), Bytes {});

    // Gzip allows members to follow one another, and their contents decode as one run: 14 and 13
    // bytes give 27, well under the limit of 100.
    Bytes packed = gzip(bytes_of("first member, "));
    const Bytes second = gzip(bytes_of("second member"));
    packed.insert(packed.end(), second.begin(), second.end());
    EXPECT_EQ(compression::gunzip(packed, 100).value(), bytes_of("first member, second member"));
}

TEST(Gunzip, BadInputsFailWithTextsThatSayWhatIsWrong)
{
    const Bytes packed = gzip(sample_payload(50'000));
    Bytes truncated(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
    // The trailer is a 4-byte checksum followed by a 4-byte length, so this cut keeps the checksum
    // and loses the length.
    Bytes without_trailer(packed.begin(), packed.end() - 4);
    Bytes bad_checksum = packed;
    // The checksum fills the places from size - 8 to size - 5, so size - 6 is its third byte.
    // Flipping all its bits guarantees a mismatch while the compressed data stays intact.
    bad_checksum[bad_checksum.size() - 6] ^= 0xff;
    Bytes trailing_garbage = packed;
    // Two bytes are added because zlib reads a two-byte magic number before judging a header; they
    // are taken as the start of another member.
    trailing_garbage.push_back('x');
    trailing_garbage.push_back('y');

    // The first 10 bytes used by "header only" are the whole gzip header, as zlib writes no
    // optional fields here, so the data ends just before the compressed part.
    const struct {
        const char* name;
        Bytes input;
        const char* error;
    } cases[] = {
        {"empty", {}, "the data is not in gzip format"},
        {"plain text", bytes_of("hello, world"), "the data is not in gzip format"},
        {"zlib wrapper", deflate_with(bytes_of("hello"), MAX_WBITS), "the data is not in gzip format"},
        {"truncated", truncated, "the gzip data ends early"},
        {"no trailer", without_trailer, "the gzip data ends early"},
        {"header only", Bytes(packed.begin(), packed.begin() + 10), "the gzip data ends early"},
        {"bad checksum", bad_checksum, "the gzip data is corrupt: incorrect data check"},
        {"trailing garbage", trailing_garbage, "the gzip data is corrupt: incorrect header check"},
    };
    for (const auto& c : cases) {
        const auto result = compression::gunzip(c.input, 1 << 20);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(Gunzip, OutputBeyondTheLimitIsRefusedAndNeverReachesTheSink)
{
    const Bytes payload = sample_payload(200'000);
    const Bytes packed = gzip(payload);
    EXPECT_TRUE(compression::gunzip(packed, payload.size()));

    Bytes out;
    // The limit is 199999, one byte short of the payload, whereas the exact size was accepted
    // above.
    const auto result = compression::gunzip(trickle(packed, 4096), collect(out), payload.size() - 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the decompressed data is larger than 199999 bytes");
    // Output decoded before the limit was hit may already have been delivered, so the check is on
    // the amount and not on emptiness.
    EXPECT_LE(out.size(), payload.size() - 1);
}

TEST(Gunzip, ReaderSinkAndStreamFailuresStopTheWork)
{
    const Bytes packed = gzip(sample_payload(200'000));
    const compression::Reader failing_reader = [](std::span<std::uint8_t>) -> Result<std::size_t> {
        return fail("Could not read payload: Input/output error (os error 5)");
    };
    Bytes unused;
    EXPECT_EQ(compression::gunzip(failing_reader, collect(unused), 1 << 20).error(),
        "Could not read payload: Input/output error (os error 5)");

    int calls = 0;
    const compression::Sink full_disk = [&calls](std::span<const std::uint8_t>) -> Result<void> {
        ++calls;
        return fail("No space left on device (os error 28)");
    };
    EXPECT_EQ(compression::gunzip(trickle(packed, 65536), full_disk, 1 << 20).error(),
        "No space left on device (os error 28)");
    // The payload needs many buffers, so a decoder that ignored the sink's error would call it
    // again.
    EXPECT_EQ(calls, 1);

    struct BrokenBuffer : std::streambuf {
        // An istream catches this exception and sets its bad bit instead of passing it on, so the
        // failure has to be told apart from an ordinary end of data by the stream's state.
        int_type underflow() override { throw std::runtime_error("device gone"); }
    } broken;
    std::istream stream(&broken);
    Bytes out;
    EXPECT_EQ(
        compression::gunzip(stream, collect(out), 1 << 20).error(), "the compressed data could not be read");
}

TEST(Brotli, CompressedDataComesBackAtEveryQuality)
{
    const Bytes payload = sample_payload(150'000);
    for (const int quality : {0, 5, 11}) {
        const Bytes packed = compression::brotli_compress(payload, quality).value();
        // Holds at quality 0 too, because half of the payload is repetitive text.
        EXPECT_LT(packed.size(), payload.size());
        EXPECT_EQ(compression::brotli_decompress(packed, payload.size()).value(), payload) << quality;
    }
    // Even an empty payload packs to at least one byte; zero bytes of input count as a truncated
    // stream in the next test.
    const Bytes empty = compression::brotli_compress({}).value();
    EXPECT_EQ(compression::brotli_decompress(empty, 0).value(), Bytes {});
}

TEST(Brotli, CorruptTruncatedOrOversizedDataFails)
{
    const Bytes payload = sample_payload(100'000);
    const Bytes packed = compression::brotli_compress(payload).value();
    Bytes with_garbage = packed;
    with_garbage.push_back(0);

    const struct {
        const char* name;
        Bytes input;
        const char* error;
    } cases[] = {
        {"empty", {}, "the Brotli data ends early"},
        {"truncated", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2)),
            "the Brotli data ends early"},
        {"not brotli", bytes_of("this is plain text, not a compressed stream"), "the Brotli data is corrupt"},
        {"trailing garbage", with_garbage, "the Brotli data is corrupt"},
    };
    for (const auto& c : cases) {
        const auto result = compression::brotli_decompress(c.input, 1 << 20);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }

    const auto too_large = compression::brotli_decompress(packed, payload.size() - 1);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "the decompressed data is larger than 99999 bytes");
    // 12 is the first value above the accepted range, whose two ends are covered by the round
    // trips.
    EXPECT_EQ(compression::brotli_compress(payload, 12).error(), "Brotli quality 12 is outside 0 to 11");
}
