// Scrubbing 1 MiB of text while 100 secrets are live: the whole text at once and the same text as a
// stream of 64-byte pieces, set against the floor of one plain search for one secret over the same
// text (memmem and std::search with a Boyer-Moore-Horspool searcher). Also what a change of the set
// of live secrets costs: the search built again over 100 secrets.

#include "platform/secret_string.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t text_bytes = 1 << 20;
constexpr int secret_count = 100;

std::vector<crypto::SecretString> live_secrets()
{
    std::mt19937 random(7);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<crypto::SecretString> out;
    for (int i = 0; i < secret_count; ++i) {
        std::string key = "sk-proj-";
        while (key.size() < 58)
            key += alphabet[random() % alphabet.size()];
        out.emplace_back(std::move(key));
    }
    return out;
}

// Prose and JSON as a model's answer or a provider's reply has them, with no secret in it.
std::string ordinary_text()
{
    std::string text;
    for (int line = 0; text.size() < text_bytes; ++line)
        text
            += fmt::format("{{\"type\":\"textDelta\",\"delta\":\"The title fades in over {} frames, then the "
                           "chart grows bar by bar; scene {} keeps its palette.\\n\"}}\n",
                line % 90, line);
    text.resize(text_bytes);
    return text;
}

struct World {
    std::vector<crypto::SecretString> secrets = live_secrets();
    std::string text = ordinary_text();
};

World& world()
{
    static World shared;
    return shared;
}

void BM_ScrubWholeText(benchmark::State& state)
{
    World& w = world();
    (void)crypto::scrubbed("warm");
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::scrubbed(w.text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}
BENCHMARK(BM_ScrubWholeText)->Unit(benchmark::kMillisecond);

void BM_ScrubAsAStreamOf64BytePieces(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        crypto::StreamScrubber stream;
        size_t out = 0;
        for (size_t at = 0; at < w.text.size(); at += 64)
            out += stream.push(std::string_view(w.text).substr(at, 64)).size();
        out += stream.finish().size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}
BENCHMARK(BM_ScrubAsAStreamOf64BytePieces)->Unit(benchmark::kMillisecond);

void BM_BaselineMemmemForOneSecret(benchmark::State& state)
{
    World& w = world();
    const std::string_view secret = w.secrets.front().view();
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(w.text.data(), w.text.size(), secret.data(), secret.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}
BENCHMARK(BM_BaselineMemmemForOneSecret)->Unit(benchmark::kMillisecond);

void BM_BaselineStdSearchForOneSecret(benchmark::State& state)
{
    World& w = world();
    const std::string_view secret = w.secrets.front().view();
    const std::boyer_moore_horspool_searcher searcher(secret.begin(), secret.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(std::search(w.text.begin(), w.text.end(), searcher));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}
BENCHMARK(BM_BaselineStdSearchForOneSecret)->Unit(benchmark::kMillisecond);

// One secret more, then a short scrub: the search is built again over 101 secrets.
void BM_SearchBuiltAgainAfterTheSetChanged(benchmark::State& state)
{
    World& w = world();
    int round = 0;
    for (auto _ : state) {
        const crypto::SecretString extra(fmt::format("sk-extra-{:08}-0123456789abcdef", round++));
        benchmark::DoNotOptimize(crypto::scrubbed("a short message to the page"));
    }
    benchmark::DoNotOptimize(w.secrets.size());
}
BENCHMARK(BM_SearchBuiltAgainAfterTheSetChanged)->Unit(benchmark::kMicrosecond);

} // namespace
