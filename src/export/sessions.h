#pragma once

// Native export sessions: `begin_export` starts FFmpeg reading raw RGBA frames on its standard
// input, `write_export_frame` pipes the frames in strict order, `finish_export` closes the input
// and waits for FFmpeg's verdict, `cancel_export` ends a session at any time. Each FFmpeg has a
// monitor task that collects its error output and reports how it ended on a one-message channel.
//
// Locking: one lock guards the table. begin holds it only to insert, finish and cancel only to
// remove; write holds it across the blocking pipe write so frames of all sessions pass one at a
// time and a slow FFmpeg paces the front end.

#include "export/ffmpeg.h"
#include "export/request.h"
#include "model/project_manifest.h"
#include "platform/guarded.h"
#include "platform/json/value.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "project/active.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace export_ {

// How an FFmpeg ended: its exit code (none when killed by a signal or when its event stream ended
// without one) and up to about 16,000 bytes of its standard error.
struct FfmpegExit {
    std::optional<int32_t> code;
    std::string stderr_text;
};

// One open session. Move-only; dropping it releases FFmpeg's input (FFmpeg then finishes by
// itself, it is not killed) and the exit receiver (the monitor's message is then discarded).
struct ExportSessionState {
    ExportSessionRequest request;
    // Reserved (created empty) before FFmpeg starts; FFmpeg writes over it.
    std::filesystem::path output_path;
    // Present until finish or cancel takes it.
    std::optional<process::StreamedChild> child;
    tasks::Receiver<FfmpegExit> exit;
    std::string ffmpeg_version;
    // Also the number of frames written so far.
    uint32_t next_frame = 0;
};

using ExportSessionTable = std::map<std::string, ExportSessionState, std::less<>>;
// "Export state lock was poisoned." when poisoned.
using ExportSessions = Guarded<ExportSessionTable>;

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

// Starts the monitor of a spawned FFmpeg (detached, on the blocking pool, since it lives as long as
// the process) and returns the receiving end of its exit channel (capacity 1).
tasks::Receiver<FfmpegExit> monitor_ffmpeg(tasks::Receiver<process::Event> events);

// Checks the request against its limits and the open project, detects FFmpeg (blocking: the first
// detection of a process runs probes), reserves the output name in "exports", starts FFmpeg and
// registers the session.
Result<ExportSession> begin_export(const FfmpegContext& ffmpeg, project::ActiveRoot& project_root,
    ExportSessions& sessions, const ExportSessionRequest& request);

// Writes one frame (exactly width × height × 4 bytes, the next index in order) to the session's
// FFmpeg. Blocks until the pipe has taken the whole frame. A failure leaves the session unchanged.
Result<void> write_export_frame(
    ExportSessions& sessions, std::string_view session_id, uint32_t frame_index, std::string_view pixels);

// Removes the session, then either encodes to the end (all frames written) or kills FFmpeg and
// deletes the partial file. Blocks until FFmpeg has ended.
Result<ExportResult> finish_export(ExportSessions& sessions, std::string_view session_id);

// Removes the session, kills FFmpeg and deletes the partial file. An unknown id succeeds.
Result<void> cancel_export(ExportSessions& sessions, std::string_view session_id);

} // namespace export_
