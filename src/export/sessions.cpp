#include "export/sessions.h"

#include "export/files.h"
#include "platform/file_guard.h"
#include "platform/files.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <stop_token>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace export_ {

namespace {

using Clock = std::chrono::steady_clock;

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

// A session holds the frame being written and one more; the rest are refused until one is taken.
constexpr uint64_t frames_held = 2;
// Answers waiting behind a stalled write, refusals included; beyond this a refusal is answered at
// once, out of turn, so that a caller that never waits cannot grow the queue without limit.
constexpr size_t max_waiting_answers = 64;
// A line of FFmpeg's error output longer than this is looked at in pieces.
constexpr size_t max_scanned_line = 4'096;

constexpr const char* cancelled_text = "The export was cancelled before FFmpeg finished the file.";

std::string stalled_text(uint32_t frame_index, std::chrono::milliseconds limit)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fmt::format("Could not stream frame {} to FFmpeg: FFmpeg took no input for {} second{}; the "
                       "export was stopped.",
        frame_index, seconds, seconds == 1 ? "" : "s");
}

std::string seconds_text(std::chrono::milliseconds limit)
{
    const auto seconds = std::max<long long>(1, std::chrono::round<std::chrono::seconds>(limit).count());
    return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

std::string overdue_text(uint32_t frame_index, std::chrono::milliseconds limit)
{
    return fmt::format("Could not stream frame {} to FFmpeg: FFmpeg did not take the frame within {}; the "
                       "export was stopped.",
        frame_index, seconds_text(limit));
}

std::string finish_stalled_text(std::chrono::milliseconds limit)
{
    return fmt::format("FFmpeg wrote nothing and used no processor time for {} after the last frame; the "
                       "export was stopped.",
        seconds_text(limit));
}

std::string finish_overdue_text(std::chrono::milliseconds limit)
{
    return fmt::format(
        "FFmpeg did not finish the file within {} after the last frame; the export was stopped.",
        seconds_text(limit));
}

// An encoder holds up to about this many frames before it writes them (libvpx's lag of 25 frames,
// x264's lookahead and B-frames, and the frames its threads work on), all of which it may encode
// only once its input ends: the finish's time limit counts as many frames' worth of work, or the
// frames written when there were fewer.
constexpr uint64_t frames_an_encoder_holds = 32;

// The time limit of work on `bytes` of frames: the floor, plus the bytes at the least input rate.
std::chrono::milliseconds time_limit_for(uint64_t bytes, const FfmpegProvider::Locations& limits)
{
    const uint64_t rate = std::max<uint64_t>(1, limits.least_input_rate);
    const uint64_t milliseconds = bytes / rate * 1000 + (bytes % rate * 1000 + rate - 1) / rate;
    return limits.write_time_floor + std::chrono::milliseconds(milliseconds);
}

std::string busy_text(uint32_t frame_index)
{
    return fmt::format(
        "FFmpeg has not yet taken the frames before frame {}; send it again once one of them is answered.",
        frame_index);
}

bool is_nonempty_regular_file(int fd)
{
    struct stat info { };
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// What FFmpeg prints when it cannot write or close its output: "Error writing trailer of {file}:
// No space left on device", "Error closing file {file}: ...", "av_interleaved_write_frame(): ...".
bool reports_output_failure(std::string_view line)
{
    const std::string lowered = text::to_lower_ascii(line);
    for (std::string_view sign :
        {"error writing", "error closing", "av_interleaved_write_frame", "error muxing", "unable to re-open",
            "no space left on device", "input/output error", "disk quota exceeded", "file too large"}) {
        if (lowered.find(sign) != std::string::npos) return true;
    }
    return false;
}

} // namespace

namespace {

// Has the idle watch look at every session again: a write has started with its time limit.
void wake_idle_watch();

} // namespace

struct ExportSessions::Link {
    std::mutex mutex;
    // Null once the table is gone.
    ExportSessions* sessions = nullptr;
};

// A session's FFmpeg, its partial file and its frames on their way into FFmpeg. The session record
// shares it with the writer task, which runs only while frames wait, and with a finish.
class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
public:
    struct Setup {
        process::StreamedChild child;
        PartialExport partial;
        // The name's stem and extension, for the first free final name at the finish.
        std::string stem;
        std::string extension;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t total_frames = 0;
        std::chrono::milliseconds stall_limit {0};
        // The time limit of one frame's write, and of the finish's wait once the input is closed.
        std::chrono::milliseconds write_limit {0};
        std::chrono::milliseconds finish_limit {0};
        std::weak_ptr<ExportSessions::Link> link;
        std::string session_id;
    };

    explicit FrameWriter(Setup setup)
        : m_child(std::move(setup.child))
        , m_partial(std::move(setup.partial))
        , m_stem(std::move(setup.stem))
        , m_extension(std::move(setup.extension))
        , m_width(setup.width)
        , m_height(setup.height)
        , m_total_frames(setup.total_frames)
        , m_frame_bytes(uint64_t(setup.width) * setup.height * 4)
        , m_stall_limit(setup.stall_limit)
        , m_write_limit(setup.write_limit)
        , m_finish_limit(setup.finish_limit)
        , m_link(std::move(setup.link))
        , m_session_id(std::move(setup.session_id))
        , m_last_activity(Clock::now())
    {
    }

    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // The last holder is gone: no task runs any more. Unless its file was placed, the export ended
    // some other way, so FFmpeg goes and so does what it wrote.
    ~FrameWriter()
    {
        if (m_placed) return;
        (void)m_child.kill();
        (void)remove_partial();
    }

    void push(uint32_t index, std::string pixels, FrameDone done)
    {
        Pending frame {index, {}, pixels.size(), std::nullopt, std::move(done)};
        bool queued = false;
        bool start = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                frame.refusal = missing_session_text;
            } else {
                m_last_activity = Clock::now();
                // A frame of the wrong size is refused in its turn; its bytes need not wait for it.
                if (frame.size == m_frame_bytes) {
                    if (m_queued_bytes + frame.size > frames_held * m_frame_bytes)
                        frame.refusal = busy_text(index);
                    else {
                        m_queued_bytes += frame.size;
                        frame.pixels = std::move(pixels);
                    }
                }
                if (m_queue.size() < max_waiting_answers || !frame.pixels.empty()) {
                    m_queue.push_back(std::move(frame));
                    queued = true;
                    start = !std::exchange(m_running, true);
                } else if (!frame.refusal) {
                    frame.refusal = busy_text(index);
                }
            }
        }
        // Handed over after the lock is let go: a pool without threads runs the task right here.
        if (start) tasks::blocking().detach([self = shared_from_this()] { self->run(); });
        if (!queued) frame.done(fail(*frame.refusal));
    }

    // Ends a write in progress and lets no queued frame start; stop_and_wait answers the rest.
    void request_stop()
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_stop_write.request_stop();
    }

    // Ends a write in progress, answers the frames still queued with the missing-session text and
    // waits until the writer task has ended.
    void stop_and_wait()
    {
        request_stop();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_running; });
    }

    void kill_ffmpeg() { (void)m_child.kill(); }

    // After stop_and_wait: FFmpeg sees the end of its input and finishes the file.
    void close_input() { m_child.close_stdin(); }

    uint32_t frames_written() const { return m_written.load(); }

    std::chrono::milliseconds stall_limit() const { return m_stall_limit; }
    std::chrono::milliseconds finish_limit() const { return m_finish_limit; }

    // What FFmpeg has done so far, as the finish watches it: the processor time it used (nothing
    // once it has ended) and the size of the file it writes.
    std::optional<std::chrono::nanoseconds> processor_time()
    {
        auto used = m_child.processor_time();
        return used ? *used : std::nullopt;
    }
    std::optional<int64_t> output_size() const
    {
        struct stat info { };
        if (::fstat(m_partial.hold.get(), &info) != 0) return std::nullopt;
        return int64_t(info.st_size);
    }

    uint64_t queued_bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_queued_bytes;
    }

    // The finish got FFmpeg's end (or gave up waiting for it).
    void mark_exited()
    {
        std::lock_guard lock(m_mutex);
        m_exited = true;
        m_changed.notify_all();
    }

    // A cancel of a finishing session: true when it came before FFmpeg's clean end was taken, in
    // which case FFmpeg is killed and the finish fails.
    bool cancel_finish()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_committed) return false;
            m_cancelled = true;
        }
        kill_ffmpeg();
        return true;
    }

    // The finish takes FFmpeg's verdict: false when a cancel came first.
    bool commit()
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled) return false;
        m_committed = true;
        return true;
    }

    // Until the finish has FFmpeg's end, or `limit` has passed.
    void wait_exited(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_exited; });
    }

    // Removes the partial file, unless it was placed; a missing one is fine.
    Result<void> remove_partial()
    {
        if (m_placed) return {};
        const files::NameChange removed = files::remove_file(m_partial.path);
        if (removed || removed.error == ENOENT) return {};
        return fail(io_error("remove partial export", m_partial.path, os_error_text(removed.error)));
    }

    // The finished partial file forced to disk and renamed to its first free final name.
    Result<fs::path> place()
    {
        if (!is_nonempty_regular_file(m_partial.hold.get()))
            return fail("FFmpeg completed without creating an MP4 file.");
        TRY(files::flush_file_for(m_partial.hold.get(), m_partial.final_path));
        auto placed = place_partial(m_partial, m_stem, m_extension);
        if (!placed)
            return fail(io_error("save exported video", m_partial.final_path, os_error_text(placed.error())));
        m_placed = true;
        return std::move(*placed);
    }

    // Whether the session has received no frame for the stall limit and has nothing to write; the
    // time to look again otherwise. A write past its time limit is stopped here (the writer then
    // ends the session).
    std::optional<Clock::time_point> idle_since_limit(Clock::time_point now)
    {
        std::lock_guard lock(m_mutex);
        // A session that is ending is not idle.
        if (m_stopping) return now + m_stall_limit;
        // A write in progress has its stall limit, which the write watches, and its time limit; the
        // writer wakes the watch as it starts a write. A look within the stall limit finds the
        // session idle on time once its writes are over.
        if (m_running) {
            if (!m_write_due) return now + m_stall_limit;
            if (*m_write_due > now) return std::min(*m_write_due, now + m_stall_limit);
            m_overdue = true;
            m_stop_write.request_stop();
            return now + m_stall_limit;
        }
        const auto due = m_last_activity + m_stall_limit;
        if (due <= now) return std::nullopt;
        return due;
    }

    // Takes the session out of the table if it still is there, open and idle (on the idle watch's
    // task, which then ends it).
    std::optional<ExportSessionState> take_if_idle();

