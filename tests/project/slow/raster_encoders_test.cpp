// Image sizes read from files that real encoders write at test time, over sizes that reach into
// every byte and bit field each format has: ImageMagick (libpng, libjpeg-turbo, libwebp, its own
// GIF writer) and FFmpeg (lossless JPEG and its own baseline JPEG writer).

#include "platform/process.h"
#include "project/raster_dimensions.h"
#include "support/temp_dir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using model::AssetDimensions;

namespace {

struct Encoder {
    std::string name;
    std::string extension;
    // Writes a red image of the given size to the given file.
    std::function<process::Options(uint32_t width, uint32_t height, const fs::path& out)> command;
    std::vector<AssetDimensions> sizes;
};

process::Options convert(std::vector<std::string> args)
{
    process::Options options;
    options.program = "convert";
    options.args = std::move(args);
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Piped;
    return options;
}

// `filter` follows the colour source: a pixel format (which also keeps odd sizes, which the
// source alone rounds to even), or more.
process::Options ffmpeg(uint32_t width, uint32_t height, const std::vector<std::string>& codec,
    const fs::path& out, std::string filter)
{
    process::Options options;
    options.program = "ffmpeg";
    options.args = {"-v", "error", "-y", "-f", "lavfi", "-i",
        "color=c=red@0.5:s=" + std::to_string(width) + "x" + std::to_string(height) + "," + filter,
        "-frames:v", "1", "-strict", "-1"};
    options.args.insert(options.args.end(), codec.begin(), codec.end());
    options.args.push_back(out.string());
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Piped;
    return options;
}

std::string geometry(uint32_t width, uint32_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

// Sides below and above 255, odd and even, and one that sets bit 12.
const std::vector<AssetDimensions> common_sizes = {{1, 1}, {256, 255}, {1920, 1080}, {4099, 3}, {3, 4099}};

std::vector<AssetDimensions> with(std::vector<AssetDimensions> extra)
{
    auto sizes = common_sizes;
    sizes.insert(sizes.end(), extra.begin(), extra.end());
    return sizes;
}

std::vector<Encoder> encoders(const fs::path& xmp)
{
    // ImageMagick's policy here stops at 16000 pixels a side; FFmpeg takes the formats' largest.
    const std::vector<AssetDimensions> magick_sizes = with({{16000, 2}, {2, 16000}});
    const auto magick = [](std::vector<std::string> after, std::string prefix = {}) {
        return [after, prefix](uint32_t width, uint32_t height, const fs::path& out) {
            std::vector<std::string> args = {"-size", geometry(width, height), "xc:red"};
            args.insert(args.end(), after.begin(), after.end());
            args.push_back(prefix + out.string());
            return convert(args);
        };
    };
    const auto ff = [](std::vector<std::string> codec, std::string filter = "format=bgr24") {
        return [codec, filter](uint32_t width, uint32_t height, const fs::path& out) {
            return ffmpeg(width, height, codec, out, filter);
        };
    };
    return {
        {"PNG", "png", magick({}), magick_sizes},
        {"FFmpeg PNG", "png", ff({"-c:v", "png"}), {{70000, 1}, {1, 70000}, {0x10203, 3}}},
        {"GIF89a", "gif", magick({}), magick_sizes},
        {"GIF87a", "gif", magick({}, "GIF87:"), magick_sizes},
        {"FFmpeg GIF", "gif", ff({"-c:v", "gif"}), {{65535, 1}, {1, 65535}}},
        {"baseline JPEG", "jpg", magick({}), magick_sizes},
        {"progressive JPEG", "jpeg", magick({"-interlace", "Plane"}), magick_sizes},
        // ImageMagick writes an XMP profile as an APP1 segment, where cameras put EXIF.
        {"JPEG with XMP (APP1) and comment segments", "jpg",
            magick({"-profile", xmp.string(), "-set", "comment", "a comment before the frame"}),
            common_sizes},
        {"FFmpeg baseline JPEG", "jpg", ff({"-c:v", "mjpeg"}), with({{65500, 8}, {8, 65500}})},
        {"lossless JPEG", "jpg", ff({"-c:v", "ljpeg"}), with({{65500, 2}})},
        {"lossy WebP", "webp", magick({}), magick_sizes},
        {"lossless WebP", "webp", magick({"-define", "webp:lossless=true"}), magick_sizes},
        {"extended WebP with alpha", "webp",
            magick({"-alpha", "set", "-channel", "A", "-evaluate", "set", "50%"}), magick_sizes},
        {"extended WebP, animated", "webp", magick({"xc:blue", "-loop", "0"}), common_sizes},
        {"FFmpeg lossy WebP", "webp", ff({"-c:v", "libwebp"}), {{16383, 2}, {2, 16383}}},
        {"FFmpeg lossless WebP", "webp", ff({"-c:v", "libwebp", "-lossless", "1"}), {{16383, 2}, {2, 16383}}},
        {"FFmpeg extended WebP with alpha", "webp", ff({"-c:v", "libwebp"}, "format=rgba"),
            {{16383, 2}, {2, 16383}}},
    };
}

} // namespace

TEST(RasterEncoders, TheSizeOfEveryEncodedImageIsReadBack)
{
    test_support::TempDir dir;
    const fs::path xmp = dir / "profile.xmp";
    std::ofstream(xmp) << R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>)"
                       << R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"></x:xmpmeta><?xpacket end="w"?>)";
    int index = 0;
    for (const auto& encoder : encoders(xmp)) {
        for (const auto& size : encoder.sizes) {
            const fs::path file = dir / ("image" + std::to_string(index++) + "." + encoder.extension);
            const auto ran = process::run_and_collect(encoder.command(size.width, size.height, file));
            if (!ran) GTEST_SKIP() << "cannot run the encoders: " << ran.error();
            ASSERT_TRUE(ran->status.success()) << encoder.name << " " << geometry(size.width, size.height)
                                               << ": " << ran->status.text() << " " << ran->err;
            if (encoder.name.starts_with("JPEG with XMP")) {
                // The frame header must come after the APP1 segment for this to test anything.
                std::ifstream in(file, std::ios::binary);
                const std::string bytes(
                    (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                ASSERT_LT(bytes.find("\xff\xe1"), bytes.find("\xff\xc0"));
            }
            const auto found = project::raster_asset_dimensions(file, encoder.extension);
            ASSERT_TRUE(found) << found.error();
            ASSERT_TRUE(found->has_value()) << encoder.name << " " << geometry(size.width, size.height);
            EXPECT_EQ(found->value(), size)
                << encoder.name << " " << geometry(size.width, size.height) << " read as "
                << geometry(found->value().width, found->value().height);
        }
    }
}

TEST(RasterEncoders, EncoderOutputCutAnywhereNeverReadsPastTheHead)
{
    // Every prefix of a few real files, each held in a buffer of exactly its length so that the
    // sanitizer sees any read past it; a prefix either has no size or the full file's size.
    test_support::TempDir dir;
    const std::vector<std::pair<std::string, process::Options>> files = {
        {"a.jpg",
            convert(
                {"-size", "640x480", "gradient:red-blue", "-interlace", "Plane", (dir / "a.jpg").string()})},
        {"b.webp", convert({"-size", "300x200", "gradient:red-blue", (dir / "b.webp").string()})},
        {"c.gif", convert({"-size", "300x200", "gradient:red-blue", (dir / "c.gif").string()})},
    };
    for (const auto& [name, command] : files) {
        const auto ran = process::run_and_collect(command);
        if (!ran) GTEST_SKIP() << "cannot run the encoders: " << ran.error();
        ASSERT_TRUE(ran->status.success()) << ran->err;
        const fs::path file = dir / name;
        const auto whole = project::raster_asset_dimensions(file, file.extension().string().substr(1));
        ASSERT_TRUE(whole && whole->has_value());
        const auto format = *project::raster_format_for_extension(file.extension().string().substr(1));
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t length = 0; length <= bytes.size(); ++length) {
            const auto exact = std::make_unique<uint8_t[]>(length);
            std::copy_n(bytes.begin(), length, exact.get());
            const auto found = project::raster_dimensions_from_head(std::span(exact.get(), length), format);
            if (found) {
                EXPECT_EQ(*found, **whole) << name << " cut at " << length;
            }
        }
    }
}
