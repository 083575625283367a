// Whole exports through the real dispatcher into the system FFmpeg, checked with ffprobe. Frames
// are small (64x36) so every encode takes a fraction of a second.

#include "../export_harness.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/files.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using export_test::error;
using export_test::Harness;
using export_test::ok;
using export_test::ProjectShape;
using export_test::request_json;
using export_test::test_frame;
namespace fs = std::filesystem;

namespace {

struct Probe {
    std::string codec;
    std::string pixel_format;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t frames = 0;
    // VP9 keeps its alpha channel beside the picture and marks the stream with this tag.
    std::string alpha_mode;
};

Probe ffprobe(const fs::path& file)
{
    process::Options options;
    options.program = "ffprobe";
    options.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
        "stream=codec_name,pix_fmt,width,height,nb_read_frames:stream_tags=alpha_mode", "-of", "json",
        file.string()};
    auto output = process::run_and_collect(options);
    EXPECT_TRUE(output && output->status.success()) << (output ? output->err : output.error());
    if (!output) return {};
    auto parsed = json::parse(output->out);
    EXPECT_TRUE(parsed) << output->out;
    const json::Value* streams = parsed ? parsed->find("streams") : nullptr;
    if (!streams || !streams->is_array() || streams->as_array().empty()) return {};
    const json::Value& stream = streams->as_array().front();
    auto text = [&](const char* key) {
        const json::Value* value = stream.find(key);
        return value && value->is_string() ? value->as_string() : std::string();
    };
    auto number = [&](const char* key) -> uint64_t {
        const json::Value* value = stream.find(key);
        if (!value) return 0;
        if (value->is_string()) return std::stoull(value->as_string());
        return value->kind() == json::Value::Kind::Unsigned ? value->as_unsigned() : 0;
    };
    const json::Value* tags = stream.find("tags");
    const json::Value* alpha = tags ? tags->find("alpha_mode") : nullptr;
    return {text("codec_name"), text("pix_fmt"), number("width"), number("height"), number("nb_read_frames"),
        alpha && alpha->is_string() ? alpha->as_string() : std::string()};
}