private:
    struct Pending {
        uint32_t index = 0;
        std::string pixels;
        uint64_t size = 0;
        // Answered in its turn with this error instead of being written.
        std::optional<std::string> refusal;
        FrameDone done;
    };

    void run()
    {
        for (;;) {
            Pending frame;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) break;
                if (m_queue.empty()) {
                    // Decided under the same lock that push looks at: a frame queued after this
                    // starts a task of its own.
                    m_running = false;
                    m_last_activity = Clock::now();
                    m_changed.notify_all();
                    return;
                }
                frame = std::move(m_queue.front());
                m_queue.pop_front();
            }
            auto outcome = frame.refusal ? Result<void>(fail(*frame.refusal)) : write(frame);
            // The pipe has taken the frame: its buffer goes before the answer, so the memory of
            // the frame is free when the caller sends another.
            const bool held = !frame.pixels.empty();
            std::string().swap(frame.pixels);
            {
                std::lock_guard lock(m_mutex);
                if (held) m_queued_bytes -= frame.size;
                m_last_activity = Clock::now();
            }
            frame.done(std::move(outcome));
        }
        std::deque<Pending> rest;
        {
            std::lock_guard lock(m_mutex);
            rest.swap(m_queue);
            m_queued_bytes = 0;
        }
        // A frame refused as beyond the bound keeps that answer; the others were never written.
        for (auto& frame : rest)
            frame.done(fail(frame.refusal.value_or(missing_session_text)));
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_last_activity = Clock::now();
        m_changed.notify_all();
    }

    Result<void> write(const Pending& frame)
    {
        const uint32_t next = m_written.load();
        if (frame.index != next || frame.index >= m_total_frames)
            return fail(fmt::format("Expected export frame {}, received frame {}.", next, frame.index));
        const uint64_t expected = TRY(raw_frame_byte_length(m_width, m_height));
        if (frame.size != expected)
            return fail(fmt::format(
                "Frame {} has {} RGBA bytes; this export requires {}.", frame.index, frame.size, expected));
        {
            std::lock_guard lock(m_mutex);
            m_write_due = Clock::now() + m_write_limit;
        }
        wake_idle_watch();
        auto end = m_child.write_stdin_watched(frame.pixels, m_stop_write.get_token(), m_stall_limit);
        bool overdue = false;
        {
            std::lock_guard lock(m_mutex);
            m_write_due.reset();
            overdue = m_overdue;
        }
        if (overdue) return end_stopped(overdue_text(frame.index, m_write_limit));
        if (!end) {
            // A write that the session's end cut short (FFmpeg killed by a cancel) is answered as
            // the frames queued behind it are, not as a failure of FFmpeg's input.
            if (m_stop_write.stop_requested()) return fail(missing_session_text);
            return fail(fmt::format("Could not stream frame {} to FFmpeg: {}", frame.index, end.error()));
        }
        switch (*end) {
        case process::WriteEnd::Written:
            m_written.fetch_add(1);
            return {};
        case process::WriteEnd::Stopped:
            return fail(missing_session_text);
        case process::WriteEnd::Stalled:
            break;
        }
        return end_stopped(stalled_text(frame.index, m_stall_limit));
    }

    // A write stalled or ran out of time: the session ends, and the frame fails with `reason`.
    Result<void> end_stopped(std::string reason)
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        end_stalled();
        return fail(std::move(reason));
    }

    // The end of a session whose write stalled, on the writer's own task: it cannot wait for
    // itself, and it needs no waiting since it has stopped writing.
    void end_stalled();

    // Takes the session out of the table when it is still this writer's and `still` holds.
    template<class Still>
    std::optional<ExportSessionState> take_own_session(Still still);

    process::StreamedChild m_child;
    PartialExport m_partial;
    const std::string m_stem;
    const std::string m_extension;
    const uint32_t m_width;
    const uint32_t m_height;
    const uint32_t m_total_frames;
    const uint64_t m_frame_bytes;
    const std::chrono::milliseconds m_stall_limit;
    const std::chrono::milliseconds m_write_limit;
    const std::chrono::milliseconds m_finish_limit;
    const std::weak_ptr<ExportSessions::Link> m_link;
    const std::string m_session_id;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Pending> m_queue;
    uint64_t m_queued_bytes = 0;
    bool m_running = false;
    bool m_stopping = false;
    bool m_exited = false;
    bool m_cancelled = false;
    bool m_committed = false;
    Clock::time_point m_last_activity;
    // While a frame is written: when its time limit runs out; the idle watch enforces it.
    std::optional<Clock::time_point> m_write_due;
    // Set by the idle watch when it stopped a write past its time limit.
    bool m_overdue = false;
    std::stop_source m_stop_write;
    std::atomic<uint32_t> m_written {0};
    // Set by the finish only, after every other user of the writer is done with the file.
    std::atomic<bool> m_placed {false};
};

