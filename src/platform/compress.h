#pragma once

// Gzip decompression for the bundled FFmpeg and Brotli for the embedded front end. Every limit is on
// the decompressed size, so a small hostile input cannot fill the disk or the memory.

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <vector>

namespace compression {

// Fills the front of the buffer and returns how many bytes it wrote; 0 means the input has ended.
using Reader = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;
// Takes the next piece of output; an error stops the decompression and is returned as it is.
using Sink = std::function<Result<void>(std::span<const std::uint8_t> bytes)>;

// Decompresses a gzip stream (RFC 1952; members written one after another count as one stream) and
// returns the number of bytes handed to the sink. Errors: the reader's or the sink's own text,
// "the data is not in gzip format", "the gzip data is corrupt: {detail}", "the gzip data ends
// early", or "the decompressed data is larger than {max_output} bytes" (nothing beyond the limit
// reaches the sink).
Result<std::uint64_t> gunzip(const Reader& reader, const Sink& sink, std::uint64_t max_output);
// The same from a stream; a failing stream gives "the compressed data could not be read".
Result<std::uint64_t> gunzip(std::istream& input, const Sink& sink, std::uint64_t max_output);
Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> input, std::uint64_t max_output);

// Quality 0 to 11; 11 is slow and meant for build-time embedding.
Result<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> input, int quality = 11);

// Errors: "the Brotli data is corrupt", "the Brotli data ends early", or "the decompressed data is
// larger than {max_output} bytes".
Result<std::vector<std::uint8_t>> brotli_decompress(
    std::span<const std::uint8_t> input, std::size_t max_output);

} // namespace compression
