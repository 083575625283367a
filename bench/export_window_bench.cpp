// A native export driven from the real editor window under Xvfb, against FFmpeg alone.
//
// The page creates a project whose timeline lasts 300 frames, begins an mp4 export at 1920 x 1080,
// sends the 300 RGBA frames with write_export_frame through the ipc scheme (two in flight, so the
// page prepares a frame while the previous one drains into FFmpeg), then finishes. Meanwhile it
// calls get_telemetry_status every 50 ms and times each reply. The export is timed at the page, from
// the begin_export call (which starts FFmpeg) to the finish_export reply. Baseline, in the same
// run: FFmpeg encoding the same frames from a raw file with the export's own argument list, timed
// as a whole process (its start included, as the export's is), before and after the editor's run;
// their mean counts, as the export runs once. The two outputs are decoded and compared frame by
// frame (framemd5). Goals: at least 0.9 of the throughput of the engine's bare transfer of the same
// frames in the same run (below), and a p99 of the small command under 16 ms. The export's and the
// bare transfer's ratios to FFmpeg are printed beside it.
//
// Where the time goes: before the export the page sends the same 300 frames to a session that does
// not exist, so each is carried to the shell, read whole and refused at once. That is the engine's
// own cost of bringing a frame body from the page to the shell (its copies through shared memory),
// with no FFmpeg behind it: the export cannot beat it. It is timed at the page as the export is. The shell's
// report tells, for every call, when it reached the shell and when its reply left, so the time a call spends
// in the shell is printed apart from the time it spends in the engine.
//
// Needs Xvfb, ffmpeg, about 2.5 GB in the temporary folder and a build with the test hooks; run it
// on a build without sanitizers. Benchmark flags that bench/run passes are ignored.

#include "export/ffmpeg.h"
#include "export/request.h"
#include "platform/json/writer.h"
#include "summary_row.h"
#include "support/editor_session.h"
#include "support/temp_dir.h"
#include "window_bench.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

using namespace test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path binary_dir = KESTROVAN_BINARY_DIR;
constexpr uint32_t width = 1920;
constexpr uint32_t height = 1080;
constexpr uint32_t frames = 300;
constexpr uint32_t patterns = 10;

// Frame i is pattern i % 10; the same formula runs in the page (as 32-bit little-endian pixels).
constexpr const char* page_script = R"js(
const k = window.kestrovan;
const W = WIDTH, H = HEIGHT, N = FRAMES, P = PATTERNS;
const patterns = [];
for (let p = 0; p < P; p++) {
    const pixels = new Uint32Array(W * H);
    for (let y = 0; y < H; y++) {
        for (let x = 0; x < W; x++) {
            const square = x >= 100 + p * 40 && x < 300 + p * 40 && y >= 300 && y < 500;
            const r = square ? 250 : (x + 7 * p) & 255;
            const g = square ? 240 : (y + 3 * p) & 255;
            const b = ((x >> 4) ^ (y >> 4) ^ (p * 16)) & 255;
            pixels[y * W + x] = (r | (g << 8) | (b << 16) | (255 << 24)) >>> 0;
        }
    }
    patterns.push(new Uint8Array(pixels.buffer));
}
await k.invoke('create_project', {parentPath: PARENT, name: 'Export Bench', width: W, height: H});
const added = await k.invoke('add_scene', {input: {name: 'Bench', durationFrames: N, code: null, afterSceneId: null}});
const manifest = added.manifest ?? added;
let end = 0;
if (manifest.timeline) {
    for (const track of manifest.timeline.tracks)
        for (const clip of track.clips) end = Math.max(end, clip.startFrame + clip.durationFrames);
} else {
    for (const scene of manifest.scenes) end += scene.durationFrames;
}
if (end !== N) return {error: `the timeline lasts ${end} frames`};

