// One durable event sent into a live run whose journal already holds 500 sceneProgress events
// (the most it keeps), until the journal file holds it, against files::atomic_write of the same
// journal bytes in the same folder, forced to disk before the rename as the journal's progress
// writes are: the floor of rewriting the whole journal after each durable event. The send hands the
// write to the run's background writer; the flush after it waits for that write, so both sides
// time one whole file in place. Goal: at most 1.1 times the floor; the ratio follows the table.
//
//   journal_bench [--only=event|floor [--repeat=N]]
//
// --only runs one side N times on one journal of 500 events, without the timing harness, for an
// instruction counter: the difference of two repeat counts is the cost of that many more events.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "bridge/channel.h"
#include "comparison_bench.h"
#include "model/agent_stream_event.h"
#include "platform/file_pieces.h"
#include "platform/files.h"
#include "summary_row.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// The front end's channel: takes every message, as a live page does.
class NullChannel final : public bridge::Channel {
public:
    void deliver(std::string) override { }
};

model::AgentStreamEvent scene_event(uint64_t index)
{
    return {model::AgentStreamEvent::SceneProgress {.run_id = "bench-run",
        .build_key = fmt::format("build-{:04}", index % 64),
        .idempotency_key = fmt::format("bench-run:scene:{:04}:attempt:{}", index % 64, index % 3),
        .scene_index = index % 64,
        .scene_id = fmt::format("scene-{:04}", index % 64),
        .label = fmt::format("Scene {} — kinetic type over the product shot", index % 64),
        .start_frame = static_cast<uint32_t>(90 * (index % 64)),
        .layer = "main",
        .phase = "validating",
        .generated_line_count = 120 + index % 40,
        .retry_attempt = index % 3,
        .max_retry_attempts = 3,
        .diagnostic = model::AgentSceneProgressDiagnostic {"E_RUNTIME", "Cannot read properties of undefined",
            static_cast<uint32_t>(index % 90), "Check the layer lookup", "pixi"},
        .failure_kind = std::nullopt,
        .retryable = true,
        .created_at = 1'760'000'000'000 + index,
        .updated_at = 1'760'000'000'500 + index}};
}

struct Bench {
    fs::path home;
    fs::path project;
    std::optional<desktop_agent_runs::LocalAgentRunHandle> run;
    uint64_t next = 0;

    Bench()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrovan-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        home = pattern;
        project = home / "project";
        fs::create_directories(project);
        model::MotionAgentRequest request;
        request.run_id = "bench-run";
        request.message = "Build a 64-scene launch film";
        request.model = "bench/model";
        request.operation.body = model::AgentCreateOperation {};
        auto created = desktop_agent_runs::LocalAgentRunHandle::create(
            home / "agent-conversations", project, request, std::make_shared<NullChannel>());
        if (!created) throw std::runtime_error(created.error());
        run = std::move(*created);
        for (; next < 500; ++next)
            (void)run->sink().send(scene_event(next));
    }
    ~Bench()
    {
        run.reset();
        std::error_code error;
        fs::remove_all(home, error);
    }

    // The journal file once the background writer has written every event sent so far.
    std::string journal_bytes() const
    {
        run->flush();
        std::ifstream in(run->journal_path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

void BM_SendDurableEventInto500EventJournal(benchmark::State& state)
{
    Bench bench;
    const auto sink = bench.run->sink();
    for (auto _ : state) {
        state.PauseTiming();
        auto event = scene_event(bench.next++);
        state.ResumeTiming();
        if (!sink.send(std::move(event))) state.SkipWithError("send failed");
        bench.run->flush();
    }
    state.counters["journal_bytes"] = static_cast<double>(bench.journal_bytes().size());
}

void BM_AtomicWriteOfTheSameJournalBytes(benchmark::State& state)
{
    Bench bench;
    const std::string bytes = bench.journal_bytes();
    const fs::path target = bench.run->journal_path().parent_path() / "floor.json";
    const std::string_view pieces[] = {bytes};
    for (auto _ : state) {
        if (!files::atomic_write(target, pieces, files::Flush::ToDisk))
            state.SkipWithError("atomic_write failed");
    }
    state.counters["journal_bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_AtomicWriteOfTheSameJournalBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendDurableEventInto500EventJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One side of the comparison for the --only form, each on a journal of its own made at its first call.
size_t send_one_event()
{
    static Bench bench;
    if (!bench.run->sink().send(scene_event(bench.next++))) return 0;
    bench.run->flush();
    return 1;
}

size_t write_the_floor()
{
    static Bench bench;
    static const std::string bytes = bench.journal_bytes();
    static const fs::path target = bench.run->journal_path().parent_path() / "floor.json";
    const std::string_view pieces[] = {bytes};
    return files::atomic_write(target, pieces, files::Flush::ToDisk) ? 1 : 0;
}

void print_ratio(const bench::TimeKeepingReporter& reporter)
{
    // Timed in wall time, the benchmarks' names end in "/real_time".
    const auto time = [&](const std::string& name) {
        const double real = reporter.time((name + "/real_time").c_str());
        return real > 0 ? real : reporter.time(name.c_str());
    };
    const double floor = time("BM_AtomicWriteOfTheSameJournalBytes");
    const double event = time("BM_SendDurableEventInto500EventJournal");
    if (floor <= 0 || event <= 0) return;
    std::printf(
        "\ndurable event into the journal / atomic_write of its bytes = %.2f (goal <= 1.1)\n", event / floor);
    bench::summary_row("journal durable event / atomic_write of its bytes", bench::figure(event, "us", 1),
        bench::figure(floor, "us", 1), event / floor, "<=", 1.1);
}

} // namespace

int main(int argc, char** argv)
{
    auto line = bench::read_command_line(argc, argv);
    return bench::run_comparison(line, {{"event", send_one_event}, {"floor", write_the_floor}}, print_ratio);
}
