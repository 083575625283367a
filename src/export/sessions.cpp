#include "export/sessions.h"

#include "export/files.h"
#include "platform/ids.h"
#include "platform/os_error.h"
#include "platform/text/text.h"

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace export_ {

namespace {

constexpr size_t max_name_scalars = 120;
constexpr uint32_t max_fps = 120;
constexpr uint32_t min_side = 16;
constexpr uint32_t max_side = 7'680;
constexpr uint32_t max_total_frames = 4'608'000;
constexpr size_t stderr_keep_bytes = 16'000;
constexpr size_t stderr_reply_scalars = 4'000;
// A killed FFmpeg is gone within milliseconds; the bound only keeps a wedged kernel from hanging
// the main thread.
constexpr auto killed_exit_wait = std::chrono::seconds(5);

constexpr const char* limits_text = "Export dimensions, FPS, or frame count are outside project limits.";
constexpr const char* missing_session_text = "Export session is missing or already complete.";

Result<void> check_limits(const ExportSessionRequest& request)
{
    const bool name_ok
        = !text::is_blank(request.name) && text::scalar_count(request.name) <= max_name_scalars;
    auto within = [](uint32_t value, uint32_t low, uint32_t high) { return value >= low && value <= high; };
    if (!name_ok || !within(request.fps, 1, max_fps) || !within(request.width, min_side, max_side)
        || !within(request.height, min_side, max_side) || !within(request.total_frames, 1, max_total_frames))
        return fail(limits_text);
    const std::string container = request.container();
    if (container != "mp4" && container != "mov" && container != "webm")
        return fail("Native FFmpeg export supports only MP4, WebM, and MOV.");
    if (container == "mp4" && request.keeps_alpha())
        return fail("Transparent native export requires WebM or MOV.");
    return {};
}

// The timeline's length at the export rate, rounded to the nearest frame (a half goes up).
Result<uint64_t> frames_at_export_rate(uint64_t duration, uint32_t project_fps, uint32_t export_fps)
{
    constexpr const char* unsafe = "Project or export FPS cannot be resampled safely.";
    if (project_fps == 0 || export_fps == 0) return fail(unsafe);
    uint64_t scaled = 0;
    if (__builtin_mul_overflow(duration, uint64_t(export_fps), &scaled)) return fail(unsafe);
    if (__builtin_add_overflow(scaled, uint64_t(project_fps / 2), &scaled)) return fail(unsafe);
    return scaled / project_fps;
}

// The reserved output file of a session that is not registered yet: removed unless kept.
class ReservedOutput {
public:
    explicit ReservedOutput(fs::path path)
        : m_path(std::move(path))
    {
    }
    ReservedOutput(const ReservedOutput&) = delete;
    ReservedOutput& operator=(const ReservedOutput&) = delete;
    ~ReservedOutput()
    {
        if (!m_kept) ::unlink(m_path.c_str());
    }
    const fs::path& path() const { return m_path; }
    void keep() { m_kept = true; }

private:
    fs::path m_path;
    bool m_kept = false;
};

bool is_nonempty_regular_file(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// Kills FFmpeg and waits (briefly) until it has ended, so that it cannot touch the output file
// after the caller deletes it.
void kill_and_settle(ExportSessionState& session)
{
    if (session.child) (void)session.child->kill();
    session.child.reset();
    (void)session.exit.receive_for(killed_exit_wait);
}

std::optional<ExportSessionState> take_session(ExportSessionTable& table, std::string_view session_id)
{
    auto found = table.find(session_id);
    if (found == table.end()) return std::nullopt;
    auto node = table.extract(found);
    return std::move(node.mapped());
}

void append_stderr(FfmpegExit& exit, std::string_view chunk)
{
    if (exit.stderr_text.size() >= stderr_keep_bytes) return;
    exit.stderr_text += text::to_valid_utf8(chunk);
    exit.stderr_text += '\n';
}

} // namespace

json::Value ExportSession::to_json() const
{
    json::Object object;
    object.reserve(8);
    object.push_back("id", id);
    object.push_back("name", name);
    object.push_back("fps", fps);
    object.push_back("width", width);
    object.push_back("height", height);
    object.push_back("totalFrames", total_frames);
    object.push_back("encoder", encoder_name(encoder));
    object.push_back("hardwareAccelerated", hardware_accelerated(encoder));
    return object;
}

json::Value ExportResult::to_json() const
{
    json::Object object;
    object.reserve(3);
    object.push_back("path", path_text(path));
    object.push_back("frameCount", frame_count);
    object.push_back("ffmpegVersion", ffmpeg_version);
    return object;
}

std::optional<uint64_t> project_duration_frames(const model::ProjectManifest& manifest)
{
    if (manifest.timeline) {
        uint64_t end = 0;
        for (const auto& track : manifest.timeline->tracks) {
            for (const auto& clip : track.clips)
                end = std::max(end, uint64_t(clip.start_frame) + clip.duration_frames);
        }
        return end;
    }
    uint64_t total = 0;
    for (const auto& scene : manifest.scenes) {
        if (__builtin_add_overflow(total, uint64_t(scene.duration_frames), &total)) return std::nullopt;
    }
    return total;
}

Result<uint64_t> raw_frame_byte_length(uint32_t width, uint32_t height)
{
    uint64_t pixels = 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t(width), uint64_t(height), &pixels)
        || __builtin_mul_overflow(pixels, uint64_t(4), &bytes))
        return fail("Export frame dimensions overflowed the byte length.");
    return bytes;
}

