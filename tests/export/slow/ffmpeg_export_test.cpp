// Whole exports through the real dispatcher into the system FFmpeg, checked with ffprobe. Frames
// are small (64x36) so every encode takes a fraction of a second.

#include "../export_harness.h"
#include "export/sessions.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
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

// What ffprobe reports about the first video stream of a file. It also serves as the expected
// value in the encoding test, and both uses fill it by position, so reordering the fields would
// silently shift values. An entry ffprobe leaves out stays an empty string or 0.
struct Probe {
    std::string codec;
    std::string pixel_format;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t frames = 0;
    // VP9 keeps its alpha channel beside the picture and marks the stream with this tag.
    std::string alpha_mode;
};

// Runs ffprobe on a finished export and picks the wanted entries out of its JSON. A failure is
// recorded as a test failure here. Where no stream can be read, a default Probe comes back, so a
// caller that expects 12 frames sees 0 and fails as well, without needing a check of its own.
Probe ffprobe(const fs::path& file)
{
    process::Options options;
    options.program = "ffprobe";
    // With -count_frames ffprobe decodes the stream and counts what comes out, so nb_read_frames
    // shows the pictures that can really be read and not a number the container's header claims.
    options.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
        "stream=codec_name,pix_fmt,width,height,nb_read_frames:stream_tags=alpha_mode", "-of", "json",
        file.string()};
    auto output = process::run_and_collect(options);
    EXPECT_TRUE(output && output->status.success()) << (output ? output->err : output.error());
    if (!output) return {};
    auto parsed = json::parse(output->out);
    EXPECT_TRUE(parsed) << output->out;
    // A null here covers both output that did not parse and JSON without a streams entry; the next
    // check adds a wrong type and an empty list, so front() is reached only with a stream present.
    const json::Value* streams = parsed ? parsed->find("streams") : nullptr;
    if (!streams || !streams->is_array() || streams->as_array().empty()) return {};
    const json::Value& stream = streams->as_array().front();
    auto text = [&](const char* key) {
        const json::Value* value = stream.find(key);
        return value && value->is_string() ? value->as_string() : std::string();
    };
    // ffprobe writes width and height as JSON numbers but nb_read_frames as a quoted string, such
    // as "12", so both forms are accepted. A missing entry counts as 0.
    auto number = [&](const char* key) -> uint64_t {
        const json::Value* value = stream.find(key);
        if (!value) return 0;
        if (value->is_string()) return std::stoull(value->as_string());
        return value->kind() == json::Value::Kind::Unsigned ? value->as_unsigned() : 0;
    };
    // The tags object is absent when the stream has no requested tag, which is the usual case for
    // anything but VP9 with alpha; alpha_mode is then empty.
    const json::Value* tags = stream.find("tags");
    const json::Value* alpha = tags ? tags->find("alpha_mode") : nullptr;
    return {text("codec_name"), text("pix_fmt"), number("width"), number("height"), number("nb_read_frames"),
        alpha && alpha->is_string() ? alpha->as_string() : std::string()};
}

