#pragma once

// Native export sessions: `begin_export` starts FFmpeg reading raw RGBA frames on its standard
// input, `write_export_frame` pipes the frames in strict order, `finish_export` closes the input
// and waits for FFmpeg's verdict, `cancel_export` ends a session at any time, also while it
// finishes. Each FFmpeg has a monitor that collects its error output and reports how it ended on
// a one-message channel; it runs on the process's one child watch thread (process.h), so a session
// that waits for frames holds no thread. At most max_open_sessions are open at once.
//
// Files: FFmpeg writes a hidden partial file beside the output's name (files.h), which the finish
// renames to that name only after FFmpeg ended cleanly and printed no error about its output (at
// "-loglevel error" FFmpeg can report a failed trailer and still exit with 0). Every other end
// removes the partial file; what a killed editor left is removed by the next export into the
// folder and by the next open of the project.
//
// Frames: each session has a writer that takes the session's frames in the order they were handed
// in and writes them into FFmpeg's input on the blocking pool, so the caller (the main thread) only
// queues a frame and is free while FFmpeg drains it. A frame's answer comes once the pipe has taken
// the whole frame. Memory is bounded whether or not the caller waits for the answers: a session
// holds at most two frames (the one being written and the next); a frame beyond that is refused
// with an error that says to send it again, answered in its turn after the frames before it. A
// write during which FFmpeg neither takes input nor uses processor time for the provider's stall
// limit (30 seconds) ends the session: an encoder that works long on a large frame before it reads
// the next is busy, a stopped or blocked one stalled. Busy or not, FFmpeg must take each frame
// within the write's time limit, which grows with the frame's size (ffmpeg.h): one that works
// without end and never reads, or reads a trickle, ends the session too. A session that receives
// no frame for the stall limit once its frames are taken ends (a closed window, a reloaded page).
// The writer runs only while it has frames: an idle session holds no thread of its own (one watch
// task serves the idle limit of every session and the time limit of every write, and ends every
// session past its idle limit together).
//
// Locking: one lock guards the table. begin holds it only to insert, finish to mark the session
// finishing and at its end to remove it, cancel only to remove, write only to find the session and
// queue its frame; no lock is held across a pipe write or a wait for FFmpeg.

#include "export/ffmpeg.h"
#include "export/request.h"
#include "model/project_manifest.h"
#include "platform/guarded.h"
#include "platform/json/value.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "project/active.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace export_ {

// How an FFmpeg ended: its exit code (none when killed by a signal or when its event stream ended
// without one), up to about 16,000 bytes of its standard error, and the first line of it that
// reports a failure to write or close the output (looked for in all of it, kept or not).
struct FfmpegExit {
    std::optional<int32_t> code;
    std::string stderr_text;
    std::optional<std::string> output_error;
};

// The writer of one session's frames (sessions.cpp). It owns FFmpeg's handle and the partial file.
class FrameWriter;

// One session in the table. Move-only; once the last holder of its writer lets go, FFmpeg is
// killed and the partial file removed, unless the file was placed.
struct ExportSessionState {
    ExportSessionRequest request;
    // The name the file is meant to get; FFmpeg writes its hidden partial name meanwhile.
    std::filesystem::path output_path;
    // Holds FFmpeg and the partial file and counts the frames written (the next frame index).
    std::shared_ptr<FrameWriter> writer;
    // Taken by the finish, which is the one that waits for FFmpeg's end then.
    std::optional<tasks::Receiver<FfmpegExit>> exit;
    std::string ffmpeg_version;
    // Set by finish_export: frames are refused, a second finish too; cancel still ends it.
    bool finishing = false;
};

using ExportSessionTable = std::map<std::string, ExportSessionState, std::less<>>;

// How many sessions one editor window holds open at once, finishing ones included. The page runs
// one export at a time; the spare places let a page that reloaded mid-export start again before the
// idle limit has ended the session it abandoned. Each session runs an FFmpeg and may hold two
// frames (470 MB at the largest size), so more would only let a page that begins without end
// exhaust the machine.
inline constexpr size_t max_open_sessions = 4;

// The table of open sessions ("Export state lock was poisoned." when poisoned). Destroying it
// ends every session as end_all does.
class ExportSessions {
public:
    explicit ExportSessions(std::string poisoned_text);
    ~ExportSessions();
    ExportSessions(const ExportSessions&) = delete;
    ExportSessions& operator=(const ExportSessions&) = delete;

    Result<Guarded<ExportSessionTable>::Guard> lock() { return m_table.lock(); }

    // Ends every session, open or finishing, all together: FFmpeg killed, partial files removed.
    // The editor calls it as it ends.
    void end_all();

    // One of the max_open_sessions places, held from the start of a begin until its session is in
    // the table; dropped unfilled, it is free again.
    class Place {
    public:
        Place(Place&& other) noexcept
            : m_sessions(std::exchange(other.m_sessions, nullptr))
        {
        }
        Place& operator=(Place&&) = delete;
        ~Place();
        // Inserts the session in the place held.
        Result<void> fill(std::string id, ExportSessionState state);

