// Reading and writing a whole loaded project: 256 scenes, each with its manifest entry, metadata
// with a motion document, and about 15 KB of scene code (about 5 MB of JSON). The record readers
// and writers are set against the bare JSON layer on the same text (parse, copy, write), which is
// the floor they stand on, and against nlohmann::json parsing and writing it.

#include "model/agent_stream_event.h"
#include "model/loaded_project.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

constexpr int scene_count = 256;
// A lower bound: the loop in scene_code stops after the first line that reaches it, so each script
// runs over by at most part of a line and the closing brace.
constexpr size_t code_bytes = 15 * 1024;

std::string scene_code(int scene)
{
    std::string code = "export function drawPixiFrame(app, frame, assets) {\n";
    for (int line = 0; code.size() < code_bytes; ++line)
        code += fmt::format("  const layer{0} = app.stage.getChildAt({0} % 7); layer{0}.alpha = Math.min(1, "
                            "(frame - {1}) / 24); // \"step\" {0}\n",
            line, (scene * 31 + line) % 90);
    code += "}\n";
    return code;
}

// Mixes integers, fractions, a negative number, strings and nested arrays, so the tree exercises
// more than long strings. Layer 3, for example, is "text" with x 1.5 and rotation 45. The output
// depends only on the scene index, which keeps runs comparable.
json::Value motion_document(int scene)
{
    json::Array layers;
    for (int layer = 0; layer < 6; ++layer)
        layers.push_back(json::Object {
            {"id", fmt::format("layer-{}", layer)},
            {"kind", layer % 2 ? "text" : "shape"},
            {"zIndex", layer},
            {"transform", json::Object {{"x", 0.5 * layer}, {"y", -12.25}, {"rotation", 15 * layer}}},
            {"keyframes",
                json::Array {json::Object {{"frame", 0}, {"opacity", 0.0}},
                    json::Object {{"frame", 24 + scene % 12}, {"opacity", 1.0}, {"easing", "easeOutCubic"}}}},
        });
    // The duration uses the same formula as the manifest entry in make_project, so the two agree:
    // scene 7 gives 90 + 2 * 30 = 150 frames. Change them together.
    return json::Object {
        {"version", 2},
        {"sceneCode",
            json::Object {{"engine", "pixi"}, {"entryFunction", "drawPixiFrame"},
                {"codePath", fmt::format("scenes/scene-{:04d}.js", scene)}}},
        {"durationFrames", 90 + (scene % 5) * 30},
        {"layers", std::move(layers)},
    };
}

model::LoadedProject make_project()
{
    model::LoadedProject project;
    project.root = "/home/user/Projects/Launch film";
    auto& manifest = project.manifest;
    manifest.schema = "kestrovan.project.v1";
    manifest.name = "Launch film";
    manifest.created_at = "2025-03-01T09:30:00.000Z";
    manifest.updated_at = "2025-03-02T17:45:12.345Z";
    manifest.canvas.width = 1920;
    manifest.canvas.height = 1080;
    manifest.canvas.background = "#0a0a0f";
    manifest.fps = 30;
    for (int i = 0; i < scene_count; ++i) {
        model::SceneRef ref;
        // The index is padded to four digits, so scene 7 becomes "scene-0007", and both file paths
        // are built from this id.
        ref.id = fmt::format("scene-{:04d}", i);
        // The escapes are the UTF-8 bytes of an em dash, which puts non-ASCII text in every name.
        // The space after them matters: a hex escape swallows any hex digits that follow it
        // directly.
        ref.name = fmt::format("Scene {} \xe2\x80\x94 product reveal", i + 1);
        ref.scene_path = fmt::format("scenes/{}.json", ref.id);
        ref.code_path = fmt::format("scenes/{}.js", ref.id);
        ref.duration_frames = 90 + (i % 5) * 30;
        ref.engine = "pixi";
        ref.entry_function = "drawPixiFrame";
        // Copied, not moved, because the loaded scene below still takes its own copy of the entry
        // and reads the id, name and code path from it.
        manifest.scenes.push_back(ref);

        model::LoadedScene scene;
        scene.scene = ref;
        scene.metadata.schema = "kestrovan.scene.v1";
        scene.metadata.id = ref.id;
        scene.metadata.name = ref.name;
        scene.metadata.vibe = "clean editorial motion";
        scene.metadata.asset_paths = {"assets/logo.png", fmt::format("assets/shot-{}.jpg", i)};
        scene.metadata.asset_handles = {"@asset:logo.png", fmt::format("@asset:shot-{}.jpg", i)};
        scene.metadata.created_at = manifest.created_at;
        scene.metadata.updated_at = manifest.updated_at;
        scene.metadata.motion_scene = motion_document(i);
        scene.code = scene_code(i);
        scene.absolute_code_path = project.root + "/" + ref.code_path;
        project.scenes.push_back(std::move(scene));
    }
    return project;
}

