/*
 * Gives export tests a project on disk and a blocking way to call asynchronous commands. A
 * ProjectShape becomes a manifest, which the Harness writes under its temporary home and
 * activates; each call then passes through the dispatcher and waits for the reply. The free
 * functions supply what goes in (a scripted FFmpeg, request JSON, pixel frames) and unpack what
 * comes back. A test that needs its own FFmpeg installs it before the first command that uses one.
 */
#pragma once

// A headless application with an open project whose timeline lasts a chosen number of frames, and
// calls through the real dispatcher: JSON commands, and raw-body commands built as bridge::Call.

#include "app/headless.h"
#include "export/ffmpeg.h"
#include "model/project_manifest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/active.h"
#include "project/files.h"
#include "support/headless_harness.h"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace export_test {

namespace fs = std::filesystem;

// The defaults describe a single clip of 6 frames, 0.2 seconds at 30 fps, whose RGBA frames take
// 64 × 36 × 4 = 9216 bytes each.
struct ProjectShape {
    uint32_t canvas_width = 64;
    uint32_t canvas_height = 36;
    uint32_t fps = 30;
    // One scene clip per entry: {start frame, duration}.
    std::vector<std::pair<uint32_t, uint32_t>> clips {{0, 6}};
};

// Each clip entry yields a scene and a timeline clip under one shared id: {0, 6} and {6, 4} become
// s0 and s1. Overlaps and order are not checked, and the scene and code paths are only named; no
// such files are written here.
inline model::ProjectManifest manifest_of(const ProjectShape& shape)
{
    model::ProjectManifest manifest;
    manifest.schema = "kestrovan.project.v2";
    manifest.name = "Export test";
    manifest.created_at = "2026-07-20T12:00:00.000Z";
    manifest.updated_at = manifest.created_at;
    manifest.canvas.width = shape.canvas_width;
    manifest.canvas.height = shape.canvas_height;
    manifest.canvas.background = "#000000";
    manifest.fps = shape.fps;
    model::ProjectTimeline timeline;
    timeline.schema = "kestrovan.timeline.v1";
    model::TimelineTrack scene_track;
    scene_track.id = "scene";
    scene_track.layer = "scene";
    int index = 0;
    for (auto [start, duration] : shape.clips) {
        const std::string id = "s" + std::to_string(index++);
        manifest.scenes.push_back(model::SceneRef {.id = id,
            .name = id,
            .scene_path = "scenes/" + id + ".json",
            .code_path = "code/" + id + ".js",
            .duration_frames = duration});
        scene_track.clips.push_back(model::TimelineClip {.id = id,
            .scene_id = id,
            .start_frame = start,
            .duration_frames = duration,
            .layer = "scene",
            .role = "scene"});
    }
    timeline.tracks.push_back(std::move(scene_track));
    manifest.timeline = std::move(timeline);
    return manifest;
}

inline void write_manifest(const fs::path& root, const model::ProjectManifest& manifest)
{
    auto written = project::atomic_json(root / "project.json", manifest.to_json());
    // ASSERT_TRUE leaves only this function, which has to return void for it. The caller carries
    // on after a failed write.
    ASSERT_TRUE(written) << written.error();
}

// A shell script with mode 0755.
inline fs::path write_script(const fs::path& path, std::string_view body)
{
    // The stream is a temporary that closes at the end of this statement. A script still open for
    // writing could fail to start with "Text file busy".
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// An FFmpeg that reports a version and libx264; an export runs `export_body` with "$out" set to
// the output path (FFmpeg's last argument).
inline fs::path fake_ffmpeg(const fs::path& folder, std::string_view export_body)
{
    // The first argument picks the answer. For an export, the empty loop walks all arguments and
    // leaves the last one in "out". A body that runs off its end reaches "exit 2", so one that
    // should succeed has to exec a program or exit 0 itself. Braces in the body are left alone,
    // since it is an argument and not part of the format string.
    return write_script(folder / "fake-ffmpeg",
        fmt::format(R"(case "$1" in
-version) echo 'ffmpeg version fake-1'; exit 0 ;;
-hide_banner) printf ' V....D libx264  x264\n'; exit 0 ;;
-y) for out; do :; done
  {}
  ;;
esac
exit 2
)",
            export_body));
}

// Calls go to the dispatcher as bridge::Call values, so raw bodies and headers reach it as the
// window's transport hands them over.
class Harness : public test_support::HeadlessHarness {
public:
    explicit Harness(const ProjectShape& shape = {})
    {
        m_dispatcher = std::make_unique<app::Dispatcher>(state(), app());
        fs::create_directories(root());
        write_manifest(root(), manifest_of(shape));
        auto activated = project::activate_project(app(), state().project_root, root());
        EXPECT_TRUE(activated) << activated.error();
    }

    // Waits while the dispatcher and the base class still exist; members and bases are destroyed
    // only after this body.
    ~Harness() { app().wait_idle(); }

