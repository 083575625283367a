#pragma once

// What the in-process comparison benchmarks share: the `--only=<routine> [--repeat=N]` form that
// runs one routine without the timing harness, so an instruction counter (perf stat -e
// instructions, callgrind) sees only it, a console reporter that keeps each benchmark's time per
// iteration for the ratios a benchmark prints after its table, and the run that picks between the
// two.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct CommandLine {
    std::string_view only; // empty: run the benchmarks
    long repeat = 100;
    std::vector<char*> rest; // for benchmark::Initialize
};

inline CommandLine read_command_line(int argc, char** argv)
{
    CommandLine out;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--only="))
            out.only = arg.substr(7);
        else if (arg.starts_with("--repeat="))
            out.repeat = std::strtol(argv[i] + 9, nullptr, 10);
        else
            out.rest.push_back(argv[i]);
    }
    return out;
}

class TimeKeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time per iteration of a benchmark that ran; 0 otherwise.
    double time(const char* name) const
    {
        const auto found = m_times.find(name);
        return found == m_times.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> m_times;
};

// Runs the registered benchmarks on the rest of the command line with `reporter`.
inline void run_benchmarks(CommandLine& line, benchmark::BenchmarkReporter& reporter)
{
    int count = static_cast<int>(line.rest.size());
    benchmark::Initialize(&count, line.rest.data());
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

// One routine of the `--only` form: its name, and a call whose results are summed and printed so
// that the compiler keeps the work.
struct Routine {
    std::string_view name;
    std::function<size_t()> call;
};

// The whole run of a comparison benchmark. With `--only`, the routine of that name `repeat` times
// (an unknown name: "unknown routine <name>" and exit status 2); otherwise the registered
// benchmarks, then `summary` with their times.
inline int run_comparison(CommandLine& line, std::initializer_list<Routine> routines,
    const std::function<void(const TimeKeepingReporter&)>& summary)
{
    if (!line.only.empty()) {
        const auto routine = std::find_if(
            routines.begin(), routines.end(), [&](const Routine& one) { return one.name == line.only; });
        if (routine == routines.end()) {
            std::fprintf(
                stderr, "unknown routine %.*s\n", static_cast<int>(line.only.size()), line.only.data());
            return 2;
        }
        size_t sink = 0;
        for (long i = 0; i < line.repeat; ++i)
            sink += routine->call();
        std::printf("%zu\n", sink);
        return 0;
    }
    TimeKeepingReporter reporter;
    run_benchmarks(line, reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