namespace {

// Ends sessions that have left the table, all together: every FFmpeg is killed before any end is
// waited for, so that many sessions end as soon as their slowest FFmpeg has, not one after another.
// Each end waits (briefly) until its FFmpeg has ended, so that it cannot touch the partial file
// after it is deleted, then deletes it. A finishing session whose FFmpeg already ended cleanly
// keeps its file; any other finish fails. The removals' outcomes come back in the sessions' order.
std::vector<Result<void>> end_sessions(std::span<ExportSessionState> sessions)
{
    std::vector<bool> ending;
    ending.reserve(sessions.size());
    for (auto& session : sessions) {
        if (session.finishing) {
            ending.push_back(session.writer->cancel_finish());
            continue;
        }
        // The stop comes first: a write that the kill ends, and every frame queued behind it, is
        // then answered as the session's end.
        session.writer->request_stop();
        session.writer->kill_ffmpeg();
        ending.push_back(true);
    }
    const auto deadline = Clock::now() + killed_exit_wait;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero()));
    };
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (!ending[i]) continue;
        ExportSessionState& session = sessions[i];
        if (session.finishing) {
            session.writer->wait_exited(left());
            continue;
        }
        session.writer->stop_and_wait();
        if (session.exit) (void)session.exit->receive_for(left());
    }
    std::vector<Result<void>> removed;
    removed.reserve(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i)
        removed.push_back(ending[i] ? sessions[i].writer->remove_partial() : Result<void>());
    return removed;
}