tasks::Receiver<FfmpegExit> monitor_ffmpeg(tasks::Receiver<process::Event> events)
{
    auto [sender, receiver] = tasks::channel<FfmpegExit>(1);
    tasks::blocking().detach([events = std::move(events), sender = std::move(sender)]() mutable {
        FfmpegExit exit;
        for (;;) {
            auto event = events.receive();
            if (!event) break;
            if (event->kind == process::Event::Kind::Terminated) {
                if (event->status) exit.code = event->status->code();
                break;
            }
            if (event->kind != process::Event::Kind::Stdout) append_stderr(exit, event->bytes);
        }
        // A receiver that is gone (finished, cancelled or never registered) drops the message.
        (void)sender.send(std::move(exit));
    });
    return std::move(receiver);
}

Result<ExportSession> begin_export(const FfmpegContext& ffmpeg, project::ActiveRoot& project_root,
    ExportSessions& sessions, const ExportSessionRequest& request)
{
    TRY(check_limits(request));
    const std::string container = request.container();

    const fs::path root = TRY(active_root(project_root));
    const auto manifest = TRY(read_json(root / "project.json"));
    const auto duration = project_duration_frames(manifest);
    if (!duration) return fail("Project timeline duration exceeds the supported frame range.");
    const uint64_t expected_frames = TRY(frames_at_export_rate(*duration, manifest.fps, request.fps));
    if (uint64_t(request.width) * manifest.canvas.height != uint64_t(request.height) * manifest.canvas.width)
        return fail("Export aspect ratio must match the active project canvas.");
    if (request.total_frames != expected_frames)
        return fail(fmt::format("Export frame count {} does not match the active timeline frame count {}.",
            request.total_frames, expected_frames));

    const auto detected = detect_ffmpeg(ffmpeg);
    if (!detected) return fail("Bundled FFmpeg is unavailable and no compatible system FFmpeg was found.");

    std::string session_id = ids::uuid_v4();
    const fs::path exports = TRY(create_exports_folder(root));
    const std::string stem = safe_stem(request.name) + "-" + session_id.substr(0, 8);
    ReservedOutput output(TRY(reserve_unique_path(exports, stem, container)));

    auto command = TRY(ffmpeg_command(ffmpeg, detected->system));
    command.args = export_args(request, detected->encoder, output.path());
    command.stdin_mode = process::Stdio::Piped;
    // A pipe that holds a whole frame lets the front end prepare the next frame while FFmpeg
    // reads this one; the kernel caps it (1 MiB for most users), which still saves most wake-ups.
    command.stdin_pipe_size = size_t(TRY(raw_frame_byte_length(request.width, request.height)));
    auto spawned = process::spawn_streamed(std::move(command));
    if (!spawned) return fail("Could not start FFmpeg: " + spawned.error());
    auto exit = monitor_ffmpeg(std::move(spawned->events));

    ExportSession reply {session_id, request.name, request.fps, request.width, request.height,
        request.total_frames, detected->encoder};
    ExportSessionState state {
        request, output.path(), std::move(spawned->child), std::move(exit), detected->version, 0};
    // From here FFmpeg owns the file. Should the lock be poisoned, dropping `state` closes FFmpeg's
    // input and it ends by itself.
    output.keep();
    auto table = TRY(sessions.lock());
    table->insert_or_assign(std::move(session_id), std::move(state));
    return reply;
}

