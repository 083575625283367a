#include "export/sessions.h"

#include "export/files.h"
#include "platform/file_guard.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <mutex>
#include <stop_token>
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

bool is_nonempty_regular_file(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

std::optional<ExportSessionState> take_session(ExportSessionTable& table, std::string_view session_id)
{
    auto found = table.find(session_id);
    if (found == table.end()) return std::nullopt;
    auto node = table.extract(found);
    return std::move(node.mapped());
}

Result<std::optional<ExportSessionState>> take_session(ExportSessions& sessions, std::string_view session_id)
{
    auto table = TRY(sessions.lock());
    return take_session(*table, session_id);
}

std::string stalled_text(uint32_t frame_index, std::chrono::milliseconds limit)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fmt::format("Could not stream frame {} to FFmpeg: FFmpeg took no input for {} second{}; the "
                       "export was stopped.",
        frame_index, seconds, seconds == 1 ? "" : "s");
}

} // namespace

// A session's frames on their way into FFmpeg. The handle belongs to the session record; the
// writer task shares the core with it and serves the queue in order until it is stopped.
class FrameWriter {
public:
    struct Shape {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t total_frames = 0;
    };

    static std::shared_ptr<FrameWriter> start(process::StreamedChild child, Shape shape,
        std::chrono::milliseconds stall_limit, std::function<void()> on_stall)
    {
        auto core = std::make_shared<Core>();
        core->child.emplace(std::move(child));
        core->shape = shape;
        core->stall_limit = stall_limit;
        core->on_stall = std::move(on_stall);
        tasks::blocking().detach([core] { core->run(); });
        return std::shared_ptr<FrameWriter>(new FrameWriter(std::move(core)));
    }

    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Dropping the session: the writer stops, and once it has, FFmpeg's input is closed.
    ~FrameWriter()
    {
        m_core->stop();
        std::lock_guard lock(m_core->mutex);
        m_core->abandoned = true;
        if (m_core->finished) m_core->child.reset();
    }

    void push(uint32_t index, std::string pixels, FrameDone done)
    {
        {
            std::lock_guard lock(m_core->mutex);
            if (!m_core->stopping) {
                m_core->queue.push_back({index, std::move(pixels), std::move(done)});
                m_core->wake.notify_one();
                return;
            }
        }
        done(fail(missing_session_text));
    }

    // Ends a write in progress and lets no queued frame start; stop_and_wait answers the rest.
    void request_stop() { m_core->stop(); }

    // Kills FFmpeg; a write in progress then fails or is ended by stop_and_wait.
    void kill_ffmpeg()
    {
        if (m_core->child) (void)m_core->child->kill();
    }

    // Ends a write in progress, answers the frames still queued with the missing-session text and
    // waits until the writer task has ended.
    void stop_and_wait()
    {
        m_core->stop();
        std::unique_lock lock(m_core->mutex);
        m_core->ended.wait(lock, [&] { return m_core->finished; });
    }

    // After stop_and_wait: FFmpeg's handle; releasing it closes FFmpeg's input.
    std::optional<process::StreamedChild> take_child()
    {
        std::lock_guard lock(m_core->mutex);
        return std::exchange(m_core->child, std::nullopt);
    }

    uint32_t frames_written() const { return m_core->written.load(); }

private:
    struct Pending {
        uint32_t index = 0;
        std::string pixels;
        FrameDone done;
    };

    struct Core {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable ended;
        std::deque<Pending> queue;
        bool stopping = false;
        bool finished = false;
        bool abandoned = false;
        std::stop_source stop_write;
        // Written only before the task starts and after it has finished; kill() may be called
        // from any thread in between.
        std::optional<process::StreamedChild> child;
        std::atomic<uint32_t> written {0};
        Shape shape;
        std::chrono::milliseconds stall_limit {0};
        std::function<void()> on_stall;

        void stop()
        {
            std::lock_guard lock(mutex);
            stopping = true;
            stop_write.request_stop();
            wake.notify_one();
        }

        void run()
        {
            for (;;) {
                Pending frame;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [&] { return stopping || !queue.empty(); });
                    if (stopping) break;
                    frame = std::move(queue.front());
                    queue.pop_front();
                }
                auto outcome = write(frame);
                // The pipe has taken the frame: its buffer goes before the answer, so the memory
                // of one frame is free when the front end sends the next.
                std::string().swap(frame.pixels);
                frame.done(std::move(outcome));
            }
            std::deque<Pending> rest;
            {
                std::lock_guard lock(mutex);
                rest.swap(queue);
            }
            for (auto& frame : rest)
                frame.done(fail(missing_session_text));
            std::lock_guard lock(mutex);
            finished = true;
            if (abandoned) child.reset();
            ended.notify_all();
        }

        Result<void> write(const Pending& frame)
        {
            const uint32_t next = written.load();
            if (frame.index != next || frame.index >= shape.total_frames)
                return fail(fmt::format("Expected export frame {}, received frame {}.", next, frame.index));
            const uint64_t expected = TRY(raw_frame_byte_length(shape.width, shape.height));
            if (frame.pixels.size() != expected)
                return fail(fmt::format("Frame {} has {} RGBA bytes; this export requires {}.", frame.index,
                    frame.pixels.size(), expected));
            if (!child) return fail("FFmpeg input is already closed.");
            auto end = child->write_stdin_watched(frame.pixels, stop_write.get_token(), stall_limit);
            if (!end) {
                // A write that the session's end cut short (FFmpeg killed by a cancel) is answered
                // as the frames queued behind it are, not as a failure of FFmpeg's input.
                if (stop_write.stop_requested()) return fail(missing_session_text);
                return fail(fmt::format("Could not stream frame {} to FFmpeg: {}", frame.index, end.error()));
            }
            switch (*end) {
            case process::WriteEnd::Written:
                written.fetch_add(1);
                return {};
            case process::WriteEnd::Stopped:
                return fail(missing_session_text);
            case process::WriteEnd::Stalled:
                break;
            }
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            on_stall();
            return fail(stalled_text(frame.index, stall_limit));
        }
    };

    explicit FrameWriter(std::shared_ptr<Core> core)
        : m_core(std::move(core))
    {
    }

    std::shared_ptr<Core> m_core;
};

