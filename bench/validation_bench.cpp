// Validating the largest manifest the editor allows (256 portable scenes, a timeline of 1,024
// clips and 512 seams) against reading the same "project.json" text into its record, the step
// that always precedes validation when a project loads.

#include "large_manifest.h"
#include "model/project_manifest.h"
#include "platform/json/writer.h"
#include "project/manifest_validation.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fmt/format.h>

namespace {

using large_manifest::manifest;

// Baseline: the file's text into the record.
void BM_ReadManifestText(benchmark::State& state)
{
    const std::string text = json::to_pretty(manifest().to_json()) + "\n";
    for (auto _ : state) {
        auto read = model::ProjectManifest::from_text(text);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifestText);

void BM_ValidateManifest(benchmark::State& state)
{
    const model::ProjectManifest& m = manifest();
    for (auto _ : state) {
        auto result = project::validate_manifest(m);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ValidateManifest);

// The same manifest without its timeline: what the scene list and the tables cost alone.
void BM_ValidateManifestWithoutTimeline(benchmark::State& state)
{
    model::ProjectManifest m = manifest();
    m.timeline.reset();
    for (auto _ : state) {
        auto result = project::validate_manifest(m);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ValidateManifestWithoutTimeline);

} // namespace
