// The core time of one discovery pass (scene index, prompt, two find_scenes calls, one
// begin_edit_scene call, the final reply and the telemetry event) with a scripted model that
// answers at once, on the largest project the editor allows (256 scenes, 1,024 clips) with 1,000
// request diagnostics and 12 history messages of 2,000 characters, against the strict read of that
// project's "project.json" into its record. Goal: the pass costs at most the read (ratio <= 1).
// Both run in the same process, and the ratio is printed at the end.

#include "ai/discovery/discovery_pass.h"
#include "large_manifest.h"
#include "llm/scripted_model.h"
#include "platform/json/writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <map>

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

void BM_DiscoveryPass(benchmark::State& state)
{
    ai::AiProviderRuntimeConfig config;
    config.base_url = "http://127.0.0.1:9";
    size_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_shared<llm::ScriptedModel>(script());
        state.ResumeTiming();
        auto decision = ai::discover_desktop_operation_with(
            config, request(), project(),
            [&sent](model::AgentStreamEvent event) { sent += event.body().size(); },
            [&model](model::AiProvider, const ai::AiProviderRuntimeConfig&)
                -> Result<std::shared_ptr<llm::CompletionModel>> { return model; });
        if (!decision || decision->kind_name() != "edit") {
            state.SkipWithError(decision ? "the pass did not edit" : decision.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(decision);
    }
    benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_DiscoveryPass);

// Baseline: the strict read of the same project's "project.json" into its record.
void BM_ReadProjectJson(benchmark::State& state)
{
    const std::string text = json::to_pretty(project().manifest.to_json()) + "\n";
    for (auto _ : state) {
        auto read = model::ProjectManifest::from_text(text);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadProjectJson);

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
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
