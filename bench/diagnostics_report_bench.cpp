// A final-audit report of 256 scenes with 20 findings each, as the front end sends it after an
// agent pass: report_agent_diagnostics on the real dispatcher (the argument text read into a JSON
// value, the report bound from it, the run looked up, the report stored under the run's
// diagnostics lock), side by side with nlohmann::json::parse of the same text. That parse is the
// least a command taking this text could do, so the goal is a ratio of at most 1 (command time /
// parse time). After the table it prints the ratio.
//
// `diagnostics_report_bench --only=<command|parse> [--repeat=N]` runs one routine N times without
// the timing harness, so an instruction counter (perf stat -e instructions, callgrind) sees only it.

#include "bench_agent_run.h"
#include "comparison_bench.h"
#include "platform/json/reader.h"
#include "summary_row.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int scene_count = 256;
constexpr int findings_per_scene = 20;

[[noreturn]] void die(std::string_view what)
{
    std::fprintf(stderr, "diagnostics_report_bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

// The argument object of one report, as the page's fetch body carries it.
std::string report_text()
{
    std::string out = R"({"report":{"runId":"bench-run","revision":3,"scenes":[)";
    for (int scene = 0; scene < scene_count; ++scene) {
        if (scene) out += ',';
        out += fmt::format(R"({{"sceneId":"scene-{:03}","diagnostics":[)", scene);
        for (int i = 0; i < findings_per_scene; ++i) {
            if (i) out += ',';
            out += fmt::format(
                R"({{"severity":"{}","phase":"readability","message":"Text scene_root/Card{}/Text[{}] is 9.{}px )"
                R"(tall at output scale 0.5 (TextStyle fontSize {}); the minimum is 12px [frame {}]",)"
                R"("code":"pixi_text_physical_size","sceneId":"scene-{:03}","line":{},"column":{},"frame":{},)"
                R"("sampleProgress":0.{}}})",
                i % 4 == 0 ? "error" : "warning", i, i % 5, i, 10 + i, 30 * i, scene, 40 + i, 7 + i, 30 * i,
                i + 1);
        }
        out += "]}";
    }
    out += "]}}";
    return out;
}

// The run's event channel; the report sends no event.
class NoPage final : public bridge::Channel {
public:
    void deliver(std::string) override { }
};

// A headless application with the live run "bench-run" in its run table at project revision 3.
class Harness {
public:
    // The whole command from its argument text; true when the report was stored.
    bool report(std::string_view text)
    {
        auto args = json::parse(text);
        if (!args) die(args.error());
        const bridge::Reply reply = m_run.call("report_agent_diagnostics", std::move(*args));
        return reply.kind == bridge::Reply::Kind::Json && reply.data == "true";
    }

private:
    bench::AgentRunBench m_run {"diagnostics-report-bench", "bench-run", std::make_shared<NoPage>(), 3};
};

const std::string& text()
{
    static const std::string report = report_text();
    return report;
}

Harness& harness()
{
    static Harness instance;
    return instance;
}

void BM_NlohmannParse(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_ReportAgentDiagnostics(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(harness().report(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_ReportAgentDiagnostics);

void print_ratio(const bench::TimeKeepingReporter& reporter)
{
    const double parse = reporter.time("BM_NlohmannParse");
    const double command = reporter.time("BM_ReportAgentDiagnostics");
    if (parse <= 0 || command <= 0) return;
    std::printf("\n%d scenes x %d findings, %zu bytes; ratio = report_agent_diagnostics time / "
                "nlohmann::json::parse time (goal <= 1): %.2f\n",
        scene_count, findings_per_scene, text().size(), command / parse);
    bench::summary_row("report_agent_diagnostics / nlohmann::json::parse", bench::figure(command / 1e6, "ms"),
        bench::figure(parse / 1e6, "ms"), command / parse, "<=", 1);
}

} // namespace

int main(int argc, char** argv)
{
    bench::CommandLine line = bench::read_command_line(argc, argv);
    // A report that is not stored would time a refusal, not the command.
    if (!harness().report(text())) die("the report was not stored");
    return bench::run_comparison(line,
        {{"command", [] { return harness().report(text()) ? size_t(1) : 0; }},
            {"parse", [] { return nlohmann::json::parse(text()).size(); }}},
        print_ratio);
}
