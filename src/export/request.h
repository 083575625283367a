#pragma once

// The request of a native video export (the "request" argument of `begin_export`) and the FFmpeg
// argument list an export session runs with.

#include "export/ffmpeg.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace export_ {

struct ExportSessionRequest {
    // As the user typed it, untrimmed.
    std::string name;
    uint32_t fps = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t total_frames = 0;
    // "mp4", "mov" or "webm" once checked; absent means "mp4".
    std::optional<std::string> format;
    // Keep the alpha channel; absent means false.
    std::optional<bool> transparent;

    std::string container() const { return format.value_or("mp4"); }
    bool keeps_alpha() const { return transparent.value_or(false); }

    // An object (other keys skipped, a repeated key refused) or an array of five to seven values in
    // field order; "format" and "transparent" may be null or absent. Only JSON kinds and the u32
    // range are checked here; `begin_export` checks the limits.
    JSON_READ_MEMBERS(ExportSessionRequest);

    friend bool operator==(const ExportSessionRequest&, const ExportSessionRequest&) = default;
};

// FFmpeg's whole argument list for a session: raw RGBA frames from standard input, odd sizes padded
// to even ones, the codec chosen by container, transparency and encoder row, then the muxer named
// with "-f" (the container) and `output` last. "-y" lets FFmpeg write over the empty partial file
// that reserves the output name. With H264Vaapi the H.264
// branch also names `vaapi_device` ("-vaapi_device" after "-loglevel error") and ends its filter
// with the conversion and upload to the card.
std::vector<std::string> export_args(const ExportSessionRequest& request, Encoder encoder,
    const std::filesystem::path& output, std::string_view vaapi_device = {});

} // namespace export_
