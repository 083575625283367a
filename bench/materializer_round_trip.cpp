// One materialization round trip, process start to parsed envelope, through the editor's worker
// mode and through Node running the same assembled script; prints both medians.
// Usage: materializer_round_trip EDITOR NODE_RUNNER CODE_FILE SCENE_FILE [RUNS]

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "platform/text/text.h"
#include "platform/time.h"
#include "summary_row.h"
#include "three_materializer/three_materializer.h"
#include "three_materializer/worker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A path that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes
// exactly as they are on disk.
std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Takes its own copy, so sorting leaves the caller's samples in run order. An odd count gives the
// middle sample; an even one the mean of the two middle ones: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and
// gives (2 + 3) / 2 = 2.5. The list must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The steady clock cannot jump when the system time is adjusted, so a sample is always a true
// elapsed time.
template<class Run>
double milliseconds(Run&& run)
{
    const auto started = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "materializer_round_trip: %s\n", message.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) die("usage: materializer_round_trip EDITOR NODE_RUNNER CODE_FILE SCENE_FILE [RUNS]");
    const std::string editor = argv[1];
    const std::string runner = argv[2];
    const std::string code = read_file(argv[3]);
    const int runs = argc > 5 ? std::atoi(argv[5]) : 20;
    auto scene = json::parse(read_file(argv[4]));
    if (!scene) die("the scene is not JSON: " + scene.error());

    three_materializer::ThreeMaterializeRequest request {code, *scene, *scene->find("canvas")};

    // The script the worker assembles for this request, for Node to evaluate as it is.
    json::Object input;
    // These fields become compact JSON text, which is then quoted, so the script receives its
    // input as a string literal and not as an object literal.
    input.set("scene", request.scene);
    input.set("canvas", request.canvas);
    input.set("mode", "layout");
    input.set("startedAt", static_cast<long long>(timeutil::system_clock().now_ms()));
    const auto script = three_materializer::solver_script(three_materializer::layout_runtime_text(),
        json::quote_json(json::to_compact(json::Value(std::move(input)))), text::trim(code));
    if (!script) die(script.error());
    // A writable array, because mkstemps replaces the X's in place. The 3 passed with it is the
    // length of the ".js" suffix that has to survive.
    char script_path[] = "/tmp/materializer-bench-XXXXXX.js";
    const int fd = ::mkstemps(script_path, 3);
    if (fd < 0) die("could not create the script file");
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Node first reads it.
    std::ofstream(script_path, std::ios::binary) << *script;

    // Both lambdas check their result inside the timed call, so each sample covers the parsing
    // too, and a failed run ends the program instead of adding a misleadingly short time.
    const auto ours = [&] {
        auto result = three_materializer::materialize(request, editor);
        if (!result || !result->find("scene"))
            die("the worker failed: " + (result ? "no scene" : result.error()));
    };
    const auto node = [&] {
        process::Options options;
        options.program = "node";
        options.args = {runner, script_path};
        auto output = process::run_and_collect(options);
        if (!output || !output->status.success()) die("node failed");
        auto envelope = json::parse(output->out);
        if (!envelope || !envelope->find("ok") || !envelope->find("ok")->as_bool())
            die("node's envelope: " + output->out);
    };

    // Warm the page cache for both programs, then interleave so that both see the same machine.
    ours();
    node();
    std::vector<double> ours_ms;
    std::vector<double> node_ms;
    for (int i = 0; i < runs; ++i) {
        ours_ms.push_back(milliseconds(ours));
        node_ms.push_back(milliseconds(node));
    }
    // Each Node run reads the script again, so it can go only after the last one.
    std::remove(script_path);

    const double ours_median = median(ours_ms);
    const double node_median = median(node_ms);
    std::printf(
        "3D materialization round trip of the default scene code (median of %d, process start to parsed "
        "envelope)\n",
        runs);
    std::printf("  kestrovan worker (JavaScriptCore)  %7.1f ms\n", ours_median);
    std::printf("  node, same assembled script         %7.1f ms\n", node_median);
    // Node's time is divided by the worker's: 60 ms against 40 ms prints 1.50 and "met". Equal
    // medians print 1.00 and "NOT met", since the comparison is strict.
    std::printf("  node / worker %.2f (goal > 1, faster than Node): %s\n", node_median / ours_median,
        node_median > ours_median ? "met" : "NOT met");
    bench::summary_row("materializer round trip: node / worker", bench::figure(ours_median, "ms", 1),
        bench::figure(node_median, "ms", 1), node_median / ours_median, ">", 1);
    return 0;
}