// Calls get_telemetry_status every 50 ms until stop() and times each reply.
const probe = () => {
    let running = true;
    const latencies = [];
    const done = (async () => {
        while (running) {
            const started = performance.now();
            await k.invoke('get_telemetry_status');
            latencies.push(performance.now() - started);
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
    })();
    return async () => { running = false; await done; return latencies; };
};
// Sends the N frames, two in flight; `settle` turns each reply or rejection into a verdict.
const sendFrames = async (sessionId, settle) => {
    const inflight = [];
    const verdicts = [];
    for (let i = 0; i < N; i++) {
        inflight.push(k.invokeRaw('write_export_frame', patterns[i % P],
            {'x-kestrovan-export-session': sessionId, 'x-kestrovan-frame-index': String(i)})
            .then((reply) => settle(null), (error) => settle(error.message)));
        if (inflight.length >= 2) verdicts.push(await inflight.shift());
    }
    for (const pending of inflight) verdicts.push(await pending);
    return verdicts.filter((verdict) => verdict !== true);
};

// The engine's transfer alone: a session that does not exist refuses every frame once it is read.
const stopTransferProbe = probe();
const transferStarted = performance.now();
const refusals = await sendFrames('00000000-0000-4000-8000-000000000000',
    (error) => error === 'Export session is missing or already complete.' || `frame: ${error}`);
const transferMs = performance.now() - transferStarted;
const transferLatencies = await stopTransferProbe();
if (refusals.length) return {error: `the transfer alone was answered with ${refusals[0]}`};

const stopProbe = probe();
const exportStarted = performance.now();
const session = await k.invoke('begin_export', {request: {name: 'Window Bench', fps: 30, width: W, height: H, totalFrames: N}});
const failures = await sendFrames(session.id, (error) => error === null || error);
if (failures.length) return {error: `a frame was answered with ${failures[0]}`};
const result = await k.invoke('finish_export', {sessionId: session.id});
const exportMs = performance.now() - exportStarted;
const latencies = await stopProbe();
return {path: result.path, encoder: session.encoder, latencies, transferMs, transferLatencies, exportMs};
)js";

void write_raw_frames(const fs::path& path)
{
    std::vector<std::string> cycle;
    for (uint32_t p = 0; p < patterns; ++p) {
        std::string pixels(size_t(width) * height * 4, '\0');
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const bool square = x >= 100 + p * 40 && x < 300 + p * 40 && y >= 300 && y < 500;
                char* px = pixels.data() + (size_t(y) * width + x) * 4;
                px[0] = char(square ? 250 : (x + 7 * p) & 255);
                px[1] = char(square ? 240 : (y + 3 * p) & 255);
                px[2] = char(((x >> 4) ^ (y >> 4) ^ (p * 16)) & 255);
                px[3] = char(255);
            }
        }
        cycle.push_back(std::move(pixels));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint32_t i = 0; i < frames; ++i)
        out.write(cycle[i % patterns].data(), std::streamsize(cycle[i % patterns].size()));
}

Result<double> ffmpeg_alone_seconds(const fs::path& raw, const fs::path& out, export_::Encoder encoder)
{
    export_::ExportSessionRequest request {
        "Window Bench", 30, width, height, frames, std::nullopt, std::nullopt};
    auto args = export_::export_args(request, encoder, out);
    std::replace(args.begin(), args.end(), std::string("pipe:0"), raw.string());
    const auto alone = TRY(bench::whole_run("ffmpeg", std::move(args)));
    if (!alone.status.success()) return fail("ffmpeg alone: " + alone.status.text());
    return alone.seconds;
}

Result<std::vector<std::string>> frame_digests(const fs::path& video)
{
    process::Options options;
    options.program = "ffmpeg";
    options.args = {"-hide_banner", "-loglevel", "error", "-i", video.string(), "-f", "framemd5", "-"};
    auto output = TRY(process::run_and_collect(options));
    if (!output.status.success()) return fail("framemd5 of " + video.string() + ": " + output.err);
    std::vector<std::string> digests;
    std::istringstream lines(output.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.rfind(',') + 1));
    }
    return digests;
}

int64_t at_ns(const json::Value& event)
{
    const json::Value& at = member(event, "atNs");
    return at.is_unsigned() ? static_cast<int64_t>(at.as_unsigned()) : 0;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * share))];
}

