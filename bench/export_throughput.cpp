// One native export of raw RGBA frames, timed two ways in the same run: through the real
// dispatcher in-process (begin_export, one write_export_frame per frame with the frame as the call's
// raw body, finish_export) into FFmpeg, and FFmpeg alone encoding the same frames from a raw file
// with the same argument list. Runs alternate; the best of each counts.
// Usage: export_throughput WORK_FOLDER [FRAMES] [WIDTH] [HEIGHT] [RUNS] [prepared]

#include "app/dispatcher.h"
#include "app/headless.h"
#include "export/request.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "project/active.h"
#include "project/files.h"
#include "summary_row.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "export_throughput: %s\n", message.c_str());
    std::exit(1);
}

template<class T>
T must(Result<T> result, std::string_view what)
{
    if (!result) die(fmt::format("{}: {}", what, result.error()));
    return std::move(*result);
}

void must(Result<void> result, std::string_view what)
{
    if (!result) die(fmt::format("{}: {}", what, result.error()));
}

// A gradient with a moving square and a drifting tint: smooth content like a rendered scene.
void fill_frame(char* pixels, uint32_t width, uint32_t height, uint32_t index)
{
    const uint32_t square_x = (index * 7) % (width - 200);
    for (uint32_t y = 0; y < height; ++y) {
        char* row = pixels + size_t(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const bool square = x >= square_x && x < square_x + 200 && y >= 300 && y < 500;
            row[x * 4 + 0] = char(square ? 250 : (x + index) * 255 / (width + 300));
            row[x * 4 + 1] = char(square ? 240 : y * 255 / height);
            row[x * 4 + 2] = char((index * 3 + x / 16) & 0xff);
            row[x * 4 + 3] = char(255);
        }
    }
}

void write_project(const fs::path& root, uint32_t width, uint32_t height, uint32_t frames)
{
    const std::string manifest = fmt::format(
        R"({{"schema":"kestrovan.project.v2","name":"Bench","createdAt":"2026-07-20T12:00:00.000Z",
"updatedAt":"2026-07-20T12:00:00.000Z","canvas":{{"width":{0},"height":{1},"background":"#000000"}},"fps":30,
"scenes":[{{"id":"s","name":"S","scenePath":"scenes/s.json","codePath":"code/s.js","durationFrames":{2}}}],
"timeline":{{"schema":"kestrovan.timeline.v1","tracks":[{{"id":"scene","layer":"scene","clips":[
{{"id":"s","sceneId":"s","startFrame":0,"durationFrames":{2},"layer":"scene","role":"scene"}}]}}],"seams":[]}}}})",
        width, height, frames);
    fs::create_directories(root);
    must(project::atomic_write(root / "project.json", manifest), "write project.json");
}

// The whole raw file, mapped read-only.
class Mapped {
public:
    explicit Mapped(const fs::path& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot open " + path.string());
        m_size = size_t(fs::file_size(path));
        m_data = static_cast<const char*>(::mmap(nullptr, m_size, PROT_READ, MAP_SHARED, fd, 0));
        ::close(fd);
        if (m_data == MAP_FAILED) die("cannot map " + path.string());
    }
    ~Mapped() { ::munmap(const_cast<char*>(m_data), m_size); }
    std::string_view bytes(size_t offset, size_t length) const { return {m_data + offset, length}; }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;
};

class Bench {
public:
    Bench(const fs::path& work)
        : m_work(work)
    {
        bridge::AppConfig config = bridge::AppConfig::build();
        config.telemetry_base = "http://127.0.0.1:9";
        m_app = app::HeadlessApp::create(
            config, {work / "config", work / "data", work / "cache"}, [](std::string_view) {});
        m_dispatcher = std::make_unique<app::Dispatcher>(m_app->state(), *m_app);
    }

    bridge::Reply call(bridge::Call call) { return call_in_place(call); }

    // The call stays the caller's, body included.
    bridge::Reply call_in_place(bridge::Call& call)
    {
        std::promise<bridge::Reply> promise;
        auto future = promise.get_future();
        call.respond = [&promise](bridge::Reply reply) { promise.set_value(std::move(reply)); };
        if (!m_dispatcher->dispatch(call)) die("no command " + call.command);
        return future.get();
    }

