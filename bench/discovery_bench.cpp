// The core time of one discovery pass (scene index, prompt, two find_scenes calls, one
// begin_edit_scene call, the final reply and the telemetry event) with a scripted model that
// answers at once, on the largest project the editor allows (256 scenes, 1,024 clips) with 1,000
// request diagnostics and 12 history messages of 2,000 characters, against the strict read of that
// project's "project.json" into its record. Goal: the pass costs at most the read (ratio <= 1).
// Both run in the same process, and the ratio is printed at the end.
//
// `discovery_bench --only=<pass|read> [--repeat=N]` runs one routine N times without the timing
// harness and with callgrind's collection on around it alone, so
// `valgrind --tool=callgrind --collect-atstart=no discovery_bench --only=pass` counts only it.

#include "ai/discovery/discovery_pass.h"
#include "large_manifest.h"
#include "platform/json/writer.h"
#include "summary_row.h"
#include "support/scripted_model.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <string_view>
#include <valgrind/callgrind.h>

namespace {

const model::LoadedProject& project()
{
    static const model::LoadedProject built = [] {
        model::LoadedProject p;
        p.root = "/tmp/discovery-bench";
        p.manifest = large_manifest::manifest();
        for (const auto& ref : p.manifest.scenes) {
            model::LoadedScene scene;
            scene.scene = ref;
            scene.metadata.id = ref.id;
            scene.metadata.name = ref.name;
            scene.metadata.vibe = fmt::format("A product shot of {} slides in over a dark field,\twith a "
                                              "bold headline and a soft glow that "
                                              "settles into the brand colour before the next beat begins.",
                ref.name);
            scene.metadata.asset_paths = {"assets/logo.png", "assets/product.png"};
            p.scenes.push_back(std::move(scene));
        }
        return p;
    }();
    return built;
}

const model::MotionAgentRequest& request()
{
    static const model::MotionAgentRequest built = [] {
        model::MotionAgentRequest r;
        r.run_id = "bench-run";
        r.message = "Make the headline of the product reveal scenes bolder and slow the glow down.";
        r.provider = model::AiProvider::Openrouter;
        r.model = "vendor/model";
        r.request_scope = model::AgentRequestScope {
            model::AgentChatScope {.selected_scene_id = "scene-007", .selected_clip_id = "main-7"}};
        for (int i = 0; i < 12; ++i) {
            std::string content;
            while (content.size() < 2000)
                content += fmt::format("Turn {} said something about scene {}.\n", i, content.size());
            content.resize(2000);
            r.history.push_back({i % 2 ? "assistant" : "user", std::move(content)});
        }
        for (int i = 0; i < 1000; ++i) {
            model::SceneDiagnostic d;
            d.severity = i % 3 ? "warning" : "error";
            d.phase = "runtime";
            d.message = fmt::format("Diagnostic {}", i);
            d.scene_id = fmt::format("scene-{:03d}", i % 256);
            d.affected_scene_ids = {fmt::format("scene-{:03d}", (i + 1) % 256)};
            r.diagnostics.push_back(std::move(d));
        }
        return r;
    }();
    return built;
}

std::vector<llm::ScriptedTurn> script()
{
    using llm::ScriptedTurn;
    return {ScriptedTurn::call("c1", "find_scenes", json::Object {{"query", "product reveal"}}),
        ScriptedTurn::call("c2", "find_scenes", json::Object {{"query", "take 3"}}),
        ScriptedTurn::call("c3", "begin_edit_scene", json::Object {{"sceneRefs", json::Array {"S4", "S11"}}}),
        ScriptedTurn::reply("Editing the two reveal scenes.")};
}

const ai::AiProviderRuntimeConfig& config()
{
    static const ai::AiProviderRuntimeConfig built = [] {
        ai::AiProviderRuntimeConfig c;
        c.base_url = "http://127.0.0.1:9";
        return c;
    }();
    return built;
}

// One pass with `model`; the error text when it did not decide to edit.
std::optional<std::string> run_pass(const std::shared_ptr<llm::ScriptedModel>& model, size_t& sent)
{
    auto decision = ai::discover_desktop_operation_with(
        config(), request(), project(),
        [&sent](model::AgentStreamEvent event) { sent += event.body().size(); }, {},
        [&model](model::AiProvider, const ai::AiProviderRuntimeConfig&)
            -> Result<std::shared_ptr<llm::CompletionModel>> { return model; });
    if (!decision) return decision.error();
    if (decision->kind_name() != "edit") return "the pass did not edit";
    return std::nullopt;
}

const std::string& project_json()
{
    static const std::string text = json::to_pretty(project().manifest.to_json()) + "\n";
    return text;
}

void BM_DiscoveryPass(benchmark::State& state)
{
    size_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_shared<llm::ScriptedModel>(script(), llm::ScriptedModel::Recording::None);
        state.ResumeTiming();
        if (auto error = run_pass(model, sent)) {
            state.SkipWithError(error->c_str());
            break;
        }
    }
    benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_DiscoveryPass);

// Baseline: the strict read of the same project's "project.json" into its record.
void BM_ReadProjectJson(benchmark::State& state)
{
    const std::string& text = project_json();
    for (auto _ : state) {
        auto read = model::ProjectManifest::from_text(text);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadProjectJson);

int run_only(std::string_view which, long repeat)
{
    if (which != "pass" && which != "read") {
        std::fprintf(stderr, "unknown routine %.*s\n", static_cast<int>(which.size()), which.data());
        return 2;
    }
    const std::string& text = project_json();
    (void)request();
    std::vector<std::shared_ptr<llm::ScriptedModel>> models;
    for (long i = 0; which == "pass" && i < repeat; ++i)
        models.push_back(std::make_shared<llm::ScriptedModel>(script(), llm::ScriptedModel::Recording::None));
    size_t sent = 0;
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < repeat; ++i) {
        if (which == "pass") {
            if (auto error = run_pass(models[static_cast<size_t>(i)], sent)) {
                std::fprintf(stderr, "%s\n", error->c_str());
                return 1;
            }
        } else if (!model::ProjectManifest::from_text(text)) {
            return 1;
        }
    }
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

// Prints the usual table, then the pass's time over the read's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto pass = m_times.find("BM_DiscoveryPass");
        const auto read = m_times.find("BM_ReadProjectJson");
        if (pass == m_times.end() || read == m_times.end() || read->second <= 0) return;
        fmt::print(
            "discovery pass / project.json read = {:.3f} (goal: at most 1)\n", pass->second / read->second);
        bench::summary_row("discovery pass / project.json read", bench::figure(pass->second / 1e6, "ms"),
            bench::figure(read->second / 1e6, "ms"), pass->second / read->second, "<=", 1);
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    // --only=<routine> [--repeat=N] first: one routine without the timing harness.
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first.starts_with("--only=")) {
        const std::string_view second = argc > 2 ? argv[2] : "";
        const long repeat = second.starts_with("--repeat=") ? std::strtol(argv[2] + 9, nullptr, 10) : 5;
        return run_only(first.substr(7), repeat);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