// Serves the idle limit of every session with one task on the blocking pool, which runs only while
// some session lives. It wakes at the earliest time a session could have been idle for its limit.
class IdleWatch {
public:
    static IdleWatch& shared()
    {
        // Never destroyed: its task may still run while the process exits.
        static IdleWatch* const watch = new IdleWatch;
        return *watch;
    }

    void watch(const std::shared_ptr<FrameWriter>& writer)
    {
        bool start = false;
        {
            std::lock_guard lock(m_mutex);
            m_writers.push_back(writer);
            start = !std::exchange(m_running, true);
            m_wake.notify_one();
        }
        if (start) tasks::blocking().detach([this] { run(); });
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            std::erase_if(m_writers, [](const auto& writer) { return writer.expired(); });
            if (m_writers.empty()) {
                m_running = false;
                return;
            }
            const auto now = Clock::now();
            std::vector<std::shared_ptr<FrameWriter>> idle;
            auto next = Clock::time_point::max();
            for (const auto& weak : m_writers) {
                auto writer = weak.lock();
                if (!writer) continue;
                if (auto due = writer->idle_since_limit(now))
                    next = std::min(next, *due);
                else
                    idle.push_back(std::move(writer));
            }
            // Every writer went while we looked: the next round finds none and ends.
            if (idle.empty() && next == Clock::time_point::max()) continue;
            if (!idle.empty()) {
                lock.unlock();
                end_idle(idle);
                idle.clear();
                lock.lock();
                continue;
            }
            m_wake.wait_until(lock, next);
        }
    }

