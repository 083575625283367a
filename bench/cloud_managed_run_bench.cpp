// A managed agent run of a generated project (256 scenes, 200 assets of 1 MiB, made by
// `open_project generate`) against the loopback fake cloud through the headless application: one
// state poll answers "succeeded" with the project itself as the result, so the time from call to
// reply is the run start, one poll and the install (asset copy, staged files, load, flush, swap,
// reload). Against it, in the same rounds, `cp -r` of the same project folder followed by
// `sync -f`. Printed: both times and their ratio (goal: the run within 1.2 times the copy).
//
//   cloud_managed_run_bench DIR [--runs N]

#include "cloud_bench_app.h"
#include "model/motion_agent_request.h"
#include "model/motion_agent_result.h"
#include "platform/json/writer.h"
#include "platform/process.h"
#include "project/load.h"
#include "summary_row.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace fs = std::filesystem;

namespace {

using bench::die;
using bench::seconds_since;
using Clock = bench::Clock;

class Bench {
public:
    explicit Bench(const fs::path& home)
        : m_app(bench::signed_in_app(home, m_cloud.origin(), [this](std::string_view line) {
            if (line.find("\"channel\"") == std::string_view::npos) m_last_reply = std::string(line);
        }))
    {
    }

    // Opens `root` and scripts the cloud to finish the run at once with the project as it stands.
    std::string prepare(const fs::path& root)
    {
        bench::open_project(*m_app, root);
        auto project = project::load_project_from_root(root);
        if (!project) die(project.error());
        model::MotionAgentResult result;
        result.run_id = "bench-run";
        result.message = "Done";
        result.changed = true;
        result.project = *project;
        result.model = "bench";
        m_cloud.agent.state_with(
            test_support::FakeManagedAgentCloud::state("succeeded", {}, {{"result", result.to_json()}}));

        model::MotionAgentRequest request;
        request.run_id = "bench-run";
        request.message = "Make it so";
        request.model = "bench";
        request.operation
            = *json::from_value<model::AgentOperation>(json::Object {{"kind", "create"}, {"source", "chat"}});
        return json::to_compact(json::Object {{"id", "run"}, {"cmd", "cloud_run_managed_agent"},
            {"args",
                json::Object {{"request", request.serialize()}, {"project", project->to_json()},
                    {"onEvent", "$channel"}}}});
    }

    double run(const std::string& line, const fs::path& root)
    {
        const auto start = Clock::now();
        m_app->run_line(line);
        m_app->wait_idle();
        const double seconds = seconds_since(start);
        if (m_last_reply.find("\"ok\":true") == std::string::npos)
            die("run failed: " + m_last_reply.substr(0, 400));
        // The backup holds the whole previous folder; the next round need not carry it.
        fs::remove_all(root / ".kestrovan" / "backups");
        return seconds;
    }

private:
    test_support::FakeCloud m_cloud;
    // Before the application, whose output callback writes it.
    std::string m_last_reply;
    std::unique_ptr<app::HeadlessApp> m_app;
};

void run_program(const std::string& program, std::vector<std::string> args)
{
    process::Options options;
    options.program = program;
    options.args = std::move(args);
    auto output = process::run_and_collect(options);
    if (!output) die(program + ": " + output.error());
    if (!output->status.success()) die(program + " failed: " + output->err);
}

double copy_once(const fs::path& root, const fs::path& into)
{
    fs::remove_all(into);
    const auto start = Clock::now();
    run_program("cp", {"-r", root.string(), into.string()});
    run_program("sync", {"-f", into.string()});
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv)
{
    bench::program_name() = "cloud_managed_run_bench";
    const auto [root, runs, home] = bench::read_rounds_line(argc, argv, "managed");
    const fs::path copy = root.parent_path() / (root.filename().string() + "-copy");

    Bench bench(home);
    // Round 0 warms the page cache and the server; it is not counted.
    double best_run = 1e9, best_copy = 1e9;
    for (int round = 0; round <= runs; ++round) {
        const std::string line = bench.prepare(root);
        const double run = bench.run(line, root);
        const double copied = copy_once(root, copy);
        if (round == 0) continue;
        best_run = std::min(best_run, run);
        best_copy = std::min(best_copy, copied);
    }
    fs::remove_all(copy);

    std::printf(
        "managed agent run of 256 scenes and 200 assets of 1 MiB, one poll, installed (best of %d)\n", runs);
    std::printf("  cloud_run_managed_agent  %7.3f s\n", best_run);
    std::printf("  cp -r && sync -f         %7.3f s\n", best_copy);
    std::printf("  ratio run/copy %.2f (goal <= 1.20): %s\n", best_run / best_copy,
        best_run / best_copy <= 1.2 ? "met" : "NOT met");
    bench::summary_row("managed run installed / cp -r + sync -f", bench::figure(best_run, "s"),
        bench::figure(best_copy, "s"), best_run / best_copy, "<=", 1.2);
    fs::remove_all(home);
    return 0;
}
