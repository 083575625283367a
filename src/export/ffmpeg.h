#pragma once

// Which FFmpeg runs an export, and with which H.264 encoder. Two programs may be there: the
// system FFmpeg (the name "ffmpeg" on the search path) and a shipped copy, a gzip payload of the
// build that is unpacked once into the cache folder. Detection inspects both, prefers a hardware
// encoder that passes a one-frame test encode, else takes libx264, and remembers its outcome (also
// "nothing found") for the life of its provider; the editor's provider lives as long as the process.
//
// Every probe is a child process with a time limit: one that overruns is killed and counts as not
// working, so a hanging FFmpeg can never hold up `ffmpeg_status` or `begin_export`.

#include "platform/json/value.h"
#include "platform/process.h"
#include "platform/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace export_ {

// The rows of the encoder table, in their fixed order. Row 4, VA-API, is this platform's counterpart
// of row 2 (VideoToolbox exists only on macOS); it needs a render node of the graphics card.
enum class Encoder : uint8_t { H264Nvenc = 0, H264Qsv = 1, H264VideoToolbox = 2, Libx264 = 3, H264Vaapi = 4 };

std::string_view encoder_name(Encoder encoder);
inline bool hardware_accelerated(Encoder encoder)
{
    return encoder != Encoder::Libx264;
}

// The hardware encoders that detection tries with a test encode, in this order: NVIDIA's, Intel's
// Quick Sync, then VA-API (AMD, Intel and others through Mesa). An FFmpeg that does not list one
// skips it, and so does a test encode that fails on a machine without that hardware.
inline constexpr std::array hardware_probe_list {Encoder::H264Nvenc, Encoder::H264Qsv, Encoder::H264Vaapi};

// One runnable FFmpeg.
struct FfmpegInstallation {
    // The first line of "-version", trimmed; never empty.
    std::string version;
    // The whole standard output of "-hide_banner -encoders".
    std::string encoders;
    bool system = false;
};

struct DetectedFfmpeg {
    std::string version;
    bool system = false;
    Encoder encoder = Encoder::Libx264;
    // With H264Vaapi: the render node the test encode used (say "/dev/dri/renderD128").
    std::string vaapi_device;

    friend bool operator==(const DetectedFfmpeg&, const DetectedFfmpeg&) = default;
};

// Where the two programs are and what detection found with them. Thread-safe.
class FfmpegProvider {
public:
    struct Locations {
        // A bare name resolved through the search path when it runs, or a path.
        std::string system_program = "ffmpeg";
        // The gzip payload of the shipped copy; nothing: this build ships none.
        std::optional<std::filesystem::path> payload;
        // The longest any probe may run before it is killed and counts as failed.
        std::chrono::milliseconds probe_timeout {20'000};
        // Where the graphics cards' render nodes ("renderD128", ...) are; VA-API uses the first.
        std::filesystem::path render_nodes = "/dev/dri";
        // How long an export's FFmpeg may neither take input nor use processor time (once its input
        // is closed: neither write output nor use processor time), and an open export may receive
        // no frame once FFmpeg has taken those it was sent, before the export is ended (FFmpeg
        // killed, its partial file removed).
        std::chrono::milliseconds stall_timeout {30'000};
        // The time limit of one frame's write into FFmpeg, whatever FFmpeg does meanwhile: this
        // floor plus the frame's bytes at least_input_rate bytes a second. A slower FFmpeg, busy or
        // not, ends the export. For the largest frame (7680x7680 RGBA, 236 MB) that is about five
        // minutes, beyond the three that VP9 takes for such a frame on one busy core. The finish
        // has the same limit for the work an encoder holds back until its input ends.
        std::chrono::milliseconds write_time_floor {60'000};
        uint64_t least_input_rate = 1u << 20;
    };

    explicit FfmpegProvider(Locations locations);

    // The editor's: "ffmpeg" on the search path and the payload this build was configured with.
    static std::shared_ptr<FfmpegProvider> process_wide();

    const Locations& locations() const { return m_locations; }

    // The outcome stored by the first detection to finish, if one has finished.
    std::optional<std::optional<DetectedFfmpeg>> remembered() const;
    // Stores `outcome` unless an outcome is stored already.
    void remember(const std::optional<DetectedFfmpeg>& outcome);

private:
    const Locations m_locations;
    mutable std::mutex m_mutex;
    std::optional<std::optional<DetectedFfmpeg>> m_detected;
};

// What FFmpeg work needs of the running application.
struct FfmpegContext {
    FfmpegProvider& provider;
    // The application's cache folder; the shipped copy is unpacked into "bundled-tools" there.
    std::filesystem::path cache_folder;
    // The application's version, part of the unpacked program's name ("ffmpeg-0.1.9").
    std::string app_version;
};

// A command for the chosen program without arguments. The system program is not looked for here.
// The shipped copy is unpacked when its file is missing; failures are the file-failure messages
// ("Could not extract bundled FFmpeg {path}: {error}", ...).
Result<process::Options> ffmpeg_command(const FfmpegContext& context, bool system);

// Runs "-version" and "-hide_banner -encoders"; nothing when either cannot run, fails, overruns the
// probe time limit or the version line is blank.
std::optional<FfmpegInstallation> inspect_ffmpeg(const FfmpegContext& context, bool system);

// Whether a one-frame 256x256 test encode with `encoder` exits with 0 within the time limit.
// h264_vaapi needs `vaapi_device`, the render node to encode on.
bool encoder_works(
    const FfmpegContext& context, bool system, std::string_view encoder, std::string_view vaapi_device = {});

// The first render node ("renderD*", in name order) in the provider's folder, if any.
std::optional<std::string> first_render_node(const FfmpegProvider& provider);

// The remembered outcome, or a detection run in full (blocking: it runs up to six probes one after
// another) whose outcome is then remembered unless another detection finished first.
std::optional<DetectedFfmpeg> detect_ffmpeg(const FfmpegContext& context);

// {"available","version","encoder","bundled","hardwareAccelerated"}; four nulls when nothing was found.
json::Value ffmpeg_status_from(const std::optional<DetectedFfmpeg>& detected);

// The body of the command `ffmpeg_status`: detection, then its status. Never fails.
json::Value ffmpeg_status(const FfmpegContext& context);

} // namespace export_
