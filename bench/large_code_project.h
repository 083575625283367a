#pragma once

// A generated project of 256 2D scenes of about 20 KB of code each in a throw-away folder, made
// once per process: the workload of the benchmarks that time work on a whole project's files
// against one load of it.

#include "project/load.h"
#include "project/load_cache.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

namespace large_code_project {

constexpr int scene_count = 256;
constexpr size_t code_bytes = 20 * 1024;

inline std::string padded_code(const std::string& base, std::string_view note)
{
    std::string code = base;
    while (code.size() < code_bytes)
        code += fmt::format("// {} {:06}: keep the easing gentle and the colours calm.\n", note, code.size());
    return code;
}

struct Workload {
    test_support::TempDir home;
    std::filesystem::path root = home / "project";
    // The code of "scene-000" ("code/scene-000.js").
    std::string first_code;

    Workload()
    {
        std::filesystem::create_directories(root);
        std::vector<test_support::SampleScene> scenes;
        for (int i = 0; i < scene_count; ++i) {
            auto scene = test_support::sample_scene(fmt::format("scene-{:03}", i));
            scene.code = padded_code(scene.code, "frame note");
            scenes.push_back(std::move(scene));
        }
        first_code = scenes.front().code;
        test_support::write_sample_project(root, scenes);
    }
};

inline const Workload& workload()
{
    static const Workload work;
    return work;
}

// The baseline the benchmarks compare with: one load of the whole project that reads its files. The
// process's load cache would answer a repeated load from memory without reading anything, so it is
// emptied, outside the timing, before each one.
inline void BM_LoadProject(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        project::LoadCache::process().clear();
        state.ResumeTiming();
        auto loaded = project::load_project_from_root(workload().root);
        if (!loaded) state.SkipWithError(loaded.error().c_str());
        benchmark::DoNotOptimize(loaded);
    }
}

} // namespace large_code_project
