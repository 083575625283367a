// The format parsers are kept apart from file access so that they can be fuzzed on their own.

#include "project/raster_dimensions.h"

namespace project {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Field readers; callers check the head's length first.
uint32_t big_endian_16(Bytes head, size_t at)
{
    return uint32_t(head[at]) << 8 | head[at + 1];
}

uint32_t big_endian_32(Bytes head, size_t at)
{
    return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8
        | head[at + 3];
}

uint32_t little_endian_16(Bytes head, size_t at)
{
    return uint32_t(head[at + 1]) << 8 | head[at];
}

uint32_t little_endian_24(Bytes head, size_t at)
{
    return uint32_t(head[at + 2]) << 16 | uint32_t(head[at + 1]) << 8 | head[at];
}

bool starts_with(Bytes head, size_t at, std::string_view expected)
{
    if (head.size() < at || head.size() - at < expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i)
        if (head[at + i] != static_cast<uint8_t>(expected[i])) return false;
    return true;
}

using Size = std::optional<model::AssetDimensions>;

Size png_size(Bytes head)
{
    if (head.size() < 24 || !starts_with(head, 0, "\x89PNG\r\n\x1a\n")) return std::nullopt;
    // The first chunk is IHDR in every valid file; its type is not checked.
    return model::AssetDimensions {big_endian_32(head, 16), big_endian_32(head, 20)};
}

Size gif_size(Bytes head)
{
    if (head.size() < 10 || !(starts_with(head, 0, "GIF89a") || starts_with(head, 0, "GIF87a")))
        return std::nullopt;
    // The logical screen, which frames are placed inside.
    return model::AssetDimensions {little_endian_16(head, 6), little_endian_16(head, 8)};
}

Size webp_size(Bytes head)
{
    if (head.size() < 30 || !starts_with(head, 0, "RIFF") || !starts_with(head, 8, "WEBPVP8"))
        return std::nullopt;
    switch (head[15]) {
    case ' ':
        // A key frame's start code, then 14-bit sizes whose top two bits are the upscaling hint.
        if (!starts_with(head, 23, "\x9d\x01\x2a")) return std::nullopt;
        return model::AssetDimensions {
            head[26] + (head[27] & 0x3Fu) * 256u, head[28] + (head[29] & 0x3Fu) * 256u};
    case 'L':
        // The lossless signature, then 14-bit width and height minus one, packed little-endian.
        if (head[20] != 0x2F) return std::nullopt;
        return model::AssetDimensions {1 + head[21] + (head[22] & 0x3Fu) * 256u,
            1 + (head[22] >> 6u) + head[23] * 4u + (head[24] & 0x0Fu) * 1024u};
    case 'X':
        // The canvas of the extended format, 24-bit sizes minus one.
        return model::AssetDimensions {1 + little_endian_24(head, 24), 1 + little_endian_24(head, 27)};
    default:
        return std::nullopt;
    }
}

bool is_start_of_frame(uint8_t marker)
{
    // 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC (arithmetic conditioning) share the range.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

Size jpeg_size(Bytes head)
{
    if (head.size() < 6 || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
    const size_t length = head.size();
    size_t position = 2;
    while (position + 4 <= length) {
        while (position < length && head[position] != 0xFF)
            ++position;
        while (position < length && head[position] == 0xFF)
            ++position;
        if (position >= length) return std::nullopt;
        const size_t marker_at = position;
        const uint8_t marker = head[marker_at];
        if (marker == 0xD8 || marker == 0xD9) {
            position = marker_at + 1;
            continue;
        }
        if (length - marker_at < 3) return std::nullopt;
        const size_t segment_length = big_endian_16(head, marker_at + 1);
        if (segment_length < 2 || length - marker_at - 1 < segment_length) return std::nullopt;
        if (is_start_of_frame(marker) && segment_length > 6)
            return model::AssetDimensions {
                big_endian_16(head, marker_at + 6), big_endian_16(head, marker_at + 4)};
        position = marker_at + 1 + segment_length;
    }
    return std::nullopt;
}

} // namespace

std::optional<RasterFormat> raster_format_for_extension(std::string_view extension)
{
    const auto is = [extension](std::string_view lower) {
        if (extension.size() != lower.size()) return false;
        for (size_t i = 0; i < lower.size(); ++i) {
            char c = extension[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[i]) return false;
        }
        return true;
    };
    if (is("png")) return RasterFormat::Png;
    if (is("gif")) return RasterFormat::Gif;
    if (is("jpg") || is("jpeg")) return RasterFormat::Jpeg;
    if (is("webp")) return RasterFormat::Webp;
    return std::nullopt;
}

std::optional<model::AssetDimensions> raster_dimensions_from_head(Bytes head, RasterFormat format)
{
    Size size;
    switch (format) {
    case RasterFormat::Png:
        size = png_size(head);
        break;
    case RasterFormat::Gif:
        size = gif_size(head);
        break;
    case RasterFormat::Jpeg:
        size = jpeg_size(head);
        break;
    case RasterFormat::Webp:
        size = webp_size(head);
        break;
    }
    if (!size || size->width == 0 || size->height == 0) return std::nullopt;
    return size;
}

} // namespace project
