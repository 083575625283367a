/*
 * Checks two steps of an export: reading the request out of JSON, and turning it into FFmpeg's
 * argument list. The reader tests parse text, pass the value to ExportSessionRequest::read and
 * compare either the fields or the exact error text. The argument tests skip the JSON, build a
 * request directly and look at the list export_args returns, partly by fixed position, so an
 * argument added near the front shifts what they look at. No FFmpeg is started here.
 */
#include "export/request.h"
#include "platform/json/reader.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A parse error and a reader error come back through the same Result, so a test that only expects
// failure does not tell the two apart.
Result<export_::ExportSessionRequest> read(std::string_view text)
{
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    return export_::ExportSessionRequest::read(*value, json::ReadContext::of_value());
}

// The fixed values are those of the array texts below, so a parsed request can be compared whole
// with ==.
export_::ExportSessionRequest request(std::optional<std::string> format, std::optional<bool> transparent)
{
    return {"Launch", 30, 1920, 1080, 300, std::move(format), transparent};
}

} // namespace

TEST(ExportSessionRequest, ReadsAnObjectWithTheTwoOptionalKeysAbsentAsMp4WithoutAlpha)
{
    auto read_request
        = read(R"({"name":" Launch ","fps":30,"width":1920,"height":1080,"totalFrames":300,"extra":1})");
    // The name keeps its outer spaces and the unknown key "extra" is passed over: the reader
    // neither trims nor refuses here.
    ASSERT_TRUE(read_request) << read_request.error();
    EXPECT_EQ(read_request->name, " Launch ");
    EXPECT_EQ(read_request->container(), "mp4");
    EXPECT_FALSE(read_request->keeps_alpha());
    EXPECT_EQ(read_request->total_frames, 300u);

    // An explicit null counts as an absent key, so both optionals stay empty.
    auto with_nulls = read(
        R"({"name":"a","fps":1,"width":2,"height":3,"totalFrames":4,"format":null,"transparent":null})");
    ASSERT_TRUE(with_nulls) << with_nulls.error();
    EXPECT_FALSE(with_nulls->format.has_value());
    EXPECT_FALSE(with_nulls->transparent.has_value());
}

TEST(ExportSessionRequest, ReadsTheArrayFormWithFiveToSevenElements)
{
    auto five = read(R"(["Launch",30,1920,1080,300])");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(*five, request(std::nullopt, std::nullopt));
    auto seven = read(R"(["Launch",30,1920,1080,300,"webm",true])");
    ASSERT_TRUE(seven) << seven.error();
    EXPECT_EQ(*seven, request("webm", true));
    // Four elements leave out the frame count and eight have one too many; both are refused, not
    // padded or cut.
    EXPECT_FALSE(read(R"(["Launch",30,1920,1080])"));
    EXPECT_FALSE(read(R"(["Launch",30,1920,1080,300,"webm",true,1])"));
}

TEST(ExportSessionRequest, RefusesMissingKeysWrongKindsRepeatsAndNumbersOutsideU32)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // The first text lacks both fps and width, and the error names fps. 30.0 is refused although
    // it is a whole number, because it is written as floating point; 4294967296 is 2^32, one more
    // than a u32 holds.
    const Case cases[] = {
        {R"({"name":"a","height":1,"totalFrames":1})", "missing field `fps`"},
        {R"({"name":"a","fps":30.0,"width":1,"height":1,"totalFrames":1})",
            "invalid type: floating point `30.0`, expected u32"},
        {R"({"name":"a","fps":-1,"width":1,"height":1,"totalFrames":1})",
            "invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","fps":1,"width":4294967296,"height":1,"totalFrames":1})",
            "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"a","fps":1,"width":1,"height":1,"totalFrames":1,"transparent":"yes"})",
            "invalid type: string \"yes\", expected a boolean"},
        {R"({"name":"a","name":"b","fps":1,"width":1,"height":1,"totalFrames":1})", "duplicate field `name`"},
    };
    for (const auto& c : cases) {
        // Keep lets the repeated "name" through the parser, so that the reader is the one to
        // report it.
        auto value = json::parse(c.text, json::Duplicates::Keep);
        ASSERT_TRUE(value) << c.text;
        auto result = export_::ExportSessionRequest::read(*value, json::ReadContext::of_buffered());
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
    auto zero_fps = read(R"({"name":"a","fps":0,"width":1,"height":1,"totalFrames":1})");
    EXPECT_TRUE(zero_fps) << "fps 0 is a limit for begin_export, not for the reader";
}

TEST(ExportArgs, AnOpaqueMp4HasTheInputTheBt709TagsTheEncoderRowAndFaststart)
{
    // The order matters to FFmpeg: options before -i describe the raw input, those after it the
    // output. The pad filter rounds each side up to an even number, as yuv420p needs: 1081 would
    // become 1082, while 1920x1080 stays as it is.
    const std::vector<std::string> expected {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo",
        "-pixel_format", "rgba", "-video_size", "1920x1080", "-framerate", "30", "-i", "pipe:0", "-an",
        "-frames:v", "300", "-vf", "format=rgba,pad=ceil(iw/2)*2:ceil(ih/2)*2:color=black", "-colorspace",
        "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-c:v", "h264_videotoolbox", "-q:v",
        "65", "-allow_sw", "0", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-f", "mp4",
        "/p/exports/launch-3f2a9c1e.mp4"};
    EXPECT_EQ(export_::export_args(request(std::nullopt, std::nullopt), export_::Encoder::H264VideoToolbox,
                  "/p/exports/launch-3f2a9c1e.mp4"),
        expected);
}

