// The streamed step's cost after a kept write, on a generated project of 256 2D scenes of 20 KB of
// code each: from the moment the project-file tool hands back the result that moved the revision to
// the "diagnosticsChecked" of the audit that follows (the checkpoint's load and the audit's load,
// with the report the front end already stored while the tool waited), against one load of the
// same project in the same run, one that reads the project's files (large_code_project.h). The
// project is generated before any timing. The audit is the driver's validation pass. After the table it
// prints both times and the window in loads (goal <= 2.5).
//
// `streamed_write_bench --only=<streamed|load> [--repeat=N]` runs one routine N times without the
// timing harness, with callgrind's collection on around the timed window alone, so
// `valgrind --tool=callgrind --collect-atstart=no streamed_write_bench --only=streamed` counts it.

#include "ai/agent_fs/project_fs_tool.h"
#include "ai/operation_driver/agent_drive_state.h"
#include "ai/operation_driver/agent_drive_steps.h"
#include "bench_agent_run.h"
#include "comparison_bench.h"
#include "large_code_project.h"
#include "llm/agent.h"
#include "platform/json/writer.h"
#include "project/load.h"
#include "summary_row.h"
#include "support/role_scripted_model.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <valgrind/callgrind.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using large_code_project::BM_LoadProject;
using large_code_project::code_bytes;
using large_code_project::scene_count;
using large_code_project::workload;

// A clean finding list for every scene of the project: the audit takes a report only when it names
// exactly the project's scenes.
const json::Array& clean_scenes()
{
    static const json::Array scenes = [] {
        json::Array out;
        for (int i = 0; i < scene_count; ++i)
            out.push_back(
                json::Object {{"sceneId", fmt::format("scene-{:03}", i)}, {"diagnostics", json::Array {}}});
        return out;
    }();
    return scenes;
}

// The editor's page: answers each "projectChanged" and "diagnosticsRequested" at once with an
// clean report for its revision through report_agent_diagnostics on the dispatcher. Only the
// revision is read: it follows the type at the start of the body, which carries the whole project.
// The arrival of "diagnosticsChecked" is the end of the window.
class AnsweringPage final : public bridge::Channel {
public:
    void deliver(std::string body) override { (void)try_deliver(std::move(body)); }
    bool try_deliver(std::string body) override
    {
        if (body.starts_with(R"({"type":"diagnosticsChecked")")) {
            checked = Clock::now();
            CALLGRIND_TOGGLE_COLLECT;
            return true;
        }
        for (std::string_view type : {"projectChanged", "diagnosticsRequested"}) {
            const std::string prefix = fmt::format(R"({{"type":"{}","revision":)", type);
            if (!body.starts_with(prefix)) continue;
            const uint64_t revision = std::strtoull(body.c_str() + prefix.size(), nullptr, 10);
            const bridge::Reply reply = run->call("report_agent_diagnostics",
                json::Object {{"report",
                    json::Object {
                        {"runId", "bench-run"}, {"revision", revision}, {"scenes", clean_scenes()}}}});
            if (reply.kind != bridge::Reply::Kind::Json || reply.data != "true")
                bench::die("streamed-write-bench", "the diagnostics report was not stored");
        }
        return true;
    }

    bench::AgentRunBench* run = nullptr;
    Clock::time_point checked;
};

// The project-file tool with a stamp when its call hands the result back: the start of the window.
class StampingTool final : public llm::Tool {
public:
    StampingTool(agent_fs::ProjectFsTool tool, Clock::time_point& stamp)
        : m_tool(std::move(tool))
        , m_stamp(stamp)
    {
    }
    std::string name() const override { return m_tool.name(); }
    std::string description() const override { return m_tool.description(); }
    json::Value parameters() const override { return m_tool.parameters(); }
    Result<std::string> call(std::string arguments) override
    {
        auto reply = m_tool.call(std::move(arguments));
        CALLGRIND_TOGGLE_COLLECT;
        m_stamp = Clock::now();
        return reply;
    }
    Result<json::Value> structured_call(std::string arguments) override
    {
        return m_tool.structured_call(std::move(arguments));
    }

private:
    agent_fs::ProjectFsTool m_tool;
    Clock::time_point& m_stamp;
};