public:
    void wake()
    {
        std::lock_guard lock(m_mutex);
        m_wake.notify_one();
    }

private:
    // Every session past its limit ends at once, not each after the one before has ended.
    static void end_idle(const std::vector<std::shared_ptr<FrameWriter>>& idle)
    {
        std::vector<ExportSessionState> taken;
        for (const auto& writer : idle) {
            if (auto session = writer->take_if_idle()) taken.push_back(std::move(*session));
        }
        (void)end_sessions(taken);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::weak_ptr<FrameWriter>> m_writers;
    bool m_running = false;
};

void wake_idle_watch()
{
    IdleWatch::shared().wake();
}

} // namespace

template<class Still>
std::optional<ExportSessionState> FrameWriter::take_own_session(Still still)
{
    auto link = m_link.lock();
    if (!link) return std::nullopt;
    std::lock_guard hold(link->mutex);
    if (!link->sessions) return std::nullopt;
    auto table = link->sessions->lock();
    if (!table) return std::nullopt;
    auto found = (*table)->find(m_session_id);
    if (found == (*table)->end() || found->second.writer.get() != this || found->second.finishing || !still())
        return std::nullopt;
    return std::move((*table)->extract(found).mapped());
}

void FrameWriter::end_stalled()
{
    // Finished, cancelled or never registered meanwhile: whoever took it ends it.
    auto session = take_own_session([] { return true; });
    if (!session) return;
    kill_ffmpeg();
    if (session->exit) (void)session->exit->receive_for(killed_exit_wait);
    (void)remove_partial();
}

std::optional<ExportSessionState> FrameWriter::take_if_idle()
{
    // Looked at again under the table's lock, which every new frame passes.
    return take_own_session([&] { return !idle_since_limit(Clock::now()); });
}

ExportSessions::ExportSessions(std::string poisoned_text)
    : m_table(std::move(poisoned_text))
    , m_link(std::make_shared<Link>())
{
    m_link->sessions = this;
}

ExportSessions::~ExportSessions()
{
    {
        std::lock_guard hold(m_link->mutex);
        m_link->sessions = nullptr;
    }
    end_all();
}

