#pragma once

// The pixel size of an image asset, read from the head of its file without decoding the image:
// PNG, GIF, JPEG and WebP (lossy, lossless and extended). Every other kind of file has no size
// here. A file whose bytes do not match its extension's format, or are cut short or malformed,
// simply has no size: only failing to read the file is an error.
//
// All routines are synchronous, keep no state and are safe from any thread.

#include "model/assets_manifest.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace project {

enum class RasterFormat { Png, Gif, Jpeg, Webp };

// How much of a file the size is looked for in: its first 1 MiB.
inline constexpr size_t raster_head_limit = 1024 * 1024;

// The format an extension (without the dot, any ASCII case) stands for: "png", "gif", "jpg" or
// "jpeg", "webp"; none for anything else, the empty extension included.
std::optional<RasterFormat> raster_format_for_extension(std::string_view extension);

// The width and height stored in a file head of `format`, both at least 1; none when the head does
// not hold them. Reads only inside `head`, whatever its bytes.
std::optional<model::AssetDimensions> raster_dimensions_from_head(
    std::span<const std::uint8_t> head, RasterFormat format);

// Reads the first raster_head_limit bytes of the file (always, whatever the extension) and looks
// for the size of the format that `extension` names. Failure, when the file cannot be opened or
// read: "Could not inspect asset {path}: {error}".
Result<std::optional<model::AssetDimensions>> raster_asset_dimensions(
    const std::filesystem::path& path, std::string_view extension);

} // namespace project