// Live processes whose command line mentions `needle` (an output path is unique to its FFmpeg).
std::vector<pid_t> processes_mentioning(const std::string& needle)
{
    // Works by a plain substring search, so an empty needle would match every process. Callers
    // that search for an output path first make sure that it was found, or wait on the exports
    // folder.
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        // Only the directories of /proc named entirely in digits are processes; names such as
        // "self" or "meminfo" would make stoi below throw.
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
    // The descriptor stays bound to this one process. Even if it ends and its number is given to
    // another, neither the signal nor the wait below can reach the wrong one.
    const process::Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!handle) return false;
    if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0) return false;
    pollfd dying {handle.get(), POLLIN, 0};
    // A hang guard only: a killed process is gone long before.
    int ready;
    // A signal that interrupts poll is no answer, so the wait starts again with the full minute.
    // Poll gives 1 when the process has died and 0 when the time ran out, which the caller sees as
    // false.
    while ((ready = ::poll(&dying, 1, 60'000)) < 0 && errno == EINTR) { }
    return ready == 1;
}

// Starts an export and returns its session id, which the later calls need. A reply without a
// string id gives an empty string, so tests check for that before they send frames.
std::string begin(Harness& h, std::string_view args)
{
    auto reply = ok(h.json_call("begin_export", args));
    const json::Value* id = reply.find("id");
    return id && id->is_string() ? id->as_string() : std::string();
}

// Returns the reply unopened, since some tests expect the finished file and others an error; the
// caller passes it to ok() or error().
bridge::Reply finish(Harness& h, const std::string& id)
{
    return h.json_call("finish_export", fmt::format(R"({{"sessionId":"{}"}})", id));
}

// Finds a session's file by the first eight characters of its id, which are part of the file name.
// While the export runs this is the hidden partial file, whose path is also on FFmpeg's command
// line; it must be looked up before a finish or cancel removes it. An empty path means no such
// file.
fs::path output_of(Harness& h, const std::string& id)
{
    for (const auto& name : export_test::files_in(h.exports())) {
        if (name.string().find(id.substr(0, 8)) != std::string::npos) return h.exports() / name;
    }
    return {};
}

} // namespace

// Asks for the status without starting an export. The expected values hold only where the FFmpeg
// found on the system was built with libx264.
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

// Sends the same number of frames through each container and compares what ffprobe reads back.
// Every case gets its own harness, so its exports folder starts without files from the case
// before.
TEST(RealFfmpeg, EncodesEveryContainerWithItsCodecSizeAndFrameCount)
{
    struct Case {
        std::string format;
        bool transparent;
        uint32_t width;
        uint32_t height;
        Probe expected;
    };
    // Transparency changes the result in two ways: WebM keeps the yuv420p picture and gains the
    // alpha_mode tag, while MOV switches from H.264 to ProRes with the alpha inside the pixel
    // format. The last row shows the padding: 65x37 comes out as 66x38.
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
        // Frames go in order from 0, as the session accepts only the next index. The alpha of 128
        // gives transparent cases pixels that really are half see-through; the others are opaque.
        for (uint32_t i = 0; i < 12; ++i)
            ASSERT_EQ(ok(h.frame(id, std::to_string(i),
                          test_frame(c.width, c.height, i, c.transparent ? 128 : 255))),
                json::Value());
        auto result = ok(finish(h, id));
        // The final name is the project name in lower case, a dash, eight characters of the
        // session id and the format. For "Clip" and an id starting with 1a2b3c4d, an MP4 is
        // clip-1a2b3c4d.mp4.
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

// A refused frame must not use up its place. After a wrong index and a wrong size the session
// still expects frame 0, so the loop can send all three frames and the file holds exactly three.
TEST(RealFfmpeg, RefusedFramesLeaveTheSessionReadyForTheRightOne)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 3}}});
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 3));
    EXPECT_EQ(error(h.frame(id, "1", test_frame(64, 36, 1))), "Expected export frame 0, received frame 1.");
    // A frame is width x height x 4 bytes, here 64 x 36 x 4 = 9216. Dropping the first byte leaves
    // 9215, one too few.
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
    // Taken before the finish, which deletes the file. The check that it is not empty matters: for
    // an empty path the test that the file is gone would pass without proving anything.
    const fs::path output = output_of(h, id);
    ASSERT_FALSE(output.empty());
    // Seven of ten frames were sent, so the finish refuses. The two checks after it do not poll:
    // by the time the error is answered, the file and its FFmpeg must both be gone.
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
    // The path appears on a command line only once the FFmpeg process is running. Seeing it there
    // first is what gives meaning to the later check that no such process is left.
    ASSERT_TRUE(test_support::eventually(
        [&] { return !processes_mentioning(output.string()).empty(); }, std::chrono::seconds(30)));
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
    EXPECT_EQ(ok(h.json_call("cancel_export", fmt::format(R"({{"sessionId":"{}"}})", id))), json::Value());
    // Checked at once, without waiting: a cancel may answer only after FFmpeg has ended and its
    // file has been removed.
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
    // Filled inside the polled condition below, so it holds the processes found by the look that
    // succeeded.
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(test_support::eventually(
        [&] { return !(ffmpeg = processes_mentioning(output.string())).empty(); }, std::chrono::seconds(30)));
    // The wait for each death is essential. While FFmpeg still holds the reading end of the pipe,
    // frame 3 could fit into the pipe and be accepted, and the expected error would not come.
    for (pid_t pid : ffmpeg)
        ASSERT_TRUE(kill_and_wait_until_dead(pid)) << "FFmpeg " << pid << " did not end";

    // With no reader left, writing to the pipe fails with EPIPE, which is error 32 on Linux.
    EXPECT_EQ(error(h.frame(id, "3", test_frame(64, 36, 3))),
        "Could not stream frame 3 to FFmpeg: Broken pipe (os error 32)");
    // The frame that failed is not counted, so the total stays at 3. The session itself outlives
    // the failure: the finish still finds it, reports the count and removes the file.
    EXPECT_EQ(error(finish(h, id)), "Export has 3/10 frames; render every frame before encoding.");
    EXPECT_FALSE(fs::exists(output));
}

