#pragma once

// The one line a benchmark with a goal prints for each goal, so that bench/run can end with one
// table of every goal of the run and write it to bench-summary.tsv: "summary-row", then the
// benchmark, our figure, the baseline's figure, their ratio, the goal ("<= 2", ">= 0.9") and
// whether it was met ("yes" or "no"), separated by tabs. bench/summary_row.bash prints the same
// line for the scripts.

#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

// Whether `ratio` stands in `relation` ("<=", "<", ">=", ">") to `goal`.
inline bool goal_met(double ratio, std::string_view relation, double goal)
{
    if (relation == "<=") return ratio <= goal;
    if (relation == "<") return ratio < goal;
    if (relation == ">=") return ratio >= goal;
    if (relation == ">") return ratio > goal;
    return false;
}

// Prints the row of one goal and returns whether it was met. `ours` and `baseline` are the
// figures with their units ("0.245 s", "812.4 MB/s").
inline bool summary_row(std::string_view benchmark, std::string_view ours, std::string_view baseline,
    double ratio, std::string_view relation, double goal)
{
    const bool met = goal_met(ratio, relation, goal);
    std::printf("summary-row\t%.*s\t%.*s\t%.*s\t%.2f\t%.*s %g\t%s\n", static_cast<int>(benchmark.size()),
        benchmark.data(), static_cast<int>(ours.size()), ours.data(), static_cast<int>(baseline.size()),
        baseline.data(), ratio, static_cast<int>(relation.size()), relation.data(), goal, met ? "yes" : "no");
    std::fflush(stdout);
    return met;
}

// A figure with its unit as the rows show it: `value` with `decimals` decimals.
inline std::string figure(double value, std::string_view unit, int decimals = 3)
{
    char number[64];
    std::snprintf(number, sizeof number, "%.*f", decimals, value);
    return std::string(number) + " " + std::string(unit);
}

} // namespace bench
