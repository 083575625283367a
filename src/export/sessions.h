#pragma once

// Native export sessions: `begin_export` starts FFmpeg reading raw RGBA frames on its standard
// input, `write_export_frame` pipes the frames in strict order, `finish_export` closes the input
// and waits for FFmpeg's verdict, `cancel_export` ends a session at any time. Each FFmpeg has a
// monitor task that collects its error output and reports how it ended on a one-message channel.
//
// Frames: each session has a writer, a task on the blocking pool that takes the session's frames
// in the order they were handed in and writes them into FFmpeg's input, so the caller (the main
// thread) only queues a frame and is free while FFmpeg drains it. A frame's answer comes once the
// pipe has taken the whole frame, which still paces the front end. A write that makes no progress
// for the provider's stall limit (30 seconds) ends the session.
//
// Locking: one lock guards the table. begin holds it only to insert, finish and cancel only to
// remove, write only to find the session and queue its frame; no lock is held across a pipe write.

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

namespace export_ {

// How an FFmpeg ended: its exit code (none when killed by a signal or when its event stream ended
// without one) and up to about 16,000 bytes of its standard error.
struct FfmpegExit {
    std::optional<int32_t> code;
    std::string stderr_text;
};

// The writer of one session's frames (sessions.cpp). It owns FFmpeg's handle.
class FrameWriter;

// One open session. Move-only; dropping it stops its writer, which releases FFmpeg's input
// (FFmpeg then finishes by itself, it is not killed), and the exit receiver (the monitor's
// message is then discarded).
struct ExportSessionState {
    ExportSessionRequest request;
    // Reserved (created empty) before FFmpeg starts; FFmpeg writes over it.
    std::filesystem::path output_path;
    // Holds FFmpeg and counts the frames written (the next frame index).
    std::shared_ptr<FrameWriter> writer;
    tasks::Receiver<FfmpegExit> exit;
    std::string ffmpeg_version;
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

// Called once with a frame's outcome: from the session's writer, or at once from the caller.
using FrameDone = std::move_only_function<void(Result<void>)>;

// Hands one frame (exactly width × height × 4 bytes, the next index in order) to the session's
// writer and returns at once; `pixels` is written to FFmpeg as it is, without a copy. `done` gets
// the outcome once the pipe has taken the whole frame (or the frame was refused). Frames handed in
// one after another are checked and written in that order. A failure leaves the session
// unchanged, except a write that stalls: it fails with "Could not stream frame {index} to FFmpeg:
// FFmpeg took no input for {n} seconds; the export was stopped." and ends the session (FFmpeg
// killed, the partial file removed). Frames of a session that ends before they are written get
// "Export session is missing or already complete.".
void write_export_frame(ExportSessions& sessions, std::string_view session_id, uint32_t frame_index,
    std::string pixels, FrameDone done);

// Removes the session, then either encodes to the end (all frames written) or kills FFmpeg and
// deletes the partial file. Blocks until FFmpeg has ended.
Result<ExportResult> finish_export(ExportSessions& sessions, std::string_view session_id);

// Removes the session, kills FFmpeg, ends a frame write in progress, waits for FFmpeg's end and
// deletes the partial file, all at once even when FFmpeg has stopped reading. An unknown id
// succeeds.
Result<void> cancel_export(ExportSessions& sessions, std::string_view session_id);

} // namespace export_