int run(const VirtualDisplay& display)
{
    TempDir home;
    fs::create_directories(home.path() / "projects");
    const fs::path raw = home.path() / "frames.rgba";
    write_raw_frames(raw);

    std::string script = page_script;
    auto put = [&](std::string_view name, const std::string& value) {
        script.replace(script.find(name), name.size(), value);
    };
    put("WIDTH", std::to_string(width));
    put("HEIGHT", std::to_string(height));
    put("FRAMES", std::to_string(frames));
    put("PATTERNS", std::to_string(patterns));
    put("PARENT", json::quote_json((home.path() / "projects").string()));

    auto before = ffmpeg_alone_seconds(raw, home.path() / "alone-1.mp4", export_::Encoder::Libx264);
    if (!before) return std::fprintf(stderr, "export_window_bench: %s\n", before.error().c_str()), 1;

    auto editor = start_editor(binary_dir, display, home.path() / "editor", script);
    if (!editor) return std::fprintf(stderr, "export_window_bench: %s\n", editor.error().c_str()), 1;
    const json::Value* done = nullptr;
    std::vector<json::Value> events;
    for (auto deadline = Clock::now() + 20min; !done && Clock::now() < deadline;) {
        events = read_report(editor->report);
        done = find_event(events, "script");
        if (!done) {
            auto ended = editor->editor.wait_for(100ms);
            if (!ended || *ended) break;
        }
    }
    if (!done) return std::fprintf(stderr, "export_window_bench: the page did not finish\n"), 1;
    const json::Value& result = member(*done, "result");
    if (!member(result, "path").is_string())
        return std::fprintf(stderr, "export_window_bench: %s\n", json::to_compact(*done).c_str()), 1;
    const std::string encoder = member(result, "encoder").as_string();
    const export_::Encoder row = encoder == "libx264" ? export_::Encoder::Libx264
        : encoder == "h264_nvenc"                     ? export_::Encoder::H264Nvenc
        : encoder == "h264_qsv"                       ? export_::Encoder::H264Qsv
                                                      : export_::Encoder::H264Vaapi;

    auto after = ffmpeg_alone_seconds(raw, home.path() / "alone-2.mp4", row);
    if (!after) return std::fprintf(stderr, "export_window_bench: %s\n", after.error().c_str()), 1;

    // The report in time order: "received" when a call reaches the shell, "ipc" when its reply
    // leaves. Calls of one command are answered in the order they came (frames by the session's
    // writer, the small command at once), so the k-th of each pairs with the k-th of the other.
    int64_t begun = 0, finished = 0, begin_received = 0;
    std::map<std::string, std::vector<int64_t>> received, replied;
    for (const auto& event : events) {
        const std::string command = text_of(&event, "command");
        if (is_event(event, "ipc") && command == "begin_export") begun = at_ns(event);
        if (is_event(event, "ipc") && command == "finish_export") finished = at_ns(event);
        if (is_event(event, "received") && command == "begin_export") begin_received = at_ns(event);
        if (is_event(event, "received")) received[command].push_back(at_ns(event));
        if (is_event(event, "ipc")) replied[command].push_back(at_ns(event));
    }
    if (!begin_received) return std::fprintf(stderr, "export_window_bench: the shell reported no calls\n"), 1;
    const double shell_export_seconds = (finished - begun) / 1e9;
    const double alone_seconds = (*before + *after) / 2;

    // Per phase (the transfer alone, then the export): intervals between frames reaching the shell,
    // and the time each call spent in the shell.
    struct Phase {
        std::vector<double> arrivals, frame_in_shell, small_in_shell;
    };
    Phase transfer, exporting;
    auto split = [&](const std::string& command, auto&& add) {
        const auto& in = received[command];
        const auto& out = replied[command];
        for (size_t i = 0; i < std::min(in.size(), out.size()); ++i)
            add(in[i] < begin_received ? transfer : exporting, i, (out[i] - in[i]) / 1e6);
    };
    split("write_export_frame", [&](Phase& phase, size_t i, double ms) {
        const auto& in = received["write_export_frame"];
        if (i > 0 && (in[i - 1] < begin_received) == (in[i] < begin_received))
            phase.arrivals.push_back((in[i] - in[i - 1]) / 1e6);
        phase.frame_in_shell.push_back(ms);
    });
    split(
        "get_telemetry_status", [&](Phase& phase, size_t, double ms) { phase.small_in_shell.push_back(ms); });

    auto numbers = [&](std::string_view key) {
        std::vector<double> list;
        if (const json::Value& values = member(result, key); values.is_array()) {
            for (const auto& value : values.as_array())
                list.push_back(value.is_double() ? value.as_double() : double(value.as_unsigned()));
        }
        return list;
    };
    const std::vector<double> latencies = numbers("latencies");
    const std::vector<double> transfer_latencies = numbers("transferLatencies");
    auto page_seconds = [&](std::string_view key) {
        const json::Value& ms = member(result, key);
        return (ms.is_double() ? ms.as_double() : double(ms.as_unsigned())) / 1e3;
    };
    const double transfer_seconds = page_seconds("transferMs");
    const double export_seconds = page_seconds("exportMs");

    auto exported = frame_digests(member(result, "path").as_string());
    auto alone = frame_digests(home.path() / "alone-2.mp4");
    const bool same = exported && alone && *exported == *alone && exported->size() == frames;

    auto spread = [](std::string_view label, const std::vector<double>& values) {
        std::printf("  %-56s %8.1f / %8.1f / %8.1f ms  (%zu)\n", std::string(label).c_str(),
            percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0), values.size());
    };
    std::printf("native export from the editor window, %u frames of %ux%u RGBA, %s\n", frames, width, height,
        encoder.c_str());
    std::printf("  %-56s %8.2f s  %6.1f frames/s\n", "editor: begin_export call to finish_export reply",
        export_seconds, frames / export_seconds);
    std::printf("  %-56s %8.2f s  %6.1f frames/s\n",
        "  in the shell: begin_export reply to finish_export reply", shell_export_seconds,
        frames / shell_export_seconds);
    std::printf("  %-56s %8.2f s  %6.1f frames/s\n", "bare transfer: the same frames to no session",
        transfer_seconds, frames / transfer_seconds);
    std::printf("  %-56s %8.2f s  %6.1f frames/s  (mean of %.2f, %.2f)\n", "FFmpeg alone from a raw file",
        alone_seconds, frames / alone_seconds, *before, *after);
    std::printf("  %-56s %8.3f  (goal >= 0.9)\n", "throughput ratio export / bare transfer",
        transfer_seconds / export_seconds);
    std::printf("  %-56s %8.3f\n", "throughput ratio export / FFmpeg alone", alone_seconds / export_seconds);
    std::printf("  %-56s %8.3f  (the export's ceiling)\n", "throughput ratio bare transfer / FFmpeg alone",
        alone_seconds / transfer_seconds);
    bench::summary_row("window export throughput / bare transfer", bench::figure(export_seconds, "s", 2),
        fmt::format("{:.2f} s (bare transfer / FFmpeg alone {:.2f})", transfer_seconds,
            alone_seconds / transfer_seconds),
        transfer_seconds / export_seconds, ">=", 0.9);
    bench::summary_row("window export get_telemetry_status p99 / 16 ms",
        bench::figure(percentile(latencies, 0.99), "ms", 1), "16 ms", percentile(latencies, 0.99) / 16, "<",
        1);
    std::printf("  %-56s %8.1f / %8.1f / %8.1f ms  (%zu calls; goal p99 < 16)\n",
        "get_telemetry_status during the export, median / p99 / max", percentile(latencies, 0.5),
        percentile(latencies, 0.99), percentile(latencies, 1.0), latencies.size());
    std::printf("  %-56s %s\n", "decoded output frame for frame equal to FFmpeg's", same ? "yes" : "NO");
    std::printf("where the time goes (median / p99 / max, count)\n");
    spread("  export: a frame reaches the shell every", exporting.arrivals);
    spread("  transfer alone: a frame reaches the shell every", transfer.arrivals);
    spread("  export: a frame in the shell, arrival to reply", exporting.frame_in_shell);
    spread("  transfer alone: a frame in the shell, arrival to reply", transfer.frame_in_shell);
    spread("  export: get_telemetry_status in the shell", exporting.small_in_shell);
    spread("  transfer alone: get_telemetry_status in the shell", transfer.small_in_shell);
    spread("  transfer alone: get_telemetry_status at the page", transfer_latencies);
    return same ? 0 : 1;
}

} // namespace

int main()
{
    return bench::run_on_virtual_display("export_window_bench", {"ffmpeg"}, run);
}
