// Repair patches on a 200 KB scene source: twelve edits as one replace_spans patch and as one
// unified diff of twelve hunks, and the code mask, side by side with the plain way to make the
// same twelve edits to a std::string (find each old text, check that no second occurrence follows,
// replace in place). After the table it prints each patch form's speed ratio to the plain edits
// (plain time / patch time; at least 1 means at least as fast) and the mask's time as a share of
// the plain edits' time.
//
// `repair_bench --only=<plain|spans|diff|mask> [--repeat=N]` runs one routine N times without the
// timing harness, so an instruction counter (perf stat -e instructions, callgrind) sees only it.

#include "ai/repair/code_mask.h"
#include "ai/repair/patch_application.h"
#include "comparison_bench.h"
#include "summary_row.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t target_bytes = 200 * 1024;
constexpr int edit_count = 12;

struct Edit {
    std::string before_line; // the line above, unchanged (diff context)
    std::string old_line;
    std::string new_line;
    std::string after_line; // the line below, unchanged
};

struct Workload {
    std::string source;
    std::vector<Edit> edits;
    ai::SceneRepairPatch spans;
    ai::SceneRepairPatch diff;
};

std::string style_line(int row, int font_size)
{
    return fmt::format("  style: {{ fontFamily: 'Inter, sans-serif', fontSize: {}, fill: 0x{:06x} }},",
        font_size, row * 2654435761u & 0xffffffu);
}

// A scene of many text rows with strings that hold quotes, commas and brackets, line and block
// comments that quote code, and template literals, until it reaches 200 KB.
Workload make_workload()
{
    Workload work;
    std::string& s = work.source;
    s += "// Generated feature wall: one text row per feature, grouped in columns.\n"
         "export default function scene(app, sdk) {\n"
         "const rows = new PIXI.Container();\nrows.label = 'Rows';\n";
    std::vector<int> rows_with_edits;
    int row = 0;
    while (s.size() < target_bytes) {
        s += fmt::format(
            "// Row {}: the list entry; see \"layout\" notes, fontSize: 99 here is a comment.\n", row);
        s += fmt::format("const row{} = new PIXI.Text({{\n", row);
        s += fmt::format(
            "  text: 'Feature {} \u2014 \"quoted\", with commas, (parens) and {{braces}}',\n", row);
        s += style_line(row, 10 + row % 40) + "\n";
        s += "});\n";
        s += fmt::format(
            "/* block comment for row {}: new PIXI.Text({{ fontSize: 1 }}) is not code */\n", row);
        s += fmt::format("row{}.label = `row_${{{}}}_title`;\nrow{}.y = {} * 28; rows.addChild(row{});\n\n",
            row, row, row, row, row);
        ++row;
    }
    s += "return rows;\n}\n";

    for (int k = 0; k < edit_count; ++k) {
        const int edited = (row / edit_count) * k + 7;
        Edit edit;
        edit.before_line = fmt::format(
            "  text: 'Feature {} \u2014 \"quoted\", with commas, (parens) and {{braces}}',", edited);
        edit.old_line = style_line(edited, 10 + edited % 40);
        edit.new_line = style_line(edited, 32);
        edit.after_line = "});";
        work.edits.push_back(std::move(edit));
    }

    ai::SceneRepairPatch::ReplaceSpans spans;
    std::string diff = "--- a/scene.js\n+++ b/scene.js\n";
    for (const Edit& edit : work.edits) {
        spans.replacements.push_back({edit.old_line, edit.new_line});
        diff += "@@ -1,3 +1,3 @@\n";
        diff += " " + edit.before_line + "\n-" + edit.old_line + "\n+" + edit.new_line + "\n "
            + edit.after_line + "\n";
    }
    work.spans = ai::SceneRepairPatch {std::move(spans)};
    work.diff = ai::SceneRepairPatch {ai::SceneRepairPatch::UnifiedDiff {std::move(diff)}};
    return work;
}

const Workload& workload()
{
    static const Workload work = make_workload();
    return work;
}

