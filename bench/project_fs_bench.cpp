// One kept write of a scene's code through the project-file tool against one load of the same
// project, on a generated project of 256 2D scenes of about 20 KB of code each. The write is the
// whole mutation: the load before it, the atomic write, the load that checks the project still
// loads, the look for staged scenes, the "projectChanged" event through a live run handle and a
// fake front end that answers its diagnostics at once. After the table it prints the write's time
// in loads (goal <= 2.5). The load reads the project's files (large_code_project.h); the project is
// generated before any timing.
//
// `project_fs_bench --only=<write|load> [--repeat=N]` runs one routine N times without the timing
// harness and with callgrind's collection on around it alone, so
// `valgrind --tool=callgrind --collect-atstart=no project_fs_bench --only=write` counts only it.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/records/agent_diagnostics.h"
#include "bridge/channel.h"
#include "large_code_project.h"
#include "platform/json/writer.h"
#include "project/load.h"
#include "summary_row.h"
#include "support/agent_run.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <string>
#include <string_view>
#include <valgrind/callgrind.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using large_code_project::BM_LoadProject;
using large_code_project::code_bytes;
using large_code_project::scene_count;
using large_code_project::workload;

// The front end: answers every "projectChanged" with an empty report for its revision as the event
// arrives, straight into the run's store, the way report_agent_diagnostics stores it. It reads only
// the revision, which follows the type at the start of the body.
class AnsweringChannel final : public bridge::Channel {
public:
    explicit AnsweringChannel(ai::DiagnosticsTarget target)
        : m_target(std::move(target))
    {
    }
    void deliver(std::string message) override { (void)try_deliver(std::move(message)); }
    bool try_deliver(std::string message) override { return answer(message); }
    // Like the page's channel, it keeps the shared text rather than a copy of it.
    bool try_deliver_shared(bridge::SharedMessage message) override { return answer(*message); }

private:
    bool answer(const std::string& message)
    {
        constexpr std::string_view prefix = R"({"type":"projectChanged","revision":)";
        if (!std::string_view(message).starts_with(prefix)) return true;
        const uint64_t revision = std::strtoull(message.c_str() + prefix.size(), nullptr, 10);
        const ai::FindRun find = [this](std::string_view) -> Result<std::optional<ai::DiagnosticsTarget>> {
            return std::optional(m_target);
        };
        (void)ai::report_agent_diagnostics(find, model::AgentDiagnosticsReport {"bench", revision, {}});
        return true;
    }

    ai::DiagnosticsTarget m_target;
};

// A run with its own handle, counter and store, and the tool the run command would build for it.
struct BenchRun {
    ai::DiagnosticsTarget target {std::make_shared<std::atomic<uint64_t>>(0),
        std::make_shared<Guarded<ai::AgentDiagnosticsState>>("Agent diagnostic state lock was poisoned.")};
    desktop_agent_runs::LocalAgentRunHandle handle;
    agent_fs::ProjectFsTool tool;

    explicit BenchRun(int number)
        : handle(start(number, target))
        , tool(agent_fs::ProjectFsTool::new_(workload().root, handle.sink(),
              std::make_shared<agent_fs::ProjectFsTool::ChangedPaths>("changed paths poisoned"),
              target.revision, target.diagnostics))
    {
    }

    static desktop_agent_runs::LocalAgentRunHandle start(int number, const ai::DiagnosticsTarget& target)
    {
        auto handle = desktop_agent_runs::LocalAgentRunHandle::create(workload().home / "conversations",
            workload().root, test_support::sample_agent_request(fmt::format("bench-{}", number)),
            std::make_shared<AnsweringChannel>(target));
        if (!handle) throw std::runtime_error(handle.error());
        return std::move(*handle);
    }

    // Writes the first scene's code with a changed last line, so each write differs from the last.
    void write(uint64_t n)
    {
        const std::string code = workload().first_code + fmt::format("// write {}\n", n);
        const std::string arguments = json::to_compact(json::Value(
            json::Object {{"action", "write"}, {"path", "code/scene-000.js"}, {"content", code}}));
        auto reply = tool.structured_call(arguments);
        if (!reply) throw std::runtime_error(reply.error());
        const auto* diagnostics = reply->find("editorDiagnostics");
        if (!diagnostics || diagnostics->find("status")->as_string() != "complete")
            throw std::runtime_error("the write did not get its diagnostics: " + json::to_compact(*reply));
    }
};

int run_number = 0;

void BM_KeptWrite(benchmark::State& state)
{
    // A run per repetition: its replay buffer keeps every event, each with the whole project.
    BenchRun run(++run_number);
    uint64_t n = 0;
    for (auto _ : state)
        run.write(++n);
}

BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);
BENCHMARK(BM_KeptWrite)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

// Keeps the mean time per iteration of each benchmark for the ratio printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                auto& [sum, count] = m_times[run.run_name.function_name];
                sum += run.GetAdjustedRealTime();
                ++count;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratio() const
    {
        const auto mean = [&](const char* name) {
            const auto found = m_times.find(name);
            return found == m_times.end() || found->second.second == 0
                ? 0.0
                : found->second.first / found->second.second;
        };
        const double load = mean("BM_LoadProject");
        const double write = mean("BM_KeptWrite");
        if (load <= 0 || write <= 0) return;
        std::printf("\n%d scenes of %zu KB of code: load %.2f ms, kept write %.2f ms\n", scene_count,
            code_bytes / 1024, load, write);
        std::printf("kept write = %.2f loads (goal <= 2.5)\n", write / load);
        bench::summary_row("project_fs kept write / project load", bench::figure(write, "ms", 2),
            bench::figure(load, "ms", 2), write / load, "<=", 2.5);
    }

private:
    std::map<std::string, std::pair<double, int>> m_times;
};

int run_only(std::string_view which, long repeat)
{
    workload();
    std::optional<BenchRun> run;
    if (which == "write") run.emplace(++run_number);
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < repeat; ++i) {
        if (which == "write") {
            run->write(static_cast<uint64_t>(i) + 1);
        } else if (which == "load") {
            if (!project::load_project_from_root(workload().root)) return 1;
        } else {
            std::fprintf(stderr, "unknown routine %.*s\n", static_cast<int>(which.size()), which.data());
            return 2;
        }
    }
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // --only=<routine> [--repeat=N] first: one routine without the timing harness.
        const std::string_view first = argc > 1 ? argv[1] : "";
        if (first.starts_with("--only=")) {
            const std::string_view second = argc > 2 ? argv[2] : "";
            const long repeat = second.starts_with("--repeat=") ? std::strtol(argv[2] + 9, nullptr, 10) : 5;
            return run_only(first.substr(7), repeat);
        }
        benchmark::Initialize(&argc, argv);
        workload();
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_ratio();
        benchmark::Shutdown();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