namespace {

// Frames that compress badly: an 64x36 export of 12 of them takes some 20 kB, more than the
// 4 kB left on the small disk below but less than FFmpeg's output buffer, so that FFmpeg writes
// all but its header as it writes the trailer.
std::string noise_frame(uint32_t width, uint32_t height, uint32_t index)
{
    std::string pixels(size_t(width) * height * 4, '\0');
    // The start value depends on the index, so each frame has different noise and the encoder
    // gains little by predicting one frame from the last. The same index gives the same pixels on
    // every run.
    uint32_t state = 2'654'435'761u * (index + 1);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // A linear congruential generator; the unsigned arithmetic wraps around at 32 bits by
        // definition. The pixel takes the top eight bits, because the low bits of such a generator
        // repeat after a short period.
        state = state * 1'664'525u + 1'013'904'223u;
        // Every fourth byte is alpha and is kept at 255, so the frame is opaque and only its
        // colours are noise.
        pixels[i] = (i % 4 == 3) ? char(255) : char(state >> 24);
    }
    return pixels;
}

// A tmpfs of 64 KiB mounted over a folder, filled up to its last 4 KiB. Nothing when this process
// may not mount (not root, or no mount namespace of its own).
class SmallDisk {
public:
    // Mounts the disk and fills it, and gives the caller an object that unmounts it when
    // destroyed. Null means there is no usable disk; when the mount was refused, `why` receives
    // the reason, which the test shows as it skips.
    static std::unique_ptr<SmallDisk> over(const fs::path& folder, std::string* why)
    {
        // The folder must exist before anything can be mounted over it. Files already in it would
        // be hidden until the unmount.
        fs::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
            *why = std::string("cannot mount a small file system here: ") + std::strerror(errno);
            return nullptr;
        }
        // Created straight after the mount, so the early return below also unmounts. The
        // constructor is private, which is why std::make_unique cannot be used.
        auto disk = std::unique_ptr<SmallDisk>(new SmallDisk(folder));
        struct statvfs space { };
        if (::statvfs(folder.c_str(), &space) != 0) return nullptr;
        const uint64_t free_bytes = uint64_t(space.f_bavail) * space.f_frsize;
        // If all 65536 bytes are free, the filler takes 61440 and leaves 4096. The stream is a
        // temporary, so it is flushed and closed at the end of this statement, before FFmpeg can
        // start writing.
        std::ofstream(folder / "filler", std::ios::binary) << std::string(free_bytes - 4096, 'f');
        return disk;
    }
    // A detached unmount takes the disk off the folder at once even if a process still has a file
    // open on it, where a plain one would fail as busy.
    ~SmallDisk() { ::umount2(m_folder.c_str(), MNT_DETACH); }

private:
    explicit SmallDisk(fs::path folder)
        : m_folder(std::move(folder))
    {
    }
    fs::path m_folder;
};

