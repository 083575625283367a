#include "export/request.h"

#include "platform/json/record.h"

#include <fmt/format.h>

namespace export_ {

namespace {

using R = ExportSessionRequest;

const auto request_fields = json::record<R>("ExportSessionRequest", json::required("name", &R::name),
    json::required("fps", &R::fps), json::required("width", &R::width), json::required("height", &R::height),
    json::required("totalFrames", &R::total_frames), json::defaulted("format", &R::format),
    json::defaulted("transparent", &R::transparent))
                                .array_form();

void append(std::vector<std::string>& args, std::initializer_list<std::string_view> more)
{
    for (std::string_view arg : more)
        args.emplace_back(arg);
}

void append_encoder(std::vector<std::string>& args, Encoder encoder)
{
    switch (encoder) {
    case Encoder::H264Nvenc:
        append(args,
            {"-c:v", "h264_nvenc", "-preset", "p5", "-tune", "hq", "-rc", "vbr", "-cq", "19", "-b:v", "0",
                "-pix_fmt", "yuv420p"});
        return;
    case Encoder::H264Qsv:
        append(args, {"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "20", "-pix_fmt", "nv12"});
        return;
    case Encoder::H264VideoToolbox:
        append(args, {"-c:v", "h264_videotoolbox", "-q:v", "65", "-allow_sw", "0", "-pix_fmt", "yuv420p"});
        return;
    case Encoder::Libx264:
        append(args, {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"});
        return;
    case Encoder::H264Vaapi:
        // The frames reach the encoder already converted and uploaded by the filter chain.
        append(args, {"-c:v", "h264_vaapi", "-qp", "19"});
        return;
    }
}

// libvpx's own default (good quality at speed 1, one thread per frame) takes tens of seconds over
// a single large frame, while the page waits for each frame's answer. Speed 4 encodes several
// times faster for little loss, row multi-threading and tile columns let every processor work on
// one frame, as video tools set them: one tile column per 256 pixels of width (libvpx's narrowest),
// as a power of two.
void append_vp9_speed(std::vector<std::string>& args, uint32_t width)
{
    uint32_t tile_columns_log2 = 0;
    while (tile_columns_log2 < 6 && (256u << (tile_columns_log2 + 1)) <= width)
        ++tile_columns_log2;
    append(args, {"-deadline", "good", "-cpu-used", "4", "-row-mt", "1", "-tile-columns"});
    args.push_back(std::to_string(tile_columns_log2));
}

} // namespace

JSON_DEFINE_READ(ExportSessionRequest, request_fields)

std::vector<std::string> export_args(const ExportSessionRequest& request, Encoder encoder,
    const std::filesystem::path& output, std::string_view vaapi_device)
{
    const std::string format = request.container();
    const bool transparent = request.keeps_alpha();
    // Only the H.264 branch uses the encoder row; VA-API also needs its device and an upload.
    const bool vaapi = encoder == Encoder::H264Vaapi && format != "webm" && !(format == "mov" && transparent);
    std::vector<std::string> args;
    args.reserve(47);
    append(args, {"-y", "-hide_banner", "-loglevel", "error"});
    if (vaapi) append(args, {"-vaapi_device", vaapi_device});
    append(args, {"-f", "rawvideo", "-pixel_format", "rgba", "-video_size"});
    args.push_back(fmt::format("{}x{}", request.width, request.height));
    args.emplace_back("-framerate");
    args.push_back(std::to_string(request.fps));
    append(args, {"-i", "pipe:0", "-an", "-frames:v"});
    args.push_back(std::to_string(request.total_frames));
    args.emplace_back("-vf");
    if (vaapi)
        args.emplace_back("format=rgba,pad=ceil(iw/2)*2:ceil(ih/2)*2:color=black,format=nv12,hwupload");
    else
        args.emplace_back(transparent ? "format=rgba,pad=ceil(iw/2)*2:ceil(ih/2)*2:color=black@0"
                                      : "format=rgba,pad=ceil(iw/2)*2:ceil(ih/2)*2:color=black");

    if (format == "webm") {
        append(args, {"-c:v", "libvpx-vp9", "-pix_fmt", transparent ? "yuva420p" : "yuv420p", "-b:v", "8M"});
        append_vp9_speed(args, request.width);
    } else if (format == "mov" && transparent) {
        append(args, {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"});
    } else {
        append(args, {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
        append_encoder(args, encoder);
        if (format != "mov") append(args, {"-movflags", "+faststart"});
    }
    // The muxer is named, so that the output's own name (a hidden partial name) decides nothing.
    append(args, {"-f", format == "webm" || format == "mov" ? std::string_view(format) : "mp4"});
    args.push_back(output.native());
    return args;
}

} // namespace export_