void ExportSessions::end_all()
{
    std::vector<ExportSessionState> taken;
    {
        auto table = m_table.lock();
        if (!table) return;
        for (auto& [id, session] : **table)
            taken.push_back(std::move(session));
        (*table)->clear();
    }
    (void)end_sessions(taken);
}

ExportSessions::Place::~Place()
{
    if (!m_sessions) return;
    auto table = m_sessions->lock();
    // A poisoned table takes no new session anyway.
    if (table) --m_sessions->m_reserved;
}

Result<void> ExportSessions::Place::fill(std::string id, ExportSessionState state)
{
    auto table = TRY(m_sessions->lock());
    table->insert_or_assign(std::move(id), std::move(state));
    --std::exchange(m_sessions, nullptr)->m_reserved;
    return {};
}

Result<ExportSessions::Place> ExportSessions::reserve(std::chrono::milliseconds idle_limit)
{
    auto table = TRY(lock());
    if (table->size() + m_reserved >= max_open_sessions)
        return fail(fmt::format("Could not start the export: {} exports are already open, the most one "
                                "editor window runs at once. Finish or cancel one first; an export ends by "
                                "itself when no frame comes for {} seconds after FFmpeg took the last one, "
                                "or when FFmpeg takes a frame too slowly.",
            max_open_sessions, std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count()));
    ++m_reserved;
    return Place(*this);
}