    private:
        friend class ExportSessions;
        explicit Place(ExportSessions& sessions)
            : m_sessions(&sessions)
        {
        }
        ExportSessions* m_sessions;
    };
    // A place, or "Could not start the export: 4 exports are already open, ..." when every place is
    // taken by an open session or a begin; the text names `idle_limit`, after which an abandoned
    // session whose frames FFmpeg has taken ends by itself (one whose FFmpeg does not take them ends
    // at the write's time limit).
    Result<Place> reserve(std::chrono::milliseconds idle_limit);

    // How the writers and the idle watch reach the table while it lives (sessions.cpp).
    struct Link;
    const std::shared_ptr<Link>& link() const { return m_link; }

private:
    Guarded<ExportSessionTable> m_table;
    // Places held by begins that have not yet inserted their session; under the table's lock.
    size_t m_reserved = 0;
    std::shared_ptr<Link> m_link;
};

// The reply of `begin_export`.
struct ExportSession {
    std::string id;
    std::string name;
    uint32_t fps = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t total_frames = 0;
    Encoder encoder = Encoder::Libx264;

    // {"id","name","fps","width","height","totalFrames","encoder","hardwareAccelerated"}
    json::Value to_json() const;
};

// The reply of `finish_export`.
struct ExportResult {
    std::filesystem::path path;
    uint32_t frame_count = 0;
    std::string ffmpeg_version;

    // {"path","frameCount","ffmpegVersion"}
    json::Value to_json() const;
};

// The project's length in project frames: the latest clip end over every track when there is a
// timeline, else the sum of the scene lengths (nothing when that sum overflows).
std::optional<uint64_t> project_duration_frames(const model::ProjectManifest& manifest);

// width × height × 4, or "Export frame dimensions overflowed the byte length.".
Result<uint64_t> raw_frame_byte_length(uint32_t width, uint32_t height);

// The monitor of one FFmpeg: `on_event`, handed to process::spawn_watched, collects FFmpeg's error
// output and, at its end, sends the one FfmpegExit on the channel whose receiving end is `exit`
// (capacity 1, so the watch thread never waits for it).
struct FfmpegMonitor {
    process::EventHandler on_event;
    tasks::Receiver<FfmpegExit> exit;
};
FfmpegMonitor monitor_ffmpeg();

// Checks the request against its limits and the open project, detects FFmpeg (blocking: the first
// detection of a process runs probes), takes one of the max_open_sessions places (refused when
// none is free), reserves the output name in "exports", starts FFmpeg and registers the session.
Result<ExportSession> begin_export(const FfmpegContext& ffmpeg, project::ActiveRoot& project_root,
    ExportSessions& sessions, const ExportSessionRequest& request);

// Called once with a frame's outcome: from the session's writer, or at once from the caller.
using FrameDone = std::move_only_function<void(Result<void>)>;

// Hands one frame (exactly width × height × 4 bytes, the next index in order) to the session's
// writer and returns at once; `pixels` is written to FFmpeg as it is, without a copy. `done` gets
// the outcome once the pipe has taken the whole frame (or the frame was refused); the answers come
// in the order the frames were handed in, and frames are checked and written in that order. A
// frame that finds two frames' bytes waiting is refused with "FFmpeg has not yet taken the frames
// before frame {index}; send it again once one of them is answered." and its bytes are let go at
// once. A failure leaves the session unchanged, except a write that stalls (FFmpeg took no input
// and used no processor time for the stall limit): it fails with "Could not stream frame {index}
// to FFmpeg: FFmpeg took no input for {n} seconds; the export was stopped." and ends the session (FFmpeg
// killed, the partial file removed); and a write past its time limit, which fails with "Could not
// stream frame {index} to FFmpeg: FFmpeg did not take the frame within {n} seconds; the export was
// stopped." and ends the session the same way. Frames of a session that ends before they are written get
// "Export session is missing or already complete.".
void write_export_frame(ExportSessions& sessions, std::string_view session_id, uint32_t frame_index,
    std::string pixels, FrameDone done);

// The bytes of frames that the session holds: the frame being written and those waiting. Nothing
// for an unknown session. Tests watch the bound through it.
std::optional<uint64_t> queued_frame_bytes(ExportSessions& sessions, std::string_view session_id);

// Marks the session finishing, then either encodes to the end (all frames written) and places the
// file under its name, or kills FFmpeg and deletes the partial file; the session is gone when it
// returns. Blocks until FFmpeg has ended, which a cancel meanwhile brings about at once (the
// finish then fails with "The export was cancelled before FFmpeg finished the file."). The wait
// has bounds: an FFmpeg that writes nothing and uses no processor time for the stall limit after
// its input was closed, or that has not ended within the finish's time limit (the write time
// limit's floor plus the bytes of the frames an encoder may hold back, ffmpeg.h), is killed and
// the finish fails with "FFmpeg wrote nothing and used no processor time for {n} seconds after the
// last frame; ..." or "FFmpeg did not finish the file within {n} seconds after the last frame; ...".
Result<ExportResult> finish_export(ExportSessions& sessions, std::string_view session_id);

// Removes the session, kills FFmpeg, ends a frame write in progress, waits for FFmpeg's end and
// deletes the partial file, all at once even when FFmpeg has stopped reading, also while the
// session finishes (unless FFmpeg has already ended cleanly: that file stays). An unknown id
// succeeds.
Result<void> cancel_export(ExportSessions& sessions, std::string_view session_id);

} // namespace export_
