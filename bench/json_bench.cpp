// Our JSON layer against nlohmann::json on a realistic project manifest: 256 scenes and a
// timeline of 1024 clips and 512 seams, about the largest "project.json" the editor writes.

#include "platform/json/writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

constexpr int scene_count = 256;
constexpr int clip_count = 1024;
constexpr int seam_count = 512;

// Scenes are built first, then clips, then seams, because each step reads from the array before
// it: clips copy scene ids, and seams copy the start frames of clips.
json::Value make_manifest()
{
    constexpr const char* engines[] = {"canvas2d", "pixi", "threejs"};
    constexpr const char* entries[] = {"drawAnimatedFrame", "drawPixiFrame", "buildThreeScene"};

    json::Array scenes;
    for (int i = 0; i < scene_count; ++i) {
        // The product is unsigned and wraps modulo 2^32, so the suffix is well defined for every
        // index and the same on every run: i = 0 gives "scene-0000-9e3779b9" and i = 1 gives
        // "scene-0001-3c6ef372".
        const std::string id
            = fmt::format("scene-{:04d}-{:08x}", i, 0x9e3779b9u * static_cast<unsigned>(i + 1));
        // Durations cycle through 90, 120, 150, 180 and 210 frames. Engine and entry function
        // share the index i % 3, so the two tables must stay in step.
        scenes.push_back(json::Object {
            {"id", id},
            {"name", fmt::format("Scene {} \xe2\x80\x94 product reveal, take {}", i + 1, i % 7)},
            {"scenePath", fmt::format("scenes/{}.json", id)},
            {"codePath", fmt::format("scenes/{}.js", id)},
            {"durationFrames", 90 + (i % 5) * 30},
            {"engine", engines[i % 3]},
            {"entryFunction", entries[i % 3]},
        });
    }

    json::Array clips;
    unsigned start = 0;
    for (int i = 0; i < clip_count; ++i) {
        // Durations cycle through 60, 75, 90 and 105 frames, so the clips lie back to back at 0,
        // 60, 135, 225, 330 and so on.
        const unsigned duration = 60u + static_cast<unsigned>(i % 4) * 15u;
        // The scene index wraps, so clip 256 shows scene 0 again and each scene is used by four
        // clips. The lookup is dereferenced unchecked and relies on every scene having an "id".
        clips.push_back(json::Object {
            {"id", fmt::format("clip-{:05d}", i)},
            {"sceneId", scenes[static_cast<size_t>(i % scene_count)].find("id")->as_string()},
            {"startFrame", start},
            {"durationFrames", duration},
            {"layer", 0},
            {"role", "main"},
            {"zOrder", i},
        });
        start += duration;
    }

    json::Array seams;
    constexpr const char* kinds[] = {"cut", "dissolve", "wipe"};
    for (int i = 0; i < seam_count; ++i) {
        // Seam i joins clips 2i and 2i + 1 and starts where the incoming one does: seam 0 joins
        // clips 0 and 1 at frame 60, and seam 511 joins clips 1022 and 1023. More seams than half
        // the clips would index past the array.
        json::Object seam {
            {"id", fmt::format("seam-{:05d}", i)},
            {"outgoingClipId", fmt::format("clip-{:05d}", 2 * i)},
            {"incomingClipId", fmt::format("clip-{:05d}", 2 * i + 1)},
            {"kind", kinds[i % 3]},
            {"startFrame", clips[static_cast<size_t>(2 * i + 1)].find("startFrame")->as_unsigned()},
            {"durationFrames", i % 3 == 0 ? 0 : 12},
        };
        // Cuts last zero frames and carry no purpose, so a third of the seams have one member
        // fewer than the rest.
        if (i % 3 != 0) seam.set("purpose", "Carry the motion of the product shot into the next beat");
        seams.push_back(std::move(seam));
    }

    // The arrays are moved out only here, after the last loop that reads them. The canvas rate
    // 29.97 is the only number with a fraction in the document.
    return json::Object {
        {"schema", "kestrovan.project.v2"},
        {"name", "Launch film \xe2\x80\x94 spring campaign"},
        {"createdAt", "2024-03-14T09:26:53.589Z"},
        {"updatedAt", "2024-05-02T17:45:10.112Z"},
        {"canvas",
            json::Object {{"width", 1920}, {"height", 1080}, {"background", "#0b0d12"}, {"fps", 29.97}}},
        {"fps", 30},
        {"scenes", std::move(scenes)},
        {"timeline",
            json::Object {
                {"schema", "kestrovan.timeline.v1"},
                {"tracks",
                    json::Array {
                        json::Object {{"id", "track-main"}, {"layer", 0}, {"clips", std::move(clips)}}}},
                {"seams", std::move(seams)},
            }},
    };
}

// Built once; every benchmark reads the same manifest.
struct Fixture {
    // Members initialise in declaration order, and each later one needs an earlier one: the text
    // comes from the value, and both nlohmann documents are parsed from that text. Reordering them
    // would read a member before it exists.
    json::Value value = make_manifest();
    std::string text = json::to_pretty(value);
    nlohmann::json sorted = nlohmann::json::parse(text);
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
};

const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

// Each iteration gets a fresh string from write, so allocating and freeing the output is part of
// the measured time. Passing the data pointer to DoNotOptimize keeps the compiler from dropping
// the unused result.
template<class Write>
void run_writer(benchmark::State& state, Write write)
{
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = write();
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // The library expects the total over all iterations, not the size of one document, and derives
    // the throughput from it.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void pretty_ours(benchmark::State& state)
{
    run_writer(state, [] { return json::to_pretty(fixture().value); });
}

void pretty_nlohmann_ordered(benchmark::State& state)
{
    // ordered_json keeps members in the order they were parsed, so this writer visits them as they
    // stand in our pretty text and sorts nothing.
    run_writer(state, [] { return fixture().ordered.dump(2); });
}

void pretty_nlohmann(benchmark::State& state)
{
    run_writer(state, [] { return fixture().sorted.dump(2); });
}

void canonical_ours(benchmark::State& state)
{
    // The canonical writer fills a string passed to it, so every iteration starts from an empty
    // one and pays for its growth.
    run_writer(state, [] {
        std::string out;
        json::write_canonical(fixture().value, 0, out);
        return out;
    });
}

// nlohmann::json keeps members in a std::map, so its pretty text is already key-sorted.
void canonical_nlohmann_sorted(benchmark::State& state)
{
    run_writer(state, [] { return fixture().sorted.dump(2); });
}

void compact_ours(benchmark::State& state)
{
    run_writer(state, [] { return json::to_compact(fixture().value); });
}

void compact_nlohmann_ordered(benchmark::State& state)
{
    run_writer(state, [] { return fixture().ordered.dump(); });
}

} // namespace

// Benchmarks run in the order they are registered, which puts the rows to compare next to each
// other: pretty, canonical, then compact.
BENCHMARK(pretty_ours);
BENCHMARK(pretty_nlohmann_ordered);
BENCHMARK(pretty_nlohmann);
BENCHMARK(canonical_ours);
BENCHMARK(canonical_nlohmann_sorted);
BENCHMARK(compact_ours);
BENCHMARK(compact_nlohmann_ordered);