// Live processes whose command line mentions `needle` (an output path is unique to its FFmpeg).
std::vector<pid_t> processes_mentioning(const std::string& needle)
{
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = test_support::read_text(entry.path() / "cmdline");
        if (cmdline.find(needle) == std::string::npos) continue;
        // A zombie has no command line any more; this one still runs or awaits its parent.
        found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

// Kills a process that is not our child and returns once it has died. A dead process has closed
// its descriptors, so the pipe it read frames from has no reader left; its command line goes
// earlier, while it is still dying, so a look at /proc cannot tell this moment. The process
// descriptor becomes readable exactly then (when the last of its threads has exited).
bool kill_and_wait_until_dead(pid_t pid)
{
    const process::Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!handle) return false;
    if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0) return false;
    pollfd dying {handle.get(), POLLIN, 0};
    // A hang guard only: a killed process is gone long before.
    int ready;
    while ((ready = ::poll(&dying, 1, 60'000)) < 0 && errno == EINTR) { }
    return ready == 1;
}

std::string begin(Harness& h, std::string_view args)
{
    auto reply = ok(h.json_call("begin_export", args));
    const json::Value* id = reply.find("id");
    return id && id->is_string() ? id->as_string() : std::string();
}

bridge::Reply finish(Harness& h, const std::string& id)
{
    return h.json_call("finish_export", fmt::format(R"({{"sessionId":"{}"}})", id));
}

fs::path output_of(Harness& h, const std::string& id)
{
    for (const auto& name : export_test::files_in(h.exports())) {
        if (name.string().find(id.substr(0, 8)) != std::string::npos) return h.exports() / name;
    }
    return {};
}

} // namespace

TEST(RealFfmpeg, StatusReportsTheSystemFfmpegWithLibx264)
{
    Harness h;
    auto status = ok(h.json_call("ffmpeg_status", "{}"));
    EXPECT_EQ(status.find("available")->as_bool(), true);
    EXPECT_TRUE(status.find("version")->as_string().starts_with("ffmpeg version "))
        << json::to_compact(status);
    EXPECT_EQ(status.find("encoder")->as_string(), "libx264");
    EXPECT_EQ(status.find("bundled")->as_bool(), false);
    EXPECT_EQ(status.find("hardwareAccelerated")->as_bool(), false);
}

TEST(RealFfmpeg, EncodesEveryContainerWithItsCodecSizeAndFrameCount)
{
    struct Case {
        std::string format;
        bool transparent;
        uint32_t width;
        uint32_t height;
        Probe expected;
    };
    const Case cases[] = {
        {"mp4", false, 64, 36, {"h264", "yuv420p", 64, 36, 12, ""}},
        {"webm", false, 64, 36, {"vp9", "yuv420p", 64, 36, 12, ""}},
        {"webm", true, 64, 36, {"vp9", "yuv420p", 64, 36, 12, "1"}},
        {"mov", true, 64, 36, {"prores", "yuva444p12le", 64, 36, 12, ""}},
        {"mov", false, 64, 36, {"h264", "yuv420p", 64, 36, 12, ""}},
        // Odd sizes are padded to even ones.
        {"mp4", false, 65, 37, {"h264", "yuv420p", 66, 38, 12, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + (c.transparent ? " transparent " : " ") + std::to_string(c.width));
        Harness h(ProjectShape {c.width, c.height, 30, {{0, 12}}});
        const std::string id
            = begin(h, request_json("Clip", 30, c.width, c.height, 12, c.format, c.transparent));
        ASSERT_FALSE(id.empty());
        for (uint32_t i = 0; i < 12; ++i)
            ASSERT_EQ(ok(h.frame(id, std::to_string(i),
                          test_frame(c.width, c.height, i, c.transparent ? 128 : 255))),
                json::Value());
        auto result = ok(finish(h, id));
        const fs::path path = h.exports() / ("clip-" + id.substr(0, 8) + "." + c.format);
        ASSERT_EQ(result.find("path")->as_string(), path.string());
        EXPECT_EQ(result.find("frameCount")->as_unsigned(), 12u);
        const Probe probe = ffprobe(path);
        EXPECT_EQ(probe.codec, c.expected.codec);
        EXPECT_EQ(probe.width, c.expected.width);
        EXPECT_EQ(probe.height, c.expected.height);
        EXPECT_EQ(probe.frames, c.expected.frames);
        EXPECT_EQ(probe.pixel_format, c.expected.pixel_format);
        EXPECT_EQ(probe.alpha_mode, c.expected.alpha_mode);
    }
}

TEST(RealFfmpeg, RefusedFramesLeaveTheSessionReadyForTheRightOne)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 3}}});
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 3));
    EXPECT_EQ(error(h.frame(id, "1", test_frame(64, 36, 1))), "Expected export frame 0, received frame 1.");
    EXPECT_EQ(error(h.frame(id, "0", test_frame(64, 36, 0).substr(1))),
        "Frame 0 has 9215 RGBA bytes; this export requires 9216.");
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
    auto result = ok(finish(h, id));
    EXPECT_EQ(ffprobe(result.find("path")->as_string()).frames, 3u);
}

TEST(RealFfmpeg, FinishingWithFramesMissingRemovesThePartialFile)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 10}}});
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 10));
    for (uint32_t i = 0; i < 7; ++i)
        ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
    const fs::path output = output_of(h, id);
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(error(finish(h, id)), "Export has 7/10 frames; render every frame before encoding.");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(processes_mentioning(output.string()).empty());
}

TEST(RealFfmpeg, CancellingMidwayEndsFfmpegAndLeavesNoFile)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 10}}});
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 10));
    const fs::path output = output_of(h, id);
    ASSERT_FALSE(output.empty());
    ASSERT_TRUE(test_support::eventually(
        [&] { return !processes_mentioning(output.string()).empty(); }, std::chrono::seconds(30)));
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
    EXPECT_EQ(ok(h.json_call("cancel_export", fmt::format(R"({{"sessionId":"{}"}})", id))), json::Value());
    EXPECT_TRUE(processes_mentioning(output.string()).empty());
    EXPECT_TRUE(export_test::files_in(h.exports()).empty());
}

TEST(RealFfmpeg, AnFfmpegKilledMidExportFailsTheNextFrameAndFinishRemovesTheFile)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 10}}});
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 10));
    const fs::path output = output_of(h, id);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(test_support::eventually(
        [&] { return !(ffmpeg = processes_mentioning(output.string())).empty(); }, std::chrono::seconds(30)));
    for (pid_t pid : ffmpeg)
        ASSERT_TRUE(kill_and_wait_until_dead(pid)) << "FFmpeg " << pid << " did not end";

    EXPECT_EQ(error(h.frame(id, "3", test_frame(64, 36, 3))),
        "Could not stream frame 3 to FFmpeg: Broken pipe (os error 32)");
    EXPECT_EQ(error(finish(h, id)), "Export has 3/10 frames; render every frame before encoding.");
    EXPECT_FALSE(fs::exists(output));
}