TEST(ExportArgs, CountsAndCodecsFollowContainerTransparencyAndRow)
{
    using export_::Encoder;
    struct Case {
        std::optional<std::string> format;
        bool transparent;
        Encoder encoder;
        size_t count;
        std::string codec;
    };
    // An mp4 has two arguments more than a mov with the same encoder (38 against 36, 44 against
    // 42): -movflags and +faststart. Transparent mov and both webm rows ignore the H.264 encoder
    // they are given.
    const Case cases[] = {
        {"mp4", false, Encoder::Libx264, 38, "libx264"},
        {"mp4", false, Encoder::H264Nvenc, 44, "h264_nvenc"},
        {"mp4", false, Encoder::H264Qsv, 38, "h264_qsv"},
        {"mov", false, Encoder::Libx264, 36, "libx264"},
        {"mov", false, Encoder::H264Nvenc, 42, "h264_nvenc"},
        {"mov", true, Encoder::H264Nvenc, 28, "prores_ks"},
        {"webm", false, Encoder::H264Nvenc, 36, "libvpx-vp9"},
        {"webm", true, Encoder::Libx264, 36, "libvpx-vp9"},
        {"MP4", false, Encoder::Libx264, 38, "libx264"},
    };
    for (const auto& c : cases) {
        auto args = export_::export_args(request(c.format, c.transparent), c.encoder, "/out");
        SCOPED_TRACE(c.format.value_or("-") + (c.transparent ? " transparent" : ""));
        EXPECT_EQ(args.size(), c.count);
        EXPECT_EQ(args.back(), "/out");
        // The muxer is named: the output's name is a hidden partial name without the container's.
        EXPECT_EQ(args[args.size() - 3], "-f");
        // The muxer name is in lower case even when the request says "MP4".
        EXPECT_EQ(args[args.size() - 2], c.format == "MP4" ? "mp4" : c.format.value_or("mp4"));
        auto codec = std::find(args.begin(), args.end(), "-c:v");
        ASSERT_NE(codec, args.end());
        EXPECT_EQ(*(codec + 1), c.codec);
        const bool faststart = std::find(args.begin(), args.end(), "+faststart") != args.end();
        EXPECT_EQ(faststart, c.codec != "libvpx-vp9" && c.codec != "prores_ks" && c.format != "mov");
        // Eighteen arguments come before the filter text in each of these rows, so its index is
        // fixed. The transparent form pads with black@0, which keeps the added edge see-through.
        EXPECT_EQ(args[18],
            c.transparent ? "format=rgba,pad=ceil(iw/2)*2:ceil(ih/2)*2:color=black@0"
                          : "format=rgba,pad=ceil(iw/2)*2:ceil(ih/2)*2:color=black");
    }
    auto webm = export_::export_args(request("webm", true), Encoder::Libx264, "/out");
    EXPECT_EQ(webm[22], "yuva420p");
    EXPECT_EQ(export_::export_args(request("webm", false), Encoder::Libx264, "/out")[22], "yuv420p");
    // Another H.264 encoder gives the same list, since webm takes its codec from the container.
    EXPECT_EQ(webm, export_::export_args(request("webm", true), Encoder::H264Qsv, "/out"));
}

TEST(ExportArgs, Vp9EncodesAtAVideoToolsSpeedWithRowThreadsAndATileColumnPer256PixelsOfWidth)
{
    // libvpx's narrowest tile column is 256 pixels; the count is given as a power of two.
    const std::pair<uint32_t, std::string> widths[]
        = {{16, "0"}, {511, "0"}, {640, "1"}, {1280, "2"}, {1920, "2"}, {3840, "3"}, {7680, "4"}};
    // The value is the whole part of log2(width / 256), and 0 below 512: 1920 has room for 7
    // columns, which rounds down to 4, so "2"; 3840 has room for 15, so 8 columns and "3".
    for (const auto& [width, tile_columns] : widths) {
        SCOPED_TRACE(width);
        export_::ExportSessionRequest webm {"Launch", 30, width, 1080, 300, "webm", std::nullopt};
        const auto args = export_::export_args(webm, export_::Encoder::Libx264, "/out");
        // Cuts out the eight arguments between the 25 leading ones and the closing -f, muxer and
        // output path.
        const std::vector<std::string> speed(args.begin() + 25, args.end() - 3);
        EXPECT_EQ(speed,
            (std::vector<std::string> {
                "-deadline", "good", "-cpu-used", "4", "-row-mt", "1", "-tile-columns", tile_columns}));
    }
}
