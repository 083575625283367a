// One scene writer task through all eight repairs of a 40 KB scene (six span patches, then two
// whole-file rewrites, each changing the source), with a model that answers at once and a front
// end that answers every draft request at once through report_agent_draft_diagnostics on the real
// dispatcher, side by side with as many bare ai::request_scene_draft_diagnostics round trips
// (nine: one per validation pass) with the same front end and the same draft. The round trip is
// what a repair round cannot avoid, so the goal is a ratio of at most 1.1 (task time / round trip
// time, both per round). After the table it prints both per-round figures and the ratio.
//
// The page answers while the request is still being sent, so the round trip finds the findings at
// its first look, on the task's own thread: neither routine hands its wait to the blocking pool.
//
// Each repair round sends two durable progress events ("retrying", "validating"); the run's
// background journal writer writes a new file for them (exchanged with the old one, without
// waiting for the disk), off the sender's thread; the bare round trip sends none.
//
// `writer_repair_bench --only=<task|new_run_task|round_trip> [--repeat=N]` runs one routine N times
// without the timing harness, so a profiler (callgrind, perf record) sees only it; new_run_task runs
// each task as the first of a run of its own.

#include "ai/diagnostics_round_trip/diagnostics_round_trip.h"
#include "ai/writer/scene_writer_task.h"
#include "bench_agent_run.h"
#include "comparison_bench.h"
#include "immediate_turn.h"
#include "llm/agent.h"
#include "platform/json/reader.h"
#include "summary_row.h"
#include "writer_task_input.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Validation passes of a task that uses every repair: the writer's draft and one per repair.
constexpr int rounds = 9;
constexpr size_t scene_bytes = 40 * 1024;

[[noreturn]] void die(std::string_view what)
{
    bench::die("writer_repair_bench", what);
}

// A 40 KB scene whose "const step = N;" line the repairs move on.
std::string scene_with_step(int step)
{
    std::string out = fmt::format("const sceneDurationFrames = 180;\nfunction drawPixiFrame(app, frame) {{\n"
                                  "  const step = {};\n",
        step);
    for (int i = 0; out.size() < scene_bytes; ++i) {
        out += fmt::format(
            "  const card{0} = new PIXI.Text({{ text: 'Card {0}', style: {{ fontSize: {1}, fill: "
            "0x{2:06x} }} }});\n  card{0}.position.set({3}, {4});\n",
            i, 18 + i % 12, (i * 2654435761u) & 0xffffff, (i * 37) % 1280, (i * 53) % 720);
    }
    return out + "}\n";
}

const std::vector<std::string>& replies()
{
    static const std::vector<std::string> out = [] {
        std::vector<std::string> turns {"```js\n" + scene_with_step(0) + "```"};
        for (int step = 0; step < 6; ++step)
            turns.push_back(fmt::format(
                R"({{"mode":"replace_span","oldText":"const step = {};","newText":"const step = {};"}})",
                step, step + 1));
        turns.push_back(scene_with_step(7));
        turns.push_back(scene_with_step(8));
        return turns;
    }();
    return out;
}

// A model that plays the writer's reply and the eight repair replies in turn, at once, keeping
// nothing of the requests.
class CyclingModel final : public llm::CompletionModel {
public:
    Result<std::unique_ptr<llm::TurnReader>> start_turn(const llm::TurnRequest&, std::stop_token) override
    {
        const std::string& text = replies()[m_next];
        m_next = (m_next + 1) % replies().size();
        return std::unique_ptr<llm::TurnReader>(std::make_unique<bench::ImmediateTurn>(text));
    }

private:
    size_t m_next = 0;
};

// A headless application with the live run "bench-run" in its run table, its page answering.
class Harness {
public:
    // `home` names the throw-away home, so that two harnesses can live side by side.
    explicit Harness(std::string_view home = "writer-repair-bench")
        : m_page(std::make_shared<bench::DraftAnsweringPage>("writer_repair_bench", "bench-run",
            [this] {
                // One new error finding a pass, so every pass fails and no repair counts as
                // ineffective.
                json::Object finding {{"severity", "error"}, {"phase", "runtime"},
                    {"message", fmt::format("Check {}: card value out of range", m_answers++ % rounds)},
                    {"line", 3}};
                return json::Array {json::Value(std::move(finding))};
            }))
        , m_run(home, "bench-run", m_page)
    {
        m_page->run = &m_run;
    }