namespace {

void append_stderr(FfmpegExit& exit, std::string_view chunk)
{
    if (exit.stderr_text.size() >= stderr_keep_bytes) return;
    exit.stderr_text += text::to_valid_utf8(chunk);
    exit.stderr_text += '\n';
}

// Looks for a report of a failed output in FFmpeg's error output line by line, across chunks.
class OutputErrorScan {
public:
    void feed(FfmpegExit& exit, std::string_view chunk)
    {
        for (const char c : chunk) {
            if (c == '\n' || c == '\r') {
                look(exit);
                continue;
            }
            if (m_line.size() == max_scanned_line) look(exit);
            m_line.push_back(c);
        }
    }
    void end(FfmpegExit& exit) { look(exit); }

private:
    void look(FfmpegExit& exit)
    {
        if (!exit.output_error && reports_output_failure(m_line))
            exit.output_error = text::to_valid_utf8(text::trim(m_line));
        m_line.clear();
    }
    std::string m_line;
};

// Takes the session out of the table: it ends with whoever takes it.
Result<std::optional<ExportSessionState>> take_session(ExportSessions& sessions, std::string_view session_id)
{
    auto table = TRY(sessions.lock());
    auto found = table->find(session_id);
    if (found == table->end()) return std::nullopt;
    return std::move(table->extract(found).mapped());
}

// What a finish works with; the session stays in the table (finishing) for a cancel to find.
struct Finishing {
    std::shared_ptr<FrameWriter> writer;
    tasks::Receiver<FfmpegExit> exit;
    uint32_t total_frames = 0;
    std::string ffmpeg_version;
};

Result<Finishing> start_finishing(ExportSessions& sessions, std::string_view session_id)
{
    auto table = TRY(sessions.lock());
    auto found = table->find(session_id);
    if (found == table->end() || found->second.finishing || !found->second.exit)
        return fail(missing_session_text);
    ExportSessionState& session = found->second;
    session.finishing = true;
    Finishing finishing {
        session.writer, std::move(*session.exit), session.request.total_frames, session.ffmpeg_version};
    session.exit.reset();
    return finishing;
}

// The finish is over: the session leaves the table, unless a cancel took it out already.
void forget_finished(ExportSessions& sessions, std::string_view session_id, const FrameWriter* writer)
{
    auto table = sessions.lock();
    if (!table) return;
    auto found = (*table)->find(session_id);
    if (found != (*table)->end() && found->second.writer.get() == writer) (*table)->erase(found);
}

std::string encoding_failure(const FfmpegExit& exit)
{
    std::string quoted(text::take_scalars(exit.stderr_text, stderr_reply_scalars));
    // A flood of other errors may have pushed the failed output out of what was kept.
    if (exit.output_error && quoted.find(*exit.output_error) == std::string::npos)
        quoted = std::string(text::take_scalars(*exit.output_error + "\n" + quoted, stderr_reply_scalars));
    return "FFmpeg could not encode the project: " + quoted;
}

// FFmpeg's end after its input was closed, or the reason to stop waiting for it: it wrote nothing
// and used no processor time for the stall limit (stopped, or blocked on something that never
// comes), or it ran past the finish's time limit (a flush that never ends). The outcome is that of
// the exit channel: nothing when FFmpeg ended without reporting, as after a cancel's kill.
Result<std::expected<FfmpegExit, tasks::WaitError>> await_exit(Finishing& finishing)
{
    FrameWriter& writer = *finishing.writer;
    const auto stall_limit = writer.stall_limit();
    const auto finish_limit = writer.finish_limit();
    const auto start = Clock::now();
    const auto due = start + finish_limit;
    // FFmpeg's processor time is read in clock ticks: a look every quarter of the limit sees work
    // that a look at its end alone could miss by a tick.
    const auto look_every = std::max(stall_limit / 4, std::chrono::milliseconds(10));
    auto last_progress = start;
    auto used = writer.processor_time();
    auto written = writer.output_size();
    for (;;) {
        const auto now = Clock::now();
        const auto next = std::min({due, last_progress + stall_limit, now + look_every});
        auto exit = finishing.exit.receive_for(std::max(next - now, Clock::duration::zero()));
        if (exit || exit.error() != tasks::WaitError::TimedOut) return exit;
        const auto looked = Clock::now();
        const auto used_now = writer.processor_time();
        const auto written_now = writer.output_size();
        if ((used_now && used && *used_now > *used) || (written_now && written && *written_now != *written))
            last_progress = looked;
        if (used_now) used = used_now;
        if (written_now) written = written_now;
        if (looked >= due) return fail(finish_overdue_text(finish_limit));
        if (looked - last_progress >= stall_limit) return fail(finish_stalled_text(stall_limit));
    }
}

Result<ExportResult> run_finish(Finishing& finishing)
{
    FrameWriter& writer = *finishing.writer;
    writer.stop_and_wait();
    const uint32_t written = writer.frames_written();
    if (written != finishing.total_frames) {
        writer.kill_ffmpeg();
        (void)finishing.exit.receive_for(killed_exit_wait);
        writer.mark_exited();
        (void)writer.remove_partial();
        return fail(fmt::format(
            "Export has {}/{} frames; render every frame before encoding.", written, finishing.total_frames));
    }

    // Closing FFmpeg's input tells it that the last frame has come. A cancel ends the wait by
    // killing FFmpeg.
    writer.close_input();
    auto waited = await_exit(finishing);
    if (!waited) {
        writer.kill_ffmpeg();
        (void)finishing.exit.receive_for(killed_exit_wait);
        writer.mark_exited();
        (void)writer.commit();
        (void)writer.remove_partial();
        return fail(waited.error());
    }
    auto exit = std::move(*waited);
    writer.mark_exited();
    if (!writer.commit()) {
        (void)writer.remove_partial();
        return fail(cancelled_text);
    }
    if (!exit) {
        (void)writer.remove_partial();
        return fail("FFmpeg stopped without reporting its result.");
    }
    if (exit->code != 0 || exit->output_error) {
        (void)writer.remove_partial();
        return fail(encoding_failure(*exit));
    }
    auto placed = writer.place();
    if (!placed) {
        (void)writer.remove_partial();
        return fail(placed.error());
    }
    return ExportResult {std::move(*placed), finishing.total_frames, finishing.ffmpeg_version};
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

FfmpegMonitor monitor_ffmpeg()
{
    auto [sender, receiver] = tasks::channel<FfmpegExit>(1);
    // sender = std::move(sender): clang 14 (the fuzz build) cannot capture a structured binding.
    auto on_event = [sender = std::move(sender), exit = FfmpegExit(), scan = OutputErrorScan()](
                        process::Event event) mutable {
        switch (event.kind) {
        case process::Event::Kind::Stdout:
            return;
        case process::Event::Kind::Stderr:
            append_stderr(exit, event.bytes);
            scan.feed(exit, event.bytes);
            return;
        case process::Event::Kind::Error:
            append_stderr(exit, event.bytes);
            return;
        case process::Event::Kind::Terminated:
            if (event.status) exit.code = event.status->code();
            scan.end(exit);
            // The one message always has room; a receiver that is gone (finished, cancelled or
            // never registered) drops it.
            (void)sender.send(std::move(exit));
            return;
        }
    };
    return FfmpegMonitor {std::move(on_event), std::move(receiver)};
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
    const auto& limits = ffmpeg.provider.locations();
    const auto stall_limit = limits.stall_timeout;
    auto place = TRY(sessions.reserve(stall_limit));

    std::string session_id = ids::uuid_v4();
    const fs::path exports = TRY(create_exports_folder(root));
    // What exports of a killed or crashed editor left in the folder goes before a new one starts.
    remove_abandoned_partials(exports);
    std::string stem = safe_stem(request.name) + "-" + session_id.substr(0, 8);
    PartialExport partial = TRY(reserve_partial(exports, stem, container));
    // The partial file goes again unless a writer takes it over.
    files::FileGuard partial_file(partial.path);
    const fs::path output_path = partial.final_path;

    auto command = TRY(ffmpeg_command(ffmpeg, detected->system));
    command.args = export_args(request, detected->encoder, partial.path, detected->vaapi_device);
    command.stdin_mode = process::Stdio::Piped;
    // A pipe that holds a whole frame lets the front end prepare the next frame while FFmpeg
    // reads this one; the kernel caps it (1 MiB for most users), which still saves most wake-ups.
    const uint64_t frame_bytes = TRY(raw_frame_byte_length(request.width, request.height));
    command.stdin_pipe_size = size_t(frame_bytes);
    auto monitor = monitor_ffmpeg();
    auto spawned = process::spawn_watched(std::move(command), std::move(monitor.on_event));
    if (!spawned) return fail("Could not start FFmpeg: " + spawned.error());

    ExportSession reply {session_id, request.name, request.fps, request.width, request.height,
        request.total_frames, detected->encoder};
    // From here the writer owns FFmpeg and the file: dropping it kills the one and removes the other.
    partial_file.keep();
    auto writer = std::make_shared<FrameWriter>(FrameWriter::Setup {std::move(*spawned), std::move(partial),
        std::move(stem), container, request.width, request.height, request.total_frames, stall_limit,
        time_limit_for(frame_bytes, limits),
        time_limit_for(
            frame_bytes * std::min<uint64_t>(request.total_frames, frames_an_encoder_holds), limits),
        sessions.link(), session_id});
    IdleWatch::shared().watch(writer);
    ExportSessionState state {
        request, output_path, std::move(writer), std::move(monitor.exit), detected->version};
    TRY(place.fill(std::move(session_id), std::move(state)));
    return reply;
}

void write_export_frame(ExportSessions& sessions, std::string_view session_id, uint32_t frame_index,
    std::string pixels, FrameDone done)
{
    auto table = sessions.lock();
    if (!table) return done(fail(table.error()));
    auto found = (*table)->find(session_id);
    if (found == (*table)->end() || found->second.finishing) return done(fail(missing_session_text));
    // Queued under the table lock, so a frame handed in after finish or cancel has taken the
    // session is refused, and frames keep the order in which they came.
    found->second.writer->push(frame_index, std::move(pixels), std::move(done));
}

std::optional<uint64_t> queued_frame_bytes(ExportSessions& sessions, std::string_view session_id)
{
    auto table = sessions.lock();
    if (!table) return std::nullopt;
    auto found = (*table)->find(session_id);
    if (found == (*table)->end()) return std::nullopt;
    return found->second.writer->queued_bytes();
}

Result<ExportResult> finish_export(ExportSessions& sessions, std::string_view session_id)
{
    Finishing finishing = TRY(start_finishing(sessions, session_id));
    auto outcome = run_finish(finishing);
    forget_finished(sessions, session_id, finishing.writer.get());
    return outcome;
}

Result<void> cancel_export(ExportSessions& sessions, std::string_view session_id)
{
    auto taken = TRY(take_session(sessions, session_id));
    if (!taken) return {};
    return std::move(end_sessions(std::span(&*taken, 1)).front());
}

} // namespace export_