// Live processes whose command line names a file of the exports folder.
std::vector<pid_t> ffmpeg_of(Harness& h)
{
    return processes_mentioning(h.exports().string());
}

// The bytes waiting in the pipe that a process reads as its standard input; -1 when unknown.
int unread_input_bytes(pid_t pid)
{
    // Opening the /proc entry gives a second reader on the same pipe. Asking for the count takes
    // no bytes from FFmpeg, and the descriptor closes on return; if it stayed open, the pipe would
    // still have a reader after FFmpeg died.
    const process::Fd input(
        ::open(fmt::format("/proc/{}/fd/0", pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int waiting = -1;
    if (!input || ::ioctl(input.get(), FIONREAD, &waiting) != 0) return -1;
    return waiting;
}

// A call started through its own dispatcher, answered later.
std::shared_future<bridge::Reply> start_call(
    app::Dispatcher& dispatcher, std::string command, std::string args)
{
    // Shared, because a promise cannot be copied and must outlive this function: the reply
    // callback keeps it alive until the answer comes, perhaps long after the return.
    auto promise = std::make_shared<std::promise<bridge::Reply>>();
    std::shared_future<bridge::Reply> reply = promise->get_future().share();
    bridge::Call call;
    call.command = std::move(command);
    auto parsed = json::parse(args);
    // Arguments that do not parse are sent as a default json::Value, so a mistake in a test shows
    // up as the command's own error.
    call.body = parsed ? std::move(*parsed) : json::Value();
    call.respond = [promise](bridge::Reply r) { promise->set_value(std::move(r)); };
    call.open_channel = [](const json::Value&) -> Result<bridge::ChannelPtr> { return fail("no channels"); };
    EXPECT_TRUE(dispatcher.dispatch(call));
    return reply;
}

std::shared_future<bridge::Reply> start_frame(
    app::Dispatcher& dispatcher, const std::string& id, uint32_t index, uint32_t width, uint32_t height)
{
    // Sends a frame as the page would, but returns without waiting for the answer, so that a test
    // can have several frames pending at once. The body is the raw pixels; the session and the
    // index travel in headers.
    auto promise = std::make_shared<std::promise<bridge::Reply>>();
    std::shared_future<bridge::Reply> reply = promise->get_future().share();
    bridge::Call call;
    call.command = "write_export_frame";
    call.body = test_frame(width, height, index);
    call.headers.add("x-kestrovan-export-session", id);
    call.headers.add("x-kestrovan-frame-index", std::to_string(index));
    call.respond = [promise](bridge::Reply r) { promise->set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.dispatch(call));
    return reply;
}

bridge::Reply answer_of(const std::shared_future<bridge::Reply>& reply)
{
    // Turns a call that is never answered into an ordinary error reply, so the test fails on its
    // text instead of hanging.
    if (reply.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        return bridge::Reply::error("(no reply within two minutes)");
    return reply.get();
}

} // namespace

// The frames fit into FFmpeg's buffer, so each is accepted and the full disk shows only when the
// finish makes FFmpeg write everything out. An exit code of 0 is therefore not enough to call an
// export good; the finish must also heed what FFmpeg printed.
TEST(RealFfmpeg, ADiskThatFillsAsFfmpegWritesTheTrailerFailsTheExportAndLeavesNoFile)
{
    for (const std::string format : {"mp4", "mov"}) {
        SCOPED_TRACE(format);
        Harness h(ProjectShape {64, 36, 30, {{0, 12}}});
        std::string why;
        // Mounted before the export begins, so that the partial file is created on the small disk.
        // Declared after the harness, it is also unmounted before the harness is destroyed.
        auto disk = SmallDisk::over(h.exports(), &why);
        if (!disk) GTEST_SKIP() << why;
        const std::string id = begin(h, request_json("Clip", 30, 64, 36, 12, format));
        ASSERT_FALSE(id.empty());
        for (uint32_t i = 0; i < 12; ++i)
            ASSERT_EQ(ok(h.frame(id, std::to_string(i), noise_frame(64, 36, i))), json::Value());
        // FFmpeg 5.1 reports the failed trailer and still exits with 0.
        const std::string message = error(finish(h, id));
        EXPECT_TRUE(message.starts_with("FFmpeg could not encode the project: ")) << message;
        EXPECT_NE(message.find("Error writing trailer"), std::string::npos) << message;
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        // Only the filler remains, so neither a partial file nor one under the final name was left
        // behind.
        EXPECT_EQ(export_test::files_in(h.exports()), std::vector<fs::path> {"filler"});
    }
}

// Lists the folder after every frame: a file under the final name must not be seen until it is
// complete. After the finish that name is the only one there, so the partial file is gone too.
TEST(RealFfmpeg, UntilTheFinishOnlyTheHiddenPartialFileExists)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 12}}});
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 12));
    ASSERT_FALSE(id.empty());
    const fs::path final_path = h.exports() / ("clip-" + id.substr(0, 8) + ".mp4");
    const fs::path partial = h.exports() / (".clip-" + id.substr(0, 8) + ".mp4.partial");
    for (uint32_t i = 0; i < 12; ++i) {
        ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
        EXPECT_EQ(export_test::files_in(h.exports()), std::vector<fs::path> {partial.filename()});
    }
    auto result = ok(finish(h, id));
    EXPECT_EQ(result.find("path")->as_string(), final_path.string());
    EXPECT_EQ(export_test::files_in(h.exports()), std::vector<fs::path> {final_path.filename()});
    EXPECT_EQ(ffprobe(final_path).frames, 12u);
}