    json::Value json_call(std::string command, std::string_view args)
    {
        bridge::Call c;
        c.command = std::move(command);
        c.body = must(json::parse(args), "arguments");
        auto reply = call(std::move(c));
        if (reply.kind != bridge::Reply::Kind::Json) die(c.command + ": " + reply.data);
        return must(json::parse(reply.data), "reply");
    }

    app::HeadlessApp& app() { return *m_app; }

private:
    fs::path m_work;
    std::unique_ptr<app::HeadlessApp> m_app;
    std::unique_ptr<app::Dispatcher> m_dispatcher;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) die("usage: export_throughput WORK_FOLDER [FRAMES] [WIDTH] [HEIGHT] [RUNS]");
    const fs::path work = argv[1];
    const uint32_t frames = argc > 2 ? uint32_t(std::stoul(argv[2])) : 300;
    const uint32_t width = argc > 3 ? uint32_t(std::stoul(argv[3])) : 1920;
    const uint32_t height = argc > 4 ? uint32_t(std::stoul(argv[4])) : 1080;
    const int runs = argc > 5 ? std::stoi(argv[5]) : 3;
    // "prepared": every frame's body is made before the timing starts, which takes the delivery
    // copy out of the dispatcher's time (and needs the frames' size in memory once more).
    const bool prepared = argc > 6 && std::string_view(argv[6]) == "prepared";
    const size_t frame_bytes = size_t(width) * height * 4;

    const fs::path root = work / "project";
    write_project(root, width, height, frames);
    const fs::path raw = work / "frames.rgba";
    {
        std::string frame(frame_bytes, '\0');
        std::FILE* out = std::fopen(raw.c_str(), "wb");
        if (!out) die("cannot create " + raw.string());
        for (uint32_t i = 0; i < frames; ++i) {
            fill_frame(frame.data(), width, height, i);
            if (std::fwrite(frame.data(), 1, frame.size(), out) != frame.size())
                die("short write of the raw file");
        }
        std::fclose(out);
    }
    const Mapped mapped(raw);

    Bench bench(work);
    must(project::activate_project(bench.app(), bench.app().state().project_root, root), "activate project");
    // Detection runs once per process; the editor has done it before the user exports.
    const json::Value status = bench.json_call("ffmpeg_status", "{}");
    if (status.find("encoder")->as_string() != "libx264") die("the detected encoder is not libx264");

    const std::string request = fmt::format(
        R"({{"request":{{"name":"Bench","fps":30,"width":{},"height":{},"totalFrames":{},"format":"mp4"}}}})",
        width, height, frames);

    // Seconds spent inside write_export_frame calls (mostly waiting for the pipe) in the last run.
    double writes_seconds = 0;
    // The export takes each body it is handed (the frame goes to FFmpeg with no copy), so every run
    // makes its bodies again before its clock starts.
    std::vector<std::string> bodies(prepared ? frames : 0);
    auto prepare_bodies = [&] {
        for (uint32_t i = 0; i < bodies.size(); ++i)
            if (bodies[i].size() != frame_bytes)
                bodies[i] = mapped.bytes(size_t(i) * frame_bytes, frame_bytes);
    };
    auto through_dispatcher = [&] {
        prepare_bodies();
        const auto start = std::chrono::steady_clock::now();
        const json::Value session = bench.json_call("begin_export", request);
        const std::string id = session.find("id")->as_string();
        writes_seconds = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            bridge::Call c;
            c.command = "write_export_frame";
            // The shell hands the command a body it owns; so does this copy out of the mapping.
            if (prepared)
                c.body = std::move(bodies[i]);
            else
                c.body = std::string(mapped.bytes(size_t(i) * frame_bytes, frame_bytes));
            c.headers.add("x-kestrovan-export-session", id);
            c.headers.add("x-kestrovan-frame-index", std::to_string(i));
            const auto write_start = std::chrono::steady_clock::now();
            auto reply = bench.call_in_place(c);
            writes_seconds += seconds_since(write_start);
            if (prepared) bodies[i] = std::move(std::get<std::string>(c.body));
            if (reply.kind != bridge::Reply::Kind::Json)
                die("frame " + std::to_string(i) + ": " + reply.data);
        }
        const json::Value result
            = bench.json_call("finish_export", fmt::format(R"({{"sessionId":"{}"}})", id));
        const double elapsed = seconds_since(start);
        const fs::path path = result.find("path")->as_string();
        if (fs::file_size(path) == 0) die("empty output");
        fs::remove(path);
        return elapsed;
    };

    // FFmpeg on the same arguments; `input` replaces "pipe:0", or with none the frames are written
    // straight into FFmpeg's standard input, a pipe like the session's, by this thread.
    auto ffmpeg_direct = [&](std::optional<fs::path> input) {
        export_::ExportSessionRequest same {"Bench", 30, width, height, frames, "mp4", false};
        const fs::path out = work / "ffmpeg-alone.mp4";
        auto args = export_::export_args(same, export_::Encoder::Libx264, out);
        if (input) std::replace(args.begin(), args.end(), std::string("pipe:0"), input->string());
        process::Options options;
        options.program = "ffmpeg";
        options.args = std::move(args);
        options.stdin_mode = input ? process::Stdio::Null : process::Stdio::Piped;
        options.stdin_pipe_size = frame_bytes;
        options.stdout_mode = process::Stdio::Null;
        const auto start = std::chrono::steady_clock::now();
        auto child = must(process::Child::spawn(options), "start ffmpeg");
        if (!input) {
            for (uint32_t i = 0; i < frames; ++i)
                must(child.write_stdin(mapped.bytes(size_t(i) * frame_bytes, frame_bytes)), "write a frame");
            child.close_stdin();
        }
        const auto status = must(child.wait(), "wait for ffmpeg");
        const double elapsed = seconds_since(start);
        if (!status.success()) die("ffmpeg alone: " + status.text());
        fs::remove(out);
        return elapsed;
    };

    // The machine may be shared: the three take turns going first, and both the best of each and
    // the median of the per-run ratios are reported.
    struct Way {
        const char* label;
        std::function<double()> run;
        double best = 1e9;
        std::vector<double> seconds;
    };
    Way ways[] = {
        {"write_export_frame into FFmpeg   ", through_dispatcher, 1e9, {}},
        {"FFmpeg from a raw file           ", [&] { return ffmpeg_direct(raw); }, 1e9, {}},
        {"FFmpeg fed by a plain pipe writer", [&] { return ffmpeg_direct(std::nullopt); }, 1e9, {}},
    };
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
        for (size_t turn = 0; turn < std::size(ways); ++turn) {
            Way& way = ways[(turn + size_t(run)) % std::size(ways)];
            const double elapsed = way.run();
            way.best = std::min(way.best, elapsed);
            way.seconds.push_back(elapsed);
        }
        ratios.push_back(ways[1].seconds.back() / ways[0].seconds.back());
        std::printf("  run %d: dispatcher %.3f s (%.3f s inside write_export_frame), from a file %.3f s, "
                    "plain pipe %.3f s, ratio %.3f\n",
            run + 1, ways[0].seconds.back(), writes_seconds, ways[1].seconds.back(), ways[2].seconds.back(),
            ratios.back());
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t half = ratios.size() / 2;
    const double median = ratios.size() % 2 ? ratios[half] : (ratios[half - 1] + ratios[half]) / 2;
    std::printf("%u frames of %ux%u RGBA, libx264 (%d runs, best of each)\n", frames, width, height, runs);
    for (const Way& way : ways)
        std::printf("  %s  %7.3f s  %7.1f frames/s\n", way.label, way.best, frames / way.best);
    std::printf("  dispatcher against FFmpeg from a file: best against best %.3f, median of runs %.3f (goal "
                ">= 0.95)\n",
        ways[1].best / ways[0].best, median);
    std::printf(
        "  dispatcher against the plain pipe writer: best against best %.3f\n", ways[2].best / ways[0].best);
    bench::summary_row("export throughput / FFmpeg from a file (median of runs)",
        bench::figure(ways[0].best, "s"), bench::figure(ways[1].best, "s"), median, ">=", 0.95);
    return 0;
}