// The baseline: a mutable copy, then each edit found, checked for a second occurrence and replaced
// in place.
std::string plain_edits(const Workload& work)
{
    std::string out = work.source;
    for (const Edit& edit : work.edits) {
        const size_t at = out.find(edit.old_line);
        if (at == std::string::npos
            || out.find(edit.old_line, at + edit.old_line.size()) != std::string::npos)
            std::abort();
        out.replace(at, edit.old_line.size(), edit.new_line);
    }
    return out;
}

std::string patched(const Workload& work, const ai::SceneRepairPatch& patch)
{
    auto result = ai::apply_scene_repair_patch_with_targets(work.source, patch, {});
    if (!result) {
        std::fprintf(stderr, "patch refused: %s\n", result.error().c_str());
        std::abort();
    }
    return std::move(*result);
}

void BM_PlainSearchReplace(benchmark::State& state)
{
    const Workload& work = workload();
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_edits(work));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * work.source.size()));
}

void BM_ReplaceSpansPatch(benchmark::State& state)
{
    const Workload& work = workload();
    for (auto _ : state)
        benchmark::DoNotOptimize(patched(work, work.spans));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * work.source.size()));
}

void BM_UnifiedDiffPatch(benchmark::State& state)
{
    const Workload& work = workload();
    for (auto _ : state)
        benchmark::DoNotOptimize(patched(work, work.diff));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * work.source.size()));
}

void BM_CodeMask(benchmark::State& state)
{
    const Workload& work = workload();
    for (auto _ : state)
        benchmark::DoNotOptimize(ai::javascript_code_mask(work.source));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * work.source.size()));
}

BENCHMARK(BM_PlainSearchReplace);
BENCHMARK(BM_ReplaceSpansPatch);
BENCHMARK(BM_UnifiedDiffPatch);
BENCHMARK(BM_CodeMask);

void print_ratios(const bench::TimeKeepingReporter& reporter)
{
    const double plain = reporter.time("BM_PlainSearchReplace");
    if (plain <= 0) return;
    std::printf("\n200 KB source, 12 edits; ratio = plain std::string edits time / our time (goal >= 1)\n");
    const std::string plain_figure = bench::figure(plain / 1e3, "us", 1);
    if (const double spans = reporter.time("BM_ReplaceSpansPatch"); spans > 0) {
        std::printf("replace_spans patch (12 replacements): ratio %.2f\n", plain / spans);
        bench::summary_row("replace_spans patch speed / plain edits", bench::figure(spans / 1e3, "us", 1),
            plain_figure, plain / spans, ">=", 1);
    }
    if (const double diff = reporter.time("BM_UnifiedDiffPatch"); diff > 0) {
        std::printf("unified diff patch (12 hunks):         ratio %.2f\n", plain / diff);
        bench::summary_row("unified diff patch speed / plain edits", bench::figure(diff / 1e3, "us", 1),
            plain_figure, plain / diff, ">=", 1);
    }
    if (const double mask = reporter.time("BM_CodeMask"); mask > 0) {
        std::printf("code mask: %.2f of the plain edits' time (goal <= 1)\n", mask / plain);
        bench::summary_row("code mask / plain edits", bench::figure(mask / 1e3, "us", 1), plain_figure,
            mask / plain, "<=", 1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bench::CommandLine line = bench::read_command_line(argc, argv);
    // The patches must give what the plain edits give, or the comparison means nothing.
    const Workload& work = workload();
    const std::string expected = plain_edits(work);
    if (patched(work, work.spans) != expected || patched(work, work.diff) != expected) {
        std::fprintf(stderr, "the patch forms and the plain edits disagree\n");
        return 1;
    }
    return bench::run_comparison(line,
        {{"plain", [&] { return plain_edits(work).size(); }},
            {"spans", [&] { return patched(work, work.spans).size(); }},
            {"diff", [&] { return patched(work, work.diff).size(); }},
            {"mask", [&] { return ai::javascript_code_mask(work.source).size(); }}},
        print_ratios);
}
