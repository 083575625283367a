/*
 * Checks how an image's pixel size is read from the first bytes of a PNG, GIF, JPEG or WebP file,
 * and that content without a usable size gives an empty optional, not an error. The tests enter at
 * two levels: raster_asset_dimensions takes a path and an extension, while
 * raster_dimensions_from_head takes bytes in memory and a format, reached here through parse. Real
 * images share one table with the expected size and the shortest head that yields it. Malformed
 * and extreme heads are built byte by byte, so that one rule of a format can be broken at a time.
 */
#include "project/raster_dimensions.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace project;
using model::AssetDimensions;
using test_support::TempDir;

namespace model {
// Has to sit in the namespace of AssetDimensions, because GoogleTest finds PrintTo by
// argument-dependent lookup. A failed comparison then shows 300 x 261 instead of raw bytes.
void PrintTo(const AssetDimensions& size, std::ostream* out)
{
    *out << size.width << " x " << size.height;
}
} // namespace model

namespace {

using Bytes = std::vector<uint8_t>;
using Size = std::optional<AssetDimensions>;

const fs::path fixtures = fs::path(KESTROVAN_TEST_FIXTURES) / "raster";

Bytes read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string text = out.str();
    return Bytes(text.begin(), text.end());
}

void raster_write_bytes(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a literal, embedded NULs included and the terminating one left out.
template<size_t N>
Bytes bin(const char (&literal)[N])
{
    return Bytes(literal, literal + N - 1);
}

// Parses a copy that ends exactly where the head ends, so that the sanitizer sees any read past it.
Size parse(const Bytes& head, size_t length, RasterFormat format)
{
    // length must not exceed head.size(), since copy_n reads that many bytes from the head. A
    // length of 0 is allowed and gives an empty span.
    const auto exact = std::make_unique<uint8_t[]>(length);
    std::copy_n(head.begin(), length, exact.get());
    return raster_dimensions_from_head(std::span<const uint8_t>(exact.get(), length), format);
}

Size parse(const Bytes& head, RasterFormat format)
{
    return parse(head, head.size(), format);
}

// The size read from a file, which must be readable.
Size read_size(const fs::path& path, std::string_view extension)
{
    const auto found = raster_asset_dimensions(path, extension);
    // The error text is streamed only when the check fails, which is when found holds one. The
    // check is not fatal, so the caller then gets an empty size and still makes its own
    // comparison.
    EXPECT_TRUE(found) << found.error();
    return found ? *found : Size();
}

Size size(uint32_t width, uint32_t height)
{
    // Wrapped in an optional so that it compares directly with a parse result, where Size() means
    // no size. The order is width then height, the reverse of frame().
    return AssetDimensions {width, height};
}

// Images written by real encoders (see fixtures/raster/regenerate), with the head length from
// which each one's size can be read: the fixed headers, or the end of a JPEG's frame segment.
struct Fixture {
    std::string file;
    RasterFormat format;
    AssetDimensions dimensions;
    // The smallest head length that gives a size; one byte less must give none. For a PNG it is
    // 24: 16 bytes up to the end of the chunk type, then two 4-byte fields.
    size_t needed;
};

const std::vector<Fixture>& sample_images()
{
    static const std::vector<Fixture> samples = {
        {"png.png", RasterFormat::Png, {300, 261}, 24}, {"gif89a.gif", RasterFormat::Gif, {300, 261}, 10},
        {"gif87a.gif", RasterFormat::Gif, {37, 23}, 10},
        {"baseline.jpg", RasterFormat::Jpeg, {300, 261}, 177},
        {"progressive.jpg", RasterFormat::Jpeg, {300, 261}, 177}, // 0xC2
        {"lossless.jpg", RasterFormat::Jpeg, {37, 23}, 459}, // 0xC3, after a 0xC4 table
        {"webp-lossy.webp", RasterFormat::Webp, {300, 261}, 30}, // VP8
        {"webp-lossless.webp", RasterFormat::Webp, {300, 261}, 30}, // VP8L
        {"webp-alpha.webp", RasterFormat::Webp, {300, 261}, 30}, // VP8X with ALPH
        {"webp-animated.webp", RasterFormat::Webp, {37, 23}, 30}, // VP8X with ANIM
    };
    return samples;
}

const std::vector<std::pair<std::string, RasterFormat>> raster_extensions = {
    {"png", RasterFormat::Png},
    {"gif", RasterFormat::Gif},
    {"jpg", RasterFormat::Jpeg},
    {"jpeg", RasterFormat::Jpeg},
    {"webp", RasterFormat::Webp},
};

// A minimal JPEG head: SOI, then the given segments as they stand.
Bytes jpeg(std::initializer_list<Bytes> segments)
{
    Bytes out {0xFF, 0xD8};
    for (const auto& segment : segments)
        out.insert(out.end(), segment.begin(), segment.end());
    return out;
}

// A segment with marker `marker` and `payload` after its length field.
Bytes segment(uint8_t marker, const Bytes& payload)
{
    // The length field counts its own two bytes but not the marker, and is stored high byte first.
    // The 9 bytes of frame() give 11, stored as 0x00 0x0B. A payload above 65533 bytes would not
    // fit in the 16 bits.
    const size_t length = payload.size() + 2;
    Bytes out {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A frame header payload: precision 8, then height and width, then one component.
Bytes frame(uint16_t height, uint16_t width)
{
    // JPEG stores the height first, big-endian: frame(1080, 1920) gives 0x04 0x38 and then 0x07
    // 0x80, which has to be read back as 1920 x 1080.
    return {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
        static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 1, 1, 0x11, 0};
}

// A 30-byte WebP head with the given chunk tag letter (byte 15) and bytes 20 to 29.
Bytes webp(char variant, Bytes tail)
{
    Bytes out = bin("RIFF\x40\x00\x00\x00WEBPVP8");
    out.push_back(static_cast<uint8_t>(variant));
    for (const uint8_t b : {0x20, 0x00, 0x00, 0x00})
        out.push_back(b);
    // Pads a short tail with zeros, or cuts a long one, so that the head has 15 + 1 + 4 + 10 = 30
    // bytes whatever the caller passes.
    tail.resize(10, 0);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

} // namespace

// ---- Real images ------------------------------------------------------------------------------

TEST(RasterAssetDimensions, ReadsTheSizeOfImagesWrittenByRealEncoders)
{
    for (const auto& sample : sample_images()) {
        const auto found = raster_asset_dimensions(
            fixtures / sample.file, fs::path(sample.file).extension().string().substr(1));
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, sample.dimensions) << sample.file;
    }
}

TEST(RasterAssetDimensions, TheExtensionsLetterCaseDoesNotMatter)
{
    for (const std::string_view extension : {"PNG", "Png", "pNg"})
        EXPECT_EQ(read_size(fixtures / "png.png", extension), size(300, 261)) << extension;
    for (const std::string_view extension : {"JPG", "JPEG", "Jpeg"})
        EXPECT_EQ(read_size(fixtures / "baseline.jpg", extension), size(300, 261)) << extension;
    EXPECT_EQ(read_size(fixtures / "webp-lossy.webp", "WebP"), size(300, 261));
    EXPECT_EQ(read_size(fixtures / "gif89a.gif", "GIF"), size(300, 261));
}

TEST(RasterAssetDimensions, TheFormatIsChosenByTheExtensionAlone)
{
    // Every sample read as every other raster format has no size, PNG content named picture.jpg
    // included.
    for (const auto& sample : sample_images()) {
        for (const auto& [extension, format] : raster_extensions) {
            const auto found = raster_asset_dimensions(fixtures / sample.file, extension);
            ASSERT_TRUE(found) << found.error();
            // Compares formats and not extension texts, because a JPEG sample must give its size
            // under both jpg and jpeg.
            if (format == sample.format)
                EXPECT_EQ(*found, sample.dimensions) << sample.file << " as " << extension;
            else
                EXPECT_EQ(*found, std::nullopt) << sample.file << " as " << extension;
        }
    }
}

TEST(RasterAssetDimensions, OtherFileTypesHaveNoSize)
{
    // The file behind all of these is a real PNG, so a size here would mean that the content had
    // been consulted. Near misses such as jpe, or png with a trailing dot, count as unknown too.
    for (const std::string_view extension :
        {"svg", "glb", "gltf", "mp4", "webm", "mov", "", "txt", "jpe", "png."}) {
        const auto found = raster_asset_dimensions(fixtures / "png.png", extension);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, std::nullopt) << extension;
    }
}

TEST(RasterAssetDimensions, AnUnreadableFileOfAnyTypeIsTheInspectError)
{
    TempDir dir;
    // The types without a size are listed as well: a missing svg or mp4 must fail, not come back
    // as a file that has no size.
    for (const std::string_view extension : {"png", "jpg", "svg", "mp4", "glb", ""}) {
        const fs::path missing = dir / ("missing." + std::string(extension));
        EXPECT_EQ(raster_asset_dimensions(missing, extension).error(),
            "Could not inspect asset " + missing.string() + ": No such file or directory (os error 2)");
    }
    // A folder opens, and fails on the first read.
    fs::create_directory(dir / "folder.png");
    EXPECT_EQ(raster_asset_dimensions(dir / "folder.png", "png").error(),
        "Could not inspect asset " + (dir / "folder.png").string() + ": Is a directory (os error 21)");
}

TEST(RasterAssetDimensions, AnEmptyFileHasNoSize)
{
    TempDir dir;
    raster_write_bytes(dir / "image.png", {});
    for (const auto& [extension, format] : raster_extensions)
        EXPECT_EQ(read_size(dir / "image.png", extension), Size()) << extension;
}

TEST(RasterAssetDimensions, OnlyTheFirstMebibyteIsLookedAt)
{
    TempDir dir;
    // Padding after the header does not matter.
    Bytes png = read_bytes(fixtures / "png.png");
    png.resize(3 * raster_head_limit, 0xAB);
    raster_write_bytes(dir / "large.png", png);
    EXPECT_EQ(read_size(dir / "large.png", "png"), size(300, 261));

    // A JPEG whose frame header follows large application segments: found while the segment ends
    // inside the first MiB, not when it ends after it.
    const Bytes sample = read_bytes(fixtures / "baseline.jpg");
    const auto with_padding = [&](size_t padding) {
        Bytes out(sample.begin(), sample.begin() + 2);
        while (padding > 0) {
            // 65533 is the largest payload whose length field, payload plus 2, still fits in 16
            // bits, so larger padding is spread over several segments.
            const size_t payload = std::min<size_t>(padding, 65533);
            const Bytes app = segment(0xE5, Bytes(payload, 0x00));
            out.insert(out.end(), app.begin(), app.end());
            padding -= payload;
        }
        out.insert(out.end(), sample.begin() + 2, sample.end());
        return out;
    };
    // The frame segment of the sample ends 177 bytes in; each padding segment adds 4 bytes of marker
    // and length to its payload.
    const size_t frame_end = 177;
    // A full padding segment takes 65533 + 4 = 65537 bytes. For a limit of 1048576 the division
    // gives 15, and one more for the partly filled last segment makes 16.
    const size_t segments = raster_head_limit / 65537 + 1;
    // For the same limit this is 1048576 - 177 - 64 = 1048335, which does take 16 segments, so the
    // frame ends exactly at the limit. One more byte of padding still takes 16 segments and moves
    // the end of the frame one byte past it.
    const size_t fits = raster_head_limit - frame_end - 4 * segments;
    raster_write_bytes(dir / "fits.jpg", with_padding(fits));
    raster_write_bytes(dir / "beyond.jpg", with_padding(fits + 1));
    EXPECT_EQ(read_size(dir / "fits.jpg", "jpg"), size(300, 261));
    EXPECT_EQ(read_size(dir / "beyond.jpg", "jpg"), Size());
}

TEST(RasterDimensionsFromHead, AHeadCutShortOfTheSizeFieldsHasNoSizeAndOneLongEnoughHasIt)
{
    for (const auto& sample : sample_images()) {
        const Bytes bytes = read_bytes(fixtures / sample.file);
        // Without this, a fixture that could not be read would arrive as an empty vector, and the
        // loop would run once at length 0, expect no size and pass.
        ASSERT_GE(bytes.size(), sample.needed) << sample.file;
        for (size_t length = 0; length <= bytes.size(); ++length) {
            const Size found = parse(bytes, length, sample.format);
            if (length < sample.needed)
                EXPECT_EQ(found, std::nullopt) << sample.file << " cut at " << length;
            else
                EXPECT_EQ(found, sample.dimensions) << sample.file << " cut at " << length;
        }
    }
}

// ---- Fixed-layout formats ----------------------------------------------------------------------

TEST(RasterDimensionsFromHead, EveryByteOfTheSignaturesCounts)
{
    struct Case {
        std::string sample;
        RasterFormat format;
        // Positions where changing one bit must lose the size. For WebP these are RIFF, WEBP and
        // the chunk tag, then the start code at 23 to 25 for lossy or the signature byte at 20 for
        // lossless.
        std::vector<size_t> signature_bytes;
    };
    const std::vector<Case> cases = {
        {"png.png", RasterFormat::Png, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"gif89a.gif", RasterFormat::Gif, {0, 1, 2, 3, 4, 5}},
        {"gif87a.gif", RasterFormat::Gif, {0, 1, 2, 3, 4, 5}},
        {"webp-lossy.webp", RasterFormat::Webp, {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 23, 24, 25}},
        {"webp-lossless.webp", RasterFormat::Webp, {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 20}},
        {"webp-alpha.webp", RasterFormat::Webp, {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"baseline.jpg", RasterFormat::Jpeg, {0, 1}},
    };
    for (const auto& c : cases) {
        const Bytes original = read_bytes(fixtures / c.sample);
        for (const size_t at : c.signature_bytes) {
            Bytes changed = original;
            // Flipping the lowest bit does not turn one accepted signature into another: GIF89a
            // with byte 4 changed is GIF88a, and the variant letter L becomes M.
            changed[at] ^= 0x01;
            EXPECT_EQ(parse(changed, c.format), std::nullopt) << c.sample << " byte " << at;
        }
    }
    // The RIFF size and the chunk size (bytes 4 to 7 and 16 to 19) are not checked.
    Bytes webp_sample = read_bytes(fixtures / "webp-lossy.webp");
    for (const size_t at : {4, 5, 6, 7, 16, 17, 18, 19})
        webp_sample[at] = 0xEE;
    EXPECT_EQ(parse(webp_sample, RasterFormat::Webp), size(300, 261));
}

TEST(RasterDimensionsFromHead, ReadsThePngHeaderFieldsWithoutCheckingTheChunkType)
{
    // 16 bytes: the 8-byte signature, the chunk length 13 and the chunk type. Width and height add
    // 8 more, which makes the 24 bytes a PNG head needs.
    Bytes png = bin("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR");
    // Captures png by reference, so the chunk type changed further down shows up in the head built
    // after it.
    const auto with_size = [&](Bytes fields) {
        Bytes out = png;
        out.insert(out.end(), fields.begin(), fields.end());
        return out;
    };
    EXPECT_EQ(parse(with_size({0, 0, 0x07, 0x80, 0, 0, 0x04, 0x38}), RasterFormat::Png), size(1920, 1080));
    EXPECT_EQ(parse(with_size({0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 1}), RasterFormat::Png),
        size(0xFFFFFFFF, 0x80000001));
    EXPECT_EQ(parse(with_size({0, 0, 0, 0, 0, 0, 0x04, 0x38}), RasterFormat::Png), Size());
    EXPECT_EQ(parse(with_size({0, 0, 0x07, 0x80, 0, 0, 0, 0}), RasterFormat::Png), Size());
    png[12] = 'X';
    EXPECT_EQ(parse(with_size({0, 0, 0, 1, 0, 0, 0, 2}), RasterFormat::Png), size(1, 2));
}

TEST(RasterDimensionsFromHead, ReadsTheGifLogicalScreenOfBothVersionsOnly)
{
    // GIF stores its fields low byte first: 0x80 0x07 is 0x0780, or 1920, and 0x38 0x04 is 0x0438,
    // or 1080.
    EXPECT_EQ(parse(bin("GIF89a\x80\x07\x38\x04"), RasterFormat::Gif), size(1920, 1080));
    EXPECT_EQ(parse(bin("GIF87a\xff\xff\x01\x00"), RasterFormat::Gif), size(65535, 1));
    EXPECT_EQ(parse(bin("GIF88a\x80\x07\x38\x04"), RasterFormat::Gif), Size());
    EXPECT_EQ(parse(bin("gif89a\x80\x07\x38\x04"), RasterFormat::Gif), Size());
    EXPECT_EQ(parse(bin("GIF89a\0\0\x38\x04"), RasterFormat::Gif), Size());
    EXPECT_EQ(parse(bin("GIF89a\x80\x07\0\0"), RasterFormat::Gif), Size());
}

TEST(RasterDimensionsFromHead, ReadsEachWebPVariantByItsBitLayout)
{
    struct Case {
        std::string what;
        Bytes head;
        Size expected;
    };
    const Bytes key_frame {0, 0, 0, 0x9D, 0x01, 0x2A}; // bytes 20 to 25
    // Width is in b26 and b27, height in b28 and b29, low byte first with 14 bits each. The upper
    // two bits of b27 and b29 are scale bits, so 0xC7 and 0x07 in b27 both give 1920.
    const auto lossy = [&](uint8_t b26, uint8_t b27, uint8_t b28, uint8_t b29) {
        Bytes tail = key_frame;
        tail.insert(tail.end(), {b26, b27, b28, b29});
        return webp(' ', tail);
    };
    // Lossless packs width - 1 and height - 1 into 14 bits each after the 0x2F byte. 0x3F 0xC0
    // 0x3F 0x00 is 0x003FC03F: the low 14 bits are 63, so the width is 64, and the next 14 are
    // 255, so the height is 256. Extended stores both minus one in 24 bits each from byte 24:
    // 0x00077F is 1919, so the width is 1920. All zeros therefore mean 1 x 1 in these two, while a
    // lossy zero means no size.
    const std::vector<Case> cases = {
        {"lossy", lossy(0x80, 0x07, 0x38, 0x04), size(1920, 1080)},
        {"lossy scale bits ignored", lossy(0x80, 0xC7, 0x38, 0x44), size(1920, 1080)},
        {"lossy largest", lossy(0xFF, 0x3F, 0xFF, 0x3F), size(16383, 16383)},
        {"lossy zero width", lossy(0x00, 0xC0, 0x38, 0x04), Size()},
        {"lossy zero height", lossy(0x80, 0x07, 0x00, 0x40), Size()},
        {"lossy without start code", webp(' ', {0, 0, 0, 0x9D, 0x01, 0x2B, 0x80, 0x07, 0x38, 0x04}), Size()},
        {"lossless", webp('L', {0x2F, 0x3F, 0xC0, 0x3F, 0x00}), size(64, 256)},
        {"lossless smallest", webp('L', {0x2F, 0, 0, 0, 0}), size(1, 1)},
        {"lossless largest", webp('L', {0x2F, 0xFF, 0xFF, 0xFF, 0x0F}), size(16384, 16384)},
        {"lossless ignores the version bits", webp('L', {0x2F, 0x3F, 0xC0, 0x3F, 0xF0}), size(64, 256)},
        {"lossless without signature", webp('L', {0x2E, 0x3F, 0xC0, 0x3F, 0x00}), Size()},
        {"extended", webp('X', {0, 0, 0, 0, 0x7F, 0x07, 0x00, 0x37, 0x04, 0x00}), size(1920, 1080)},
        {"extended zeros", webp('X', {}), size(1, 1)},
        {"extended largest", webp('X', {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
            size(16777216, 16777216)},
        {"other variant", webp('Y', {0x2F, 0x3F, 0xC0, 0x3F, 0x00}), Size()},
        {"lower-case variant", webp('l', {0x2F, 0x3F, 0xC0, 0x3F, 0x00}), Size()},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.head.size(), 30u) << c.what;
        EXPECT_EQ(parse(c.head, RasterFormat::Webp), c.expected) << c.what;
        // The lossless size ends at byte 24, but a head under 30 bytes is turned down for that
        // variant as well.
        EXPECT_EQ(parse(c.head, 29, RasterFormat::Webp), Size()) << c.what << " cut to 29 bytes";
    }
}

// ---- JPEG segments -----------------------------------------------------------------------------

TEST(RasterDimensionsFromHead, ReadsEveryStartOfFrameMarkerAndSkipsTheOthers)
{
    for (int marker = 0xC0; marker <= 0xCF; ++marker) {
        const Bytes head = jpeg({segment(static_cast<uint8_t>(marker), frame(1080, 1920))});
        // 0xC4 defines Huffman tables, 0xC8 is reserved and 0xCC sets arithmetic coding
        // conditions. They lie within the range of the frame markers but carry no size, so they
        // must be skipped even when, as here, their payload looks like a frame.
        const bool is_frame = marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        EXPECT_EQ(parse(head, RasterFormat::Jpeg), is_frame ? size(1920, 1080) : Size())
            << std::hex << marker;
        // A skipped segment is followed to the next one.
        const Bytes then_frame
            = jpeg({segment(static_cast<uint8_t>(marker), frame(1, 1)), segment(0xC0, frame(23, 37))});
        EXPECT_EQ(parse(then_frame, RasterFormat::Jpeg), is_frame ? size(1, 1) : size(37, 23))
            << std::hex << marker;
    }
}

TEST(RasterDimensionsFromHead, WalksJpegSegmentsByTheirLengths)
{
    // The payload contains 0xFF 0xC0 0x00 0x11, which looks like the start of a frame. A plain
    // search for marker bytes would stop there; stepping over the segment by its length does not.
    const Bytes exif = segment(0xE1, bin("Exif\0\0MM\0*\0\0\0\x08\xff\xc0\x00\x11"));
    struct Case {
        std::string what;
        Bytes head;
        Size expected;
    };
    // Stray bytes, fill bytes and markers without a length do not end the walk. A frame of length
    // 6 is passed over, as precision, height and width take 5 bytes beside the field's own 2. A
    // length below 2 cannot cover its own field, and the walk ends there although a good frame
    // follows. A frame must also be whole: one that announces 0x12 bytes with 10 present gives no
    // size, even though its height and width are there.
    const std::vector<Case> cases = {
        {"an EXIF segment before the frame", jpeg({exif, segment(0xC0, frame(1080, 1920))}),
            size(1920, 1080)},
        {"a Huffman table alone", jpeg({segment(0xC4, Bytes(28, 0))}), Size()},
        {"fill bytes before a marker", jpeg({Bytes {0xFF, 0xFF, 0xFF}, segment(0xC2, frame(5, 7))}),
            size(7, 5)},
        {"stray bytes between segments", jpeg({Bytes {0x00, 0x12, 0x34}, segment(0xC1, frame(5, 7))}),
            size(7, 5)},
        {"markers without a length", jpeg({Bytes {0xFF, 0xD8, 0xFF, 0xD9}, segment(0xC0, frame(5, 7))}),
            size(7, 5)},
        {"a frame of length 6 is skipped",
            jpeg({segment(0xC0, Bytes {8, 0, 5, 0}), segment(0xC0, frame(2, 3))}), size(3, 2)},
        {"a frame of height 0", jpeg({segment(0xC0, frame(0, 7))}), Size()},
        {"a frame of width 0", jpeg({segment(0xC0, frame(7, 0))}), Size()},
        {"the largest frame", jpeg({segment(0xC0, frame(65535, 65535))}), size(65535, 65535)},
        {"a length below 2", jpeg({Bytes {0xFF, 0xE0, 0x00, 0x01}, segment(0xC0, frame(5, 7))}), Size()},
        // After fill bytes the marker can sit 2 bytes before the end, with half a length field.
        {"half a length field", jpeg({Bytes {0xFF, 0xFF, 0xFF, 0xC0, 0x00}}), Size()},
        {"a segment running past the head", jpeg({Bytes {0xFF, 0xE0, 0x00, 0x40, 0, 0}}), Size()},
        {"a frame running past the head", jpeg({Bytes {0xFF, 0xC0, 0x00, 0x12, 8, 0, 5, 0, 7, 1, 1, 0x11}}),
            Size()},
        {"no marker at all", jpeg({Bytes(40, 0x00)}), Size()},
        {"fill bytes to the end", jpeg({Bytes(40, 0xFF)}), Size()},
        {"an end marker then nothing", jpeg({Bytes {0xFF, 0xD9, 0, 0}}), Size()},
        {"an end-of-image start", Bytes {0xFF, 0xD9, 0xFF, 0xC0, 0x00, 0x11, 8, 0, 5, 0, 7, 1, 1, 0x11, 0},
            Size()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.head, RasterFormat::Jpeg), c.expected) << c.what;
}

TEST(RasterFormatForExtension, KnowsFiveExtensionsInAnyAsciiCase)
{
    for (const auto& [extension, format] : raster_extensions) {
        EXPECT_EQ(raster_format_for_extension(extension), format);
        std::string upper = extension;
        for (auto& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(raster_format_for_extension(upper), format);
    }
    // Near misses: a prefix, a longer word, a leading dot and a trailing space. The whole text has
    // to match, with nothing trimmed.
    for (const std::string_view other : {"", "svg", "jpe", "pngx", ".png", "png ", "tif", "webm"})
        EXPECT_EQ(raster_format_for_extension(other), std::nullopt) << other;
}
