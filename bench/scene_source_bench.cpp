// A writer's reply of about 100 KB turned into scene source with ai::source_from_model_output, in
// the three shapes models answer in (a fenced file after a sentence, the file as a string inside a
// JSON object, prose around that object), side by side with nlohmann::json::parse of the
// JSON-wrapped reply alone. That parse is the least any reading of the JSON reply could do, so the
// goal for the JSON-wrapped conversion is a ratio of at most 1 (conversion time / parse time).
// After the table it prints the ratios.
//
// `scene_source_bench --only=<fenced|json|prose|parse> [--repeat=N]` runs one routine N times
// without the timing harness, so an instruction counter (perf stat -e instructions, callgrind)
// sees only it.

#include "ai/scene_source/scene_source.h"
#include "comparison_bench.h"
#include "summary_row.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

constexpr size_t source_bytes = 100 * 1024;
constexpr uint32_t frames = 240;

[[noreturn]] void die(std::string_view what)
{
    std::fprintf(stderr, "scene_source_bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

// A scene file as writers produce them: a duration line, helpers with strings, templates and
// comments, and the exported draw function at the end, so the export scan reads the whole file.
std::string scene_file()
{
    std::string out
        = "// Opening title: a calm reveal of the product name.\nconst sceneDurationFrames = 180;\n";
    for (int i = 0; out.size() < source_bytes - 400; ++i) {
        out += fmt::format("/* Layer {0}: a soft card that eases in. */\n"
                           "function layer{0}(app, frame) {{\n"
                           "  const label = \"Card {0} \\\"quoted\\\"\";\n"
                           "  const note = `frame ${{frame}} of {0}`; // progress text\n"
                           "  if (frame > {0}) {{ app.stage.alpha = Math.min(1, (frame - {0}) / 30); }}\n"
                           "  return {{ x: {0} * 12, y: '{0}', label, note }};\n"
                           "}}\n",
            i);
    }
    out += "export default function drawPixiFrame(app, frame) {\n  return layer0(app, frame);\n}";
    return out;
}

std::string json_string(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump();
}

struct Replies {
    std::string fenced;
    std::string json;
    std::string prose;
};

const Replies& replies()
{
    static const Replies instance = [] {
        const std::string file = scene_file();
        const std::string object = "{\"title\": \"Opening\", \"code\": " + json_string(file)
            + ", \"notes\": \"The card eases in over the first second.\"}";
        return Replies {"Here is the scene file you asked for.\n```javascript\n" + file + "\n```\n", object,
            "Here is the scene as JSON:\n" + object + "\nLet me know if the timing should change."};
    }();
    return instance;
}

void BM_FencedFile(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ai::source_from_model_output(replies().fenced, frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * replies().fenced.size()));
}

void BM_FileInsideJsonObject(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ai::source_from_model_output(replies().json, frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * replies().json.size()));
}

void BM_ProseAroundJsonObject(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ai::source_from_model_output(replies().prose, frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * replies().prose.size()));
}

void BM_NlohmannParseJsonObject(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(replies().json));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * replies().json.size()));
}

BENCHMARK(BM_FencedFile);
BENCHMARK(BM_FileInsideJsonObject);
BENCHMARK(BM_ProseAroundJsonObject);
BENCHMARK(BM_NlohmannParseJsonObject);

void print_ratios(const bench::TimeKeepingReporter& reporter)
{
    const double parse = reporter.time("BM_NlohmannParseJsonObject");
    if (parse <= 0) return;
    std::printf("\n%zu-byte scene file; ratio = conversion time / nlohmann::json::parse time of the "
                "JSON-wrapped reply (%zu bytes):\n",
        source_bytes, replies().json.size());
    const double inside = reporter.time("BM_FileInsideJsonObject");
    std::printf("  file inside a JSON object (goal <= 1): %.2f\n", inside / parse);
    std::printf(
        "  prose around the object:               %.2f\n", reporter.time("BM_ProseAroundJsonObject") / parse);
    std::printf("  fenced file:                           %.2f\n", reporter.time("BM_FencedFile") / parse);
    bench::summary_row("scene source from a JSON object / nlohmann::json::parse",
        bench::figure(inside / 1e3, "us", 1), bench::figure(parse / 1e3, "us", 1), inside / parse, "<=", 1);
}

} // namespace

int main(int argc, char** argv)
{
    // Every shape must give the same file, or the run would time a different conversion.
    const std::string expected = ai::source_from_model_output(replies().json, frames);
    if (!expected.starts_with("const sceneDurationFrames = 240;\n/* Layer 0:"))
        die("the JSON reply did not give the scene file");
    if (ai::source_from_model_output(replies().fenced, frames) != expected
        || ai::source_from_model_output(replies().prose, frames) != expected)
        die("the three shapes give different sources");

    bench::CommandLine line = bench::read_command_line(argc, argv);
    return bench::run_comparison(line,
        {{"fenced", [] { return ai::source_from_model_output(replies().fenced, frames).size(); }},
            {"json", [] { return ai::source_from_model_output(replies().json, frames).size(); }},
            {"prose", [] { return ai::source_from_model_output(replies().prose, frames).size(); }},
            {"parse", [] { return nlohmann::json::parse(replies().json).size(); }}},
        print_ratios);
}