namespace {

// Kills FFmpeg, ends the writer and waits (briefly) until FFmpeg has ended, so that it cannot
// touch the output file after the caller deletes it.
void kill_and_settle(ExportSessionState& session)
{
    // The stop comes first: a write that the kill ends, and every frame queued behind it, is then
    // answered as the session's end.
    session.writer->request_stop();
    session.writer->kill_ffmpeg();
    session.writer->stop_and_wait();
    session.writer->take_child().reset();
    (void)session.exit.receive_for(killed_exit_wait);
}

// The end of a session whose writer stalled, on the writer's own task: it cannot wait for itself,
// and it needs no waiting since it has stopped writing.
void end_stalled(ExportSessions& sessions, std::string_view session_id)
{
    auto taken = take_session(sessions, session_id);
    if (!taken || !*taken) return; // finished, cancelled or never registered meanwhile
    ExportSessionState& session = **taken;
    session.writer->kill_ffmpeg();
    (void)session.exit.receive_for(killed_exit_wait);
    (void)files::remove_file(session.output_path);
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
    // The reserved output file goes again unless the session gets registered.
    files::FileGuard output(TRY(reserve_unique_path(exports, stem, container)));

    auto command = TRY(ffmpeg_command(ffmpeg, detected->system));
    command.args = export_args(request, detected->encoder, output.path(), detected->vaapi_device);
    command.stdin_mode = process::Stdio::Piped;
    // A pipe that holds a whole frame lets the front end prepare the next frame while FFmpeg
    // reads this one; the kernel caps it (1 MiB for most users), which still saves most wake-ups.
    command.stdin_pipe_size = size_t(TRY(raw_frame_byte_length(request.width, request.height)));
    auto spawned = process::spawn_streamed(std::move(command));
    if (!spawned) return fail("Could not start FFmpeg: " + spawned.error());
    auto exit = monitor_ffmpeg(std::move(spawned->events));

    ExportSession reply {session_id, request.name, request.fps, request.width, request.height,
        request.total_frames, detected->encoder};
    auto writer = FrameWriter::start(std::move(spawned->child),
        {request.width, request.height, request.total_frames}, ffmpeg.provider.locations().stall_timeout,
        [&sessions, session_id] { end_stalled(sessions, session_id); });
    ExportSessionState state {request, output.path(), std::move(writer), std::move(exit), detected->version};
    // From here FFmpeg owns the file. Should the lock be poisoned, dropping `state` closes FFmpeg's
    // input and it ends by itself.
    output.keep();
    auto table = TRY(sessions.lock());
    table->insert_or_assign(std::move(session_id), std::move(state));
    return reply;
}

void write_export_frame(ExportSessions& sessions, std::string_view session_id, uint32_t frame_index,
    std::string pixels, FrameDone done)
{
    std::shared_ptr<FrameWriter> writer;
    {
        auto table = sessions.lock();
        if (!table) return done(fail(table.error()));
        auto found = (*table)->find(session_id);
        if (found == (*table)->end()) return done(fail(missing_session_text));
        writer = found->second.writer;
        // Queued under the table lock, so a frame handed in after finish or cancel has removed
        // the session is refused, and frames keep the order in which they came.
        writer->push(frame_index, std::move(pixels), std::move(done));
    }
}

Result<ExportResult> finish_export(ExportSessions& sessions, std::string_view session_id)
{
    auto taken = take_session(sessions, session_id);
    if (!taken) return fail(taken.error());
    if (!*taken) return fail(missing_session_text);
    ExportSessionState& session = **taken;

    session.writer->stop_and_wait();
    const uint32_t written = session.writer->frames_written();
    if (written != session.request.total_frames) {
        kill_and_settle(session);
        (void)files::remove_file(session.output_path);
        return fail(fmt::format("Export has {}/{} frames; render every frame before encoding.", written,
            session.request.total_frames));
    }

    // Closing FFmpeg's input tells it that the last frame has come.
    session.writer->take_child().reset();
    auto exit = session.exit.receive();
    if (!exit) return fail("FFmpeg stopped without reporting its result.");
    if (exit->code == 0) {
        if (is_nonempty_regular_file(session.output_path))
            return ExportResult {session.output_path, session.request.total_frames, session.ffmpeg_version};
        // Only the empty file that reserved the name is there.
        (void)files::remove_file(session.output_path);
        return fail("FFmpeg completed without creating an MP4 file.");
    }
    (void)files::remove_file(session.output_path);
    return fail("FFmpeg could not encode the project: "
        + std::string(text::take_scalars(exit->stderr_text, stderr_reply_scalars)));
}

Result<void> cancel_export(ExportSessions& sessions, std::string_view session_id)
{
    auto taken = take_session(sessions, session_id);
    if (!taken) return fail(taken.error());
    if (!*taken) return {};
    ExportSessionState& session = **taken;

    kill_and_settle(session);
    struct stat info { };
    if (::lstat(session.output_path.c_str(), &info) != 0) return {};
    if (const files::NameChange removed = files::remove_file(session.output_path); !removed)
        return fail(io_error("remove partial export", session.output_path, os_error_text(removed.error)));
    return {};
}

} // namespace export_