TEST(RealFfmpeg, AStoppedFfmpegMakesTheSessionHoldTwoFramesAndACancelEndsIt)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 12}}});
    // A second dispatcher over the same application state. Calls started through it may stay
    // unanswered while the harness goes on making its own calls to the same session.
    app::Dispatcher dispatcher {h.app().state(), h.app()};
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 12));
    ASSERT_FALSE(id.empty());
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(test_support::eventually([&] { return !(ffmpeg = ffmpeg_of(h)).empty(); }));
    // FFmpeg stops taking input: its pipe holds one frame, no more.
    for (pid_t pid : ffmpeg)
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Frame 0 goes into the empty pipe and is answered although FFmpeg is stopped. The frames
    // after it find the pipe taken and have to wait in the session.
    ASSERT_EQ(ok(h.frame(id, "0", test_frame(64, 36, 0))), json::Value());
    std::vector<std::shared_future<bridge::Reply>> replies;
    for (uint32_t i = 1; i < 12; ++i)
        replies.push_back(start_frame(dispatcher, id, i, 64, 36));
    // Frames 1 and 2 are held, 2 x 9216 = 18432 bytes; frames 3 to 11 are refused. This limit
    // keeps a slow FFmpeg from filling the editor's memory with frames.
    EXPECT_EQ(export_::queued_frame_bytes(h.state().export_sessions, id), 2u * 64 * 36 * 4);

    EXPECT_EQ(ok(h.json_call("cancel_export", fmt::format(R"({{"sessionId":"{}"}})", id))), json::Value());
    // replies[i] belongs to frame i + 1. The first two answers are for the held frames, which were
    // waiting until the cancel ended their session; the rest were turned away because two were
    // already held.
    for (size_t i = 0; i < replies.size(); ++i) {
        const std::string answer = error(answer_of(replies[i]));
        if (i < 2)
            EXPECT_EQ(answer, "Export session is missing or already complete.");
        else
            EXPECT_TRUE(answer.starts_with("FFmpeg has not yet taken the frames before frame")) << answer;
    }
    EXPECT_TRUE(ffmpeg_of(h).empty());
    EXPECT_TRUE(export_test::files_in(h.exports()).empty());
}