// Members initialize in declaration order, and each is built from the one before: the project is
// written to text, and the text is parsed to the value. Reordering them would read a member before
// it exists. All three therefore describe the same project, which makes the benchmarks comparable.
struct Fixture {
    model::LoadedProject project = make_project();
    std::string text = json::to_compact(project.to_json());
    json::Value value = json::parse(text).value();
};

// Built once, on the first call, and shared by all the benchmarks. It is const, so no benchmark
// can alter the input of the next.
const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

// Call it after the timing loop, when the iteration count is final. Ten iterations count as 10 *
// 257 = 2570 items. Bytes are always the size of the compact text, even where a benchmark handles
// no text, so the throughput figures share one scale.
void count(benchmark::State& state)
{
    // One record per scene (its entry, metadata and code) plus the project itself.
    state.SetItemsProcessed(state.iterations() * (scene_count + 1));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture().text.size()));
    state.counters["json_MB"] = static_cast<double>(fixture().text.size()) / 1e6;
}

void BM_Read_LoadedProject_FromText(benchmark::State& state)
{
    for (auto _ : state) {
        auto project = json::from_text<model::LoadedProject>(fixture().text);
        // A failed read is reported as an error with the reader's message, not as a time.
        if (!project) state.SkipWithError(project.error().c_str());
        benchmark::DoNotOptimize(project);
    }
    count(state);
}

// The fixture's value is const, so the reader cannot take strings or arrays out of it and has to
// leave it intact for the next iteration.
void BM_Read_LoadedProject_FromBorrowedValue(benchmark::State& state)
{
    for (auto _ : state) {
        auto project = json::from_value<model::LoadedProject>(fixture().value);
        if (!project) state.SkipWithError(project.error().c_str());
        benchmark::DoNotOptimize(project);
    }
    count(state);
}

void BM_Read_LoadedProject_FromOwnedValue(benchmark::State& state)
{
    for (auto _ : state) {
        // The read is handed the value to consume, so each iteration needs a fresh copy, made
        // while the clock is stopped. The copy's remains and the project are destroyed with the
        // clock running again.
        state.PauseTiming();
        json::Value copy = fixture().value;
        state.ResumeTiming();
        auto project = json::from_value<model::LoadedProject>(std::move(copy));
        if (!project) state.SkipWithError(project.error().c_str());
        benchmark::DoNotOptimize(project);
    }
    count(state);
}

// Measures building the tree and, as the temporary dies within the loop, destroying it as well.
void BM_Write_LoadedProject_ToValue(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().project.to_json());
    count(state);
}

// Covers both steps, tree and text; set it against the ToValue benchmark and
// BM_Baseline_WriteValueToText to see the share of each.
void BM_Write_LoadedProject_ToText(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(json::to_compact(fixture().project.to_json()));
    count(state);
}

// Baselines: the JSON layer alone on the same text, and nlohmann::json.

void BM_Baseline_Parse_KeepingRepeats(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(fixture().text, json::Duplicates::Keep));
    count(state);
}

// Roughly the cost that BM_Read_LoadedProject_FromOwnedValue keeps out of its timing, with the
// destruction of the copy added.
void BM_Baseline_CopyValue(benchmark::State& state)
{
    for (auto _ : state) {
        json::Value copy = fixture().value;
        benchmark::DoNotOptimize(copy);
    }
    count(state);
}

void BM_Baseline_WriteValueToText(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(json::to_compact(fixture().value));
    count(state);
}

// The ordered variant keeps object keys in document order, where the default nlohmann::json sorts
// them.
void BM_Baseline_Nlohmann_Parse(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(fixture().text));
    count(state);
}

void BM_Baseline_Nlohmann_Dump(benchmark::State& state)
{
    // Parsed ahead of the loop so that only the dump is timed. Without an argument, dump writes
    // compact text, like to_compact.
    const auto document = nlohmann::ordered_json::parse(fixture().text);
    for (auto _ : state)
        benchmark::DoNotOptimize(document.dump());
    count(state);
}

// The channel body of a projectChanged event carrying the whole project, written straight from the
// records with no tree built; its baseline is BM_Baseline_WriteValueToText, the same project
// already built as a json::Value and written compact. Run the two side by side with
//     model_bench --benchmark_filter='ProjectChanged|WriteValueToText'
void BM_Write_ProjectChangedEvent_ChannelBody(benchmark::State& state)
{
    // Built once before the loop, so the timing covers only writing the body.
    const model::AgentStreamEvent event {
        model::AgentStreamEvent::ProjectChanged {7, "code/scene-0001.js", fixture().project}};
    for (auto _ : state)
        benchmark::DoNotOptimize(event.body());
    count(state);
}

// One pass handles megabytes of JSON, so times are shown in milliseconds instead of the library's
// default nanoseconds.
BENCHMARK(BM_Write_ProjectChangedEvent_ChannelBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_LoadedProject_FromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_LoadedProject_FromBorrowedValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_LoadedProject_FromOwnedValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_LoadedProject_ToValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_LoadedProject_ToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Parse_KeepingRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_CopyValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_WriteValueToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Nlohmann_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Nlohmann_Dump)->Unit(benchmark::kMillisecond);

} // namespace