class Harness {
public:
    Harness()
    {
        m_page->run = &m_run;
        auto tool = agent_fs::ProjectFsTool::new_(workload().root, m_run.sink(),
            std::make_shared<agent_fs::ProjectFsTool::ChangedPaths>("changed paths poisoned"),
            m_run.revision(), m_run.diagnostics());
        m_agent.tools().add(std::make_shared<StampingTool>(std::move(tool), m_written));
    }

    // One streamed step whose model writes the first scene, then the validation pass; the window's
    // length.
    Clock::duration write_and_audit()
    {
        // The step head, outside the window: the project loaded, the revision read.
        ai::AgentDriveState state {.writer_agent = m_agent,
            .project_root = workload().root,
            .sink = m_run.sink(),
            .handles = m_run.handles()};
        state.current_prompt = R"({"userRequest":"Slow the first title down"})";
        auto head = project::load_project_from_root(workload().root);
        if (!head) bench::die("streamed-write-bench", head.error());
        state.step_scene_count = head->scenes.size();
        state.step_project = std::move(*head);
        state.step_revision = m_run.revision()->load();
        std::stop_source abort;
        state.abort_registration = abort.get_token();
        auto stepped = ai::run_streamed_agent_step(state);
        if (!stepped || !state.changes_accepted)
            bench::die("streamed-write-bench", stepped ? "the write was not accepted" : stepped.error());
        auto validated = ai::run_validation_pass(state);
        if (!validated || !std::holds_alternative<ai::ValidationClean>(*validated))
            bench::die("streamed-write-bench", validated ? "the audit was not clean" : validated.error());
        return m_page->checked - m_written;
    }

private:
    std::shared_ptr<AnsweringPage> m_page = std::make_shared<AnsweringPage>();
    bench::AgentRunBench m_run {"streamed-write-bench", "bench-run", m_page};
    std::shared_ptr<test_support::RoleScriptedModel> m_model
        = std::make_shared<test_support::RoleScriptedModel>([this](const llm::TurnRequest&, std::stop_token) {
              const std::string code = workload().first_code + fmt::format("// write {}\n", ++m_writes);
              return llm::ScriptedTurn::call(fmt::format("call-{}", m_writes), "project_fs",
                  json::Object {{"action", "write"}, {"path", "code/scene-000.js"}, {"content", code}});
          });
    llm::Agent m_agent {m_model, llm::AgentSettings {.model = "bench-model", .default_turn_limit = 8}};
    Clock::time_point m_written;
    uint64_t m_writes = 0;
};

Harness& harness()
{
    static Harness instance;
    return instance;
}

void BM_StreamedWriteToAudit(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(std::chrono::duration<double>(harness().write_and_audit()).count());
}

BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedWriteToAudit)->Unit(benchmark::kMillisecond)->UseManualTime();

int run_only(std::string_view which, long repeat)
{
    workload();
    harness();
    for (long i = 0; i < repeat; ++i) {
        if (which == "streamed") {
            (void)harness().write_and_audit();
        } else if (which == "load") {
            CALLGRIND_TOGGLE_COLLECT;
            const bool loaded = project::load_project_from_root(workload().root).has_value();
            CALLGRIND_TOGGLE_COLLECT;
            if (!loaded) return 1;
        } else {
            std::fprintf(stderr, "unknown routine %.*s\n", static_cast<int>(which.size()), which.data());
            return 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bench::CommandLine line = bench::read_command_line(argc, argv);
    if (!line.only.empty()) return run_only(line.only, line.repeat);
    workload();
    bench::TimeKeepingReporter reporter;
    bench::run_benchmarks(line, reporter);
    const double load = reporter.time("BM_LoadProject");
    const double window = reporter.time("BM_StreamedWriteToAudit/manual_time");
    if (load > 0 && window > 0) {
        std::printf(
            "\n%d scenes of %zu KB of code: load %.2f ms, tool result to diagnosticsChecked %.2f ms\n",
            scene_count, code_bytes / 1024, load, window);
        std::printf("tool result to diagnosticsChecked = %.2f loads (goal <= 2.5)\n", window / load);
        bench::summary_row("streamed step kept write to diagnosticsChecked / project load",
            bench::figure(window, "ms", 2), bench::figure(load, "ms", 2), window / load, "<=", 2.5);
    }
    benchmark::Shutdown();
    return 0;
}