TEST(RealFfmpeg, ACancelWhileTheFinishWaitsForAStoppedFfmpegKillsItAndLeavesNoFile)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 6}}});
    app::Dispatcher dispatcher {h.app().state(), h.app()};
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 6));
    ASSERT_FALSE(id.empty());
    // FFmpeg ends by itself once it has every frame: it is stopped before the last one, which
    // its pipe takes.
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(test_support::eventually([&] { return (ffmpeg = ffmpeg_of(h)).size() == 1; }));
    // Stopped once it has read all it was sent, so that its pipe takes the last frame whole.
    ASSERT_TRUE(test_support::eventually([&] { return unread_input_bytes(ffmpeg.front()) == 0; }));
    // From here FFmpeg cannot read the end of its input, so it cannot exit by itself and the
    // finish is certain to be still waiting when the cancel arrives.
    ASSERT_EQ(::kill(ffmpeg.front(), SIGSTOP), 0);
    ASSERT_EQ(ok(h.frame(id, "5", test_frame(64, 36, 5))), json::Value());

    // Started without waiting, as it can be answered only after the cancel below. All six frames
    // have been accepted, so it is not refused for missing ones.
    auto finishing = start_call(dispatcher, "finish_export", fmt::format(R"({{"sessionId":"{}"}})", id));
    // The finish has begun once the session takes no frame (the stopped FFmpeg cannot end it).
    ASSERT_TRUE(test_support::eventually([&] {
        // Frame 6 is the index after the last one sent, so the awaited answer is about the
        // session's state and not about a frame out of order.
        return error(h.frame(id, "6", test_frame(64, 36, 6)))
            == "Export session is missing or already complete.";
    }));
    // Confirms that the two calls really overlap: the finish has begun but has no answer yet.
    EXPECT_NE(finishing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // A stopped process does not act on SIGTERM until it is continued, but SIGKILL ends it at
    // once, so a cancel that only asked politely would not get past this FFmpeg.
    EXPECT_EQ(ok(h.json_call("cancel_export", fmt::format(R"({{"sessionId":"{}"}})", id))), json::Value());
    EXPECT_EQ(error(answer_of(finishing)), "The export was cancelled before FFmpeg finished the file.");
    EXPECT_TRUE(ffmpeg_of(h).empty());
    EXPECT_TRUE(export_test::files_in(h.exports()).empty());
}

TEST(RealFfmpeg, AnExportThatReceivesNoFrameForTheStallLimitEndsFfmpegAndLeavesNoFile)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 12}}});
    export_::FfmpegProvider::Locations locations;
    // A short limit keeps the test quick. It is handed to the harness before the export begins, so
    // that the session runs with it.
    locations.stall_timeout = std::chrono::seconds(2);
    h.use_ffmpeg(std::move(locations));
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 12));
    ASSERT_FALSE(id.empty());
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
    // FFmpeg must still be there after five of the twelve frames; otherwise its absence below
    // would not show that the stall limit ended it.
    ASSERT_FALSE(ffmpeg_of(h).empty());
    // No more frames come: the page that sent them was reloaded.
    EXPECT_TRUE(test_support::eventually([&] { return ffmpeg_of(h).empty(); }));
    EXPECT_TRUE(test_support::eventually([&] { return export_test::files_in(h.exports()).empty(); }))
        << export_test::files_in(h.exports()).front();
    EXPECT_EQ(
        error(h.frame(id, "5", test_frame(64, 36, 5))), "Export session is missing or already complete.");
}

namespace {

// The editor process's threads, as the kernel counts them.
size_t thread_count()
{
    // The kernel keeps one entry in this folder for each thread of the process, so counting
    // entries counts threads, whichever library started them.
    std::error_code ignored;
    return size_t(
        std::distance(fs::directory_iterator("/proc/self/task", ignored), fs::directory_iterator()));
}

} // namespace