Result<void> write_export_frame(
    ExportSessions& sessions, std::string_view session_id, uint32_t frame_index, std::string_view pixels)
{
    auto table = TRY(sessions.lock());
    auto found = table->find(session_id);
    if (found == table->end()) return fail(missing_session_text);
    ExportSessionState& session = found->second;
    if (frame_index != session.next_frame || frame_index >= session.request.total_frames)
        return fail(
            fmt::format("Expected export frame {}, received frame {}.", session.next_frame, frame_index));
    const uint64_t expected = TRY(raw_frame_byte_length(session.request.width, session.request.height));
    if (pixels.size() != expected)
        return fail(fmt::format(
            "Frame {} has {} RGBA bytes; this export requires {}.", frame_index, pixels.size(), expected));
    if (!session.child) return fail("FFmpeg input is already closed.");
    if (auto written = session.child->write_stdin(pixels); !written)
        return fail(fmt::format("Could not stream frame {} to FFmpeg: {}", frame_index, written.error()));
    ++session.next_frame;
    return {};
}

Result<ExportResult> finish_export(ExportSessions& sessions, std::string_view session_id)
{
    auto taken = [&]() -> Result<std::optional<ExportSessionState>> {
        auto table = TRY(sessions.lock());
        return take_session(*table, session_id);
    }();
    if (!taken) return fail(taken.error());
    if (!*taken) return fail(missing_session_text);
    ExportSessionState& session = **taken;

    if (session.next_frame != session.request.total_frames) {
        kill_and_settle(session);
        ::unlink(session.output_path.c_str());
        return fail(fmt::format("Export has {}/{} frames; render every frame before encoding.",
            session.next_frame, session.request.total_frames));
    }

    // Closing FFmpeg's input tells it that the last frame has come.
    session.child.reset();
    auto exit = session.exit.receive();
    if (!exit) return fail("FFmpeg stopped without reporting its result.");
    if (exit->code == 0) {
        if (is_nonempty_regular_file(session.output_path))
            return ExportResult {session.output_path, session.request.total_frames, session.ffmpeg_version};
        // Only the empty file that reserved the name is there.
        ::unlink(session.output_path.c_str());
        return fail("FFmpeg completed without creating an MP4 file.");
    }
    ::unlink(session.output_path.c_str());
    return fail("FFmpeg could not encode the project: "
        + std::string(text::take_scalars(exit->stderr_text, stderr_reply_scalars)));
}

Result<void> cancel_export(ExportSessions& sessions, std::string_view session_id)
{
    auto taken = [&]() -> Result<std::optional<ExportSessionState>> {
        auto table = TRY(sessions.lock());
        return take_session(*table, session_id);
    }();
    if (!taken) return fail(taken.error());
    if (!*taken) return {};
    ExportSessionState& session = **taken;

    kill_and_settle(session);
    struct stat info { };
    if (::lstat(session.output_path.c_str(), &info) == 0 && ::unlink(session.output_path.c_str()) != 0)
        return fail(io_error("remove partial export", session.output_path, os_error_text(errno)));
    return {};
}

} // namespace export_