    // Detection in this harness sees only what the test names.
    void use_ffmpeg(export_::FfmpegProvider::Locations locations)
    {
        state().ffmpeg = std::make_shared<export_::FfmpegProvider>(std::move(locations));
    }

    fs::path root() const { return home() / "project"; }
    fs::path exports() const { return root() / "exports"; }

    bridge::Reply call(bridge::Call call)
    {
        // The promise is shared because the callback must be copyable, and because a reply that
        // comes after the timeout still needs a promise to write to. A second reply to the same
        // call would make set_value throw.
        auto promise = std::make_shared<std::promise<bridge::Reply>>();
        auto future = promise->get_future();
        call.respond = [promise](bridge::Reply reply) { promise->set_value(std::move(reply)); };
        call.open_channel
            = [](const json::Value&) -> Result<bridge::ChannelPtr> { return fail("no channels here"); };
        // A refused command may never call respond, so it is answered here instead of waiting out
        // the two minutes.
        if (!m_dispatcher->dispatch(call)) return bridge::Reply::error("no such command");
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
            return bridge::Reply::error("(no reply within two minutes)");
        return future.get();
    }

    bridge::Reply json_call(std::string command, std::string_view args_json)
    {
        bridge::Call c;
        c.command = std::move(command);
        auto args = json::parse(args_json);
        EXPECT_TRUE(args) << args_json;
        // Arguments that do not parse fail the test, yet the command is still sent, with a default
        // value as its body.
        c.body = args ? std::move(*args) : json::Value();
        return call(std::move(c));
    }

    bridge::Reply raw_call(
        std::string command, std::vector<std::pair<std::string, std::string>> headers, std::string body)
    {
        bridge::Call c;
        c.command = std::move(command);
        c.body = std::move(body);
        for (auto& [name, value] : headers)
            c.headers.add(std::move(name), std::move(value));
        return call(std::move(c));
    }

    // The index is text and goes out as given, so a test can also send one that is not a number.
    // The size of the pixels is not checked here.
    bridge::Reply frame(const std::string& session, std::string index, std::string pixels)
    {
        return raw_call("write_export_frame",
            {{"x-kestrovan-export-session", session}, {"x-kestrovan-frame-index", std::move(index)}},
            std::move(pixels));
    }

private:
    std::unique_ptr<app::Dispatcher> m_dispatcher;
};

// The parsed JSON of a successful reply, or a test failure.
inline json::Value ok(const bridge::Reply& reply)
{
    EXPECT_EQ(reply.kind, bridge::Reply::Kind::Json) << reply.data;
    // Failure returns the same default value that a test may expect from a reply of null; the
    // expectation above has already marked the test as failed by then.
    if (reply.kind != bridge::Reply::Kind::Json) return {};
    auto value = json::parse(reply.data);
    EXPECT_TRUE(value) << reply.data;
    return value ? std::move(*value) : json::Value();
}

// The error text of a reply ("(ok: ...)" when it succeeded).
inline std::string error(const bridge::Reply& reply)
{
    if (reply.kind == bridge::Reply::Kind::Error) return reply.data;
    return "(ok: " + reply.data + ")";
}

// The name is quoted as JSON, so it may contain quotes; the format goes in as it stands and may
// not. Doubled braces print as single ones.
inline std::string request_json(std::string_view name, uint32_t fps, uint32_t width, uint32_t height,
    uint32_t total_frames, std::string_view format = "mp4", bool transparent = false)
{
    return fmt::format(
        R"({{"request":{{"name":{},"fps":{},"width":{},"height":{},"totalFrames":{},"format":"{}","transparent":{}}}}})",
        json::quote_json(name), fps, width, height, total_frames, format, transparent ? "true" : "false");
}

// A frame of w×h RGBA pixels that changes with `index`: a gradient with a moving bright square.
inline std::string test_frame(uint32_t width, uint32_t height, uint32_t index, uint8_t alpha = 255)
{
    std::string pixels(size_t(width) * height * 4, '\0');
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            char* p = pixels.data() + (size_t(y) * width + x) * 4;
            // The square covers rows 4 to 11 and 8 columns from index % width. At width 64, frame
            // 70 has it in columns 6 to 13, while frame 60 has it cut off at the right edge, in
            // columns 60 to 63.
            const bool square = x >= index % width && x < index % width + 8 && y >= 4 && y < 12;
            // The gradient stays below 255 (63 * 255 / 64 is 251), so the square stands out from
            // it.
            p[0] = char(square ? 255 : x * 255 / width);
            p[1] = char(square ? 255 : y * 255 / height);
            // Blue repeats every 16 frames: frame 17 gives 272 & 0xff = 16, as frame 1 does. With
            // the square's position, frames of width 64 repeat only after 64.
            p[2] = char((index * 16) & 0xff);
            p[3] = char(alpha);
        }
    }
    return pixels;
}

inline std::vector<fs::path> files_in(const fs::path& folder)
{
    std::vector<fs::path> found;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception. The names come without their folder and in no fixed order.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        found.push_back(entry.path().filename());
    return found;
}

} // namespace export_test