TEST(RealFfmpeg, OpenExportsAreBoundedAndTheirWaitingFfmpegsTakeNoThreadOfTheEditor)
{
    Harness h(ProjectShape {64, 36, 30, {{0, 3}}});
    const std::string args = request_json("Clip", 30, 64, 36, 3);
    // The first session starts what serves them all.
    std::vector<std::string> ids {begin(h, args)};
    ASSERT_FALSE(ids.front().empty());
    // Measured with one session open, so threads that are started once and then shared are already
    // included and only a cost per session would raise the number.
    const size_t threads_with_one = thread_count();
    while (ids.size() < export_::max_open_sessions) {
        ids.push_back(begin(h, args));
        ASSERT_FALSE(ids.back().empty());
    }
    // Waits until every FFmpeg is running before the threads are counted, so that the count covers
    // all the sessions and not just those that were quick to start.
    ASSERT_TRUE(test_support::eventually([&] { return ffmpeg_of(h).size() == ids.size(); }));
    // The FFmpegs that wait for their frames add no thread to the editor.
    EXPECT_LE(thread_count(), threads_with_one);

    // One more is refused, and starts nothing.
    EXPECT_EQ(error(h.json_call("begin_export", args)),
        "Could not start the export: 4 exports are already open, the most one editor window runs at once. "
        "Finish or cancel one first; an export ends by itself when no frame comes for 30 seconds after "
        "FFmpeg took the last one, or when FFmpeg takes a frame too slowly.");
    // The counts still match the open sessions, so the refused call left no process and no partial
    // file behind.
    EXPECT_EQ(ffmpeg_of(h).size(), ids.size());
    EXPECT_EQ(export_test::files_in(h.exports()).size(), ids.size());

    // A cancelled session frees its place at once.
    EXPECT_EQ(
        ok(h.json_call("cancel_export", fmt::format(R"({{"sessionId":"{}"}})", ids.back()))), json::Value());
    // The new id replaces the cancelled one, so the list again names exactly the open sessions and
    // the loop below can finish each of them.
    ids.back() = begin(h, args);
    ASSERT_FALSE(ids.back().empty());
    // Every open session still encodes its file.
    for (const auto& id : ids) {
        for (uint32_t i = 0; i < 3; ++i)
            ASSERT_EQ(ok(h.frame(id, std::to_string(i), test_frame(64, 36, i))), json::Value());
        auto result = ok(finish(h, id));
        EXPECT_EQ(ffprobe(result.find("path")->as_string()).frames, 3u);
    }
}

TEST(RealFfmpeg, AStoppedFfmpegIsStillStoppedAtTheStallLimit)
{
    // All 24 frames come to 221184 bytes. FFmpeg is stopped before the first is sent, so the pipe
    // fills up and one frame has to wait long before they run out.
    Harness h(ProjectShape {64, 36, 30, {{0, 24}}});
    export_::FfmpegProvider::Locations locations;
    locations.stall_timeout = std::chrono::seconds(1);
    h.use_ffmpeg(std::move(locations));
    const std::string id = begin(h, request_json("Clip", 30, 64, 36, 24));
    ASSERT_FALSE(id.empty());
    std::vector<pid_t> ffmpeg;
    ASSERT_TRUE(test_support::eventually([&] { return (ffmpeg = ffmpeg_of(h)).size() == 1; }));
    ASSERT_EQ(::kill(ffmpeg.front(), SIGSTOP), 0);
    // Frames in turn until the pipe is full and one waits: FFmpeg neither reads nor works.
    uint32_t index = 0;
    std::string refusal;
    // The index still advances after the refused frame, so that frame's number is index - 1: a
    // refusal at frame 2 ends the loop with index 3. If nothing were refused, the text would stay
    // empty and the comparison below would fail.
    for (; index < 24 && refusal.empty(); ++index) {
        const bridge::Reply reply = h.frame(id, std::to_string(index), test_frame(64, 36, index));
        if (reply.kind != bridge::Reply::Kind::Json) refusal = reply.data;
    }
    EXPECT_EQ(refusal,
        fmt::format(
            "Could not stream frame {} to FFmpeg: FFmpeg took no input for 1 second; the export was stopped.",
            index - 1));
    // Not polled: the waiting frame may be refused only once the stopped FFmpeg has been killed
    // and its file removed.
    EXPECT_TRUE(ffmpeg_of(h).empty());
    EXPECT_TRUE(export_test::files_in(h.exports()).empty());
}