    // One writer task through all eight repairs; true when it ended as expected.
    bool task()
    {
        ai::SceneWriterTaskInput in = bench::launch_writer_input(m_agent);
        in.selected_sdk_surfaces = {"layout"};
        llm::Usage usage;
        const auto outcome = ai::scene_writer_task(
            std::move(in), ai::SceneWriterRunContext {m_run.sink(), handles()}, usage, std::stop_token {});
        return !outcome && outcome.error().role == ai::scene_failure_model_code;
    }

    // The same number of bare round trips for the same draft; true when all were answered.
    bool round_trips()
    {
        bool answered = true;
        for (int i = 0; i < rounds; ++i)
            answered &= ai::request_scene_draft_diagnostics(
                fmt::format("draft-0-{}-bench", i), m_draft, ai::run_event_sender(m_run.sink()), handles())
                            .has_value();
        return answered;
    }

private:
    const ai::RunDiagnosticsHandles& handles() const { return m_run.handles(); }

    uint64_t m_answers = 0;
    std::shared_ptr<bench::DraftAnsweringPage> m_page;
    bench::AgentRunBench m_run;
    llm::Agent m_agent = llm::AgentBuilder(std::make_shared<CyclingModel>(), "bench-model")
                             .preamble("Write the scene.")
                             .max_tokens(ai::scene_writer_output_tokens)
                             .build();
    const ai::SceneDraft m_draft {"Launch", scene_with_step(0), 180, "scene", 1920, 1080, 30, {}};
};

Harness& harness()
{
    static Harness instance;
    return instance;
}

void BM_BareDraftRoundTrips(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(harness().round_trips());
    state.SetItemsProcessed(state.iterations() * rounds);
}

void BM_WriterTaskEightRepairs(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(harness().task());
    state.SetItemsProcessed(state.iterations() * rounds);
}

// The same task as the first one of a new run: the run above keeps every earlier iteration's events,
// so each of its durable events rewrites a journal that grows by about 10 KB a task, which no
// single run of the editor reaches. Making the run is not timed.
void BM_WriterTaskEightRepairsNewRun(benchmark::State& state)
{
    std::unique_ptr<Harness> fresh;
    for (auto _ : state) {
        state.PauseTiming();
        fresh.reset();
        fresh = std::make_unique<Harness>("writer-repair-bench-new-run");
        state.ResumeTiming();
        benchmark::DoNotOptimize(fresh->task());
    }
    state.SetItemsProcessed(state.iterations() * rounds);
}

BENCHMARK(BM_BareDraftRoundTrips)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterTaskEightRepairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterTaskEightRepairsNewRun)->Unit(benchmark::kMicrosecond);

void print_ratio(const bench::TimeKeepingReporter& reporter)
{
    const double bare = reporter.time("BM_BareDraftRoundTrips");
    const double task = reporter.time("BM_WriterTaskEightRepairs");
    if (bare <= 0 || task <= 0) return;
    std::printf(
        "\n%zu-byte scene, %d rounds: repair round %.1f us, bare round trip %.1f us; ratio = repair round / "
        "bare round trip (goal <= 1.1): %.2f\n",
        scene_with_step(0).size(), rounds, task / rounds, bare / rounds, task / bare);
    bench::summary_row("writer repair round / bare round trip", bench::figure(task / rounds, "us", 1),
        bench::figure(bare / rounds, "us", 1), task / bare, "<=", 1.1);
    const double new_run = reporter.time("BM_WriterTaskEightRepairsNewRun");
    if (new_run <= 0) return;
    std::printf("the task as a new run's first: repair round %.1f us; ratio %.2f\n", new_run / rounds,
        new_run / bare);
}

} // namespace

int main(int argc, char** argv)
{
    bench::CommandLine line = bench::read_command_line(argc, argv);
    // A task that ends otherwise would time something else than eight repairs.
    if (!harness().task()) die("the writer task did not run through all eight repairs");
    if (!harness().round_trips()) die("a bare round trip was not answered");
    return bench::run_comparison(line,
        {{"task", [] { return harness().task() ? size_t(1) : 0; }},
            {"new_run_task", [] { return Harness("writer-repair-bench-new-run").task() ? size_t(1) : 0; }},
            {"round_trip", [] { return harness().round_trips() ? size_t(1) : 0; }}},
        print_ratio);
}
