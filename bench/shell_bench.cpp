// End-to-end figures of the window shell, measured on the real editor under Xvfb.
//
// Round trip: the page makes 1,000 sequential calls of each kind; the time of one call is the
// interval between two consecutive replies as the shell finishes them (the page's own clock has
// a resolution of 1 ms). Baseline: the engine's own custom-scheme round trip, fetching a small
// file of the page's origin in the same loop.
//
// Start-up: from just before the process is spawned to the page's first command call, over a few
// runs with fresh folders. Baselines: the worker mode's whole run, and /bin/true.
//
// Needs Xvfb and a build with the test hooks (the default when tests are built); run it on a
// build without sanitizers. Benchmark flags that bench/run passes are ignored.

#include "support/editor_session.h"
#include "support/temp_dir.h"
#include "window_bench.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <map>

namespace {

using namespace test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path binary_dir = KESTROVAN_BINARY_DIR;
constexpr int calls = 1000;
constexpr int warm_up = 50;

constexpr const char* round_trip_script = R"js(
const k = window.kestrovan;
const swallow = (promise) => promise.then(() => {}, () => {});
const frame = new Uint8Array(1 << 20);
const frameHeaders = {'x-kestrovan-export-session': 's', 'x-kestrovan-frame-index': '0'};
const kinds = [
    () => swallow(k.invoke('get_telemetry_status')),
    () => k.invoke('plugin:app|info'),
    () => swallow(k.invoke('no_such_command')),
    () => fetch('kestrovan://localhost/logo.svg').then((response) => response.arrayBuffer()),
    () => swallow(k.invokeRaw('write_export_frame', frame, frameHeaders)),
];
for (const call of kinds)
    for (let i = 0; i < CALLS; i++) await call();
return 'done';
)js";

struct Figures {
    double median_us = 0;
    double p99_us = 0;
    size_t samples = 0;
};

Figures figures_of(std::vector<int64_t> times_ns)
{
    std::vector<double> gaps;
    for (size_t i = warm_up + 1; i < times_ns.size(); ++i)
        gaps.push_back((times_ns[i] - times_ns[i - 1]) / 1e3);
    if (gaps.empty()) return {};
    std::sort(gaps.begin(), gaps.end());
    return {gaps[gaps.size() / 2], gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)], gaps.size()};
}

int64_t at_ns(const json::Value& event)
{
    const json::Value& at = member(event, "atNs");
    return at.is_unsigned() ? static_cast<int64_t>(at.as_unsigned()) : 0;
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Waits on the child (so that an exit ends the wait) until the report holds an event accepted by
// `wanted`, or the deadline passes.
const json::Value* wait_for(EditorRun& run, std::vector<json::Value>& events,
    const std::function<bool(const json::Value&)>& wanted, std::chrono::seconds limit = 120s)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        events = read_report(run.report);
        for (const auto& event : events) {
            if (wanted(event)) return &event;
        }
        auto ended = run.editor.wait_for(20ms);
        if (!ended || *ended) return nullptr;
    }
    return nullptr;
}

bool round_trip(const VirtualDisplay& display)
{
    TempDir home;
    std::string script = round_trip_script;
    script.replace(script.find("CALLS"), 5, std::to_string(calls + warm_up + 1));
    auto run = start_editor(binary_dir, display, home.path(), script);
    if (!run) return std::fprintf(stderr, "could not start the editor: %s\n", run.error().c_str()), false;
    std::vector<json::Value> events;
    if (!wait_for(*run, events, [](const json::Value& e) { return is_event(e, "script"); })) {
        std::fprintf(stderr, "the page's loop did not finish\n");
        return false;
    }
    std::map<std::string, std::vector<int64_t>> times;
    for (const auto& event : events) {
        if (is_event(event, "ipc")) times[text_of(&event, "command")].push_back(at_ns(event));
        if (is_event(event, "served") && text_of(&event, "path") == "/logo.svg")
            times["page"].push_back(at_ns(event));
    }
    // The page's own start-up call and logo load come before the loop.
    times["get_telemetry_status"].erase(times["get_telemetry_status"].begin());
    times["plugin:app|info"].erase(times["plugin:app|info"].begin());
    times["page"].erase(times["page"].begin());

    std::printf("ipc round trip, %d sequential calls each (us per call, median / p99)\n", calls);
    struct Row {
        const char* label;
        const char* key;
    };
    for (const Row& row : {Row {"get_telemetry_status (dispatcher, JSON)", "get_telemetry_status"},
             Row {"plugin:app|info (built-in, JSON)", "plugin:app|info"},
             Row {"unknown command (error reply)", "no_such_command"},
             Row {"write_export_frame, 1 MiB raw body", "write_export_frame"},
             Row {"baseline: page-scheme fetch of logo.svg", "page"}}) {
        Figures f = figures_of(times[row.key]);
        std::printf("  %-42s %8.1f / %8.1f   (%zu samples)\n", row.label, f.median_us, f.p99_us, f.samples);
    }
    return true;
}

double median_ms(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The whole run of a program that exits at once, in milliseconds.
Result<double> whole_run_ms(const fs::path& program, std::vector<std::string> args)
{
    return TRY(bench::whole_run(program.string(), std::move(args))).seconds * 1000;
}

bool start_up(const VirtualDisplay& display)
{
    constexpr int runs = 5;
    std::vector<double> set_up, page, first_call;
    for (int i = 0; i < runs; ++i) {
        TempDir home;
        int64_t spawned = now_ns();
        auto run = start_editor(binary_dir, display, home.path(), "return 'idle';");
        if (!run) return std::fprintf(stderr, "could not start the editor: %s\n", run.error().c_str()), false;
        std::vector<json::Value> events;
        const json::Value* call
            = wait_for(*run, events, [](const json::Value& e) { return is_event(e, "ipc"); });
        if (!call) return std::fprintf(stderr, "the page made no call\n"), false;
        first_call.push_back((at_ns(*call) - spawned) / 1e6);
        if (auto* e = find_event(events, "setUp")) set_up.push_back((at_ns(*e) - spawned) / 1e6);
        if (auto* e = find_event(events, "served")) page.push_back((at_ns(*e) - spawned) / 1e6);
    }
    std::vector<double> worker, trivial;
    for (int i = 0; i < 20; ++i) {
        auto w = whole_run_ms(binary_dir / "kestrovan", {"--kestrovan-three-materializer"});
        auto t = whole_run_ms("/bin/true", {});
        if (!w || !t) return std::fprintf(stderr, "could not run the baselines\n"), false;
        worker.push_back(*w);
        trivial.push_back(*t);
    }
    std::printf("\nstart-up from spawn (ms, median of %d runs with fresh folders)\n", runs);
    std::printf("  %-42s %8.1f\n", "application set up (GTK started)", median_ms(set_up));
    std::printf("  %-42s %8.1f\n", "page index.html served", median_ms(page));
    std::printf("  %-42s %8.1f\n", "first ipc call answered", median_ms(first_call));
    std::printf("  %-42s %8.2f\n", "baseline: worker mode, whole run", median_ms(worker));
    std::printf("  %-42s %8.2f\n", "baseline: /bin/true, whole run", median_ms(trivial));
    return true;
}

} // namespace

int main()
{
    return bench::run_on_virtual_display("shell_bench", {},
        [](const VirtualDisplay& display) { return round_trip(display) && start_up(display) ? 0 : 1; });
}
