#!/usr/bin/env bash
# Building, copying, reading and writing json::Value documents: every model_bench and json_bench
# case, as CPU time (median of 5 runs, alternating with the baseline's) and instructions of one
# iteration (callgrind, the figure that holds on a loaded machine). With a baseline, the same cases
# of the baseline side by side in the same run: another build folder, or a git revision that this
# script builds (Release, with this tree's benchmark sources, so both run the same cases). Only
# with a baseline does it compare anything: then it ends with the goal that the sum of our cases' CPU
# times is no more than the baseline's. Without one (as make bench runs it) it prints our figures
# alone and states no goal.
# Usage: bench/value_speed.sh BUILD_DIR [BASELINE_BUILD_DIR | --baseline-rev REV]
#   BUILD_DIR: a Release build with benchmarks enabled. VALUE_SPEED_INSTRUCTIONS=0 skips callgrind.
set -euo pipefail

build_dir=${1:?usage: $0 BUILD_DIR [BASELINE_BUILD_DIR | --baseline-rev REV]}
shift
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

baseline_dir=
if [[ ${1:-} == --baseline-rev ]]; then
  rev=${2:?--baseline-rev needs a revision}
  echo "building the baseline $rev (Release) in $work/baseline" >&2
  mkdir -p "$work/baseline/src"
  git -C "$source_dir" archive "$rev" | tar -x -C "$work/baseline/src"
  cp "$source_dir/bench/model_bench.cpp" "$source_dir/bench/json_bench.cpp" "$work/baseline/src/bench/"
  cmake -S "$work/baseline/src" -B "$work/baseline/build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DKESTROVAN_TESTS=OFF -DKESTROVAN_BENCH=ON >/dev/null
  cmake --build "$work/baseline/build" -j "${JOBS:-3}" --target model_bench json_bench >/dev/null
  baseline_dir=$work/baseline/build
elif [[ -n ${1:-} ]]; then
  baseline_dir=$1
fi

cases() {
  "$1" --benchmark_list_tests
}

# CPU milliseconds of one run of one case (at least 0.3 s of iterations; CPU time, as a loaded
# machine stretches wall time most). The second of two
# repetitions, since the first may include building the fixture.
wall_once() {
  "$1" "--benchmark_filter=^$2\$" --benchmark_min_time=0.3 --benchmark_repetitions=2 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="$2" '$1 == name || $1 == "\"" name "\"" {
      unit = $5; gsub(/"/, "", unit)
      t = $4 + 0; if (unit == "ns") t /= 1e6; else if (unit == "us") t /= 1e3; else if (unit == "s") t *= 1e3
      last = t }
      END { printf "%.4f\n", last }'
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Prints "case milliseconds" for every case, the median of 5 runs; with a baseline binary, its
# runs alternate with ours so that both see the same load.
wall() {
  local ours=$1 base=$2 name round
  : >"$work/ours.wall"
  : >"$work/base.wall"
  for name in $(cases "$ours"); do
    : >"$work/o"
    : >"$work/b"
    for round in 1 2 3 4 5; do
      wall_once "$ours" "$name" >>"$work/o"
      [[ -n "$base" ]] && wall_once "$base" "$name" >>"$work/b"
    done
    echo "$name $(median <"$work/o")" >>"$work/ours.wall"
    [[ -n "$base" ]] && echo "$name $(median <"$work/b")" >>"$work/base.wall"
  done
  return 0
}

# Instructions of one iteration of one case: the second call of the case, so that the fixtures
# built on the first call are left out.
instructions() {
  local binary=$1 name=$2 out=$work/callgrind.$RANDOM
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    "--toggle-collect=*${name}(benchmark::State&)" "--dump-after=*${name}(benchmark::State&)" \
    "$binary" "--benchmark_filter=^${name}\$" --benchmark_min_time=0 --benchmark_repetitions=2 >/dev/null 2>&1
  grep -E '^(summary|totals):' "$out.2" | head -1 | awk '{ print $2 }'
  rm -f "$out"*
}

count_instructions=${VALUE_SPEED_INSTRUCTIONS:-1}
command -v valgrind >/dev/null || count_instructions=0

# One table per binary: ours, and the baseline's beside it.
for binary in model_bench json_bench; do
  ours=$build_dir/bench/$binary
  [[ -x "$ours" ]] || { echo "no $ours; build the $binary target first" >&2; exit 2; }
  base=${baseline_dir:+$baseline_dir/bench/$binary}
  wall "$ours" "$base"
  : >"$work/ours.ir"
  : >"$work/base.ir"
  if [[ $count_instructions != 0 ]]; then
    for name in $(cases "$ours"); do
      echo "$name $(instructions "$ours" "$name")" >>"$work/ours.ir"
      [[ -n "$base" ]] && echo "$name $(instructions "$base" "$name")" >>"$work/base.ir"
    done
  fi
  echo "== $binary (CPU time: median of 5 alternating runs, ms; instructions: one iteration)"
  awk -v has_base="${base:+1}" '
    FILENAME ~ /ours.wall$/ { ow[$1] = $2; order[++n] = $1; next }
    FILENAME ~ /base.wall$/ { bw[$1] = $2; next }
    FILENAME ~ /ours.ir$/ { oi[$1] = $2; next }
    FILENAME ~ /base.ir$/ { bi[$1] = $2; next }
    END {
      if (has_base)
        printf "  %-42s %10s %10s %7s %14s %14s %7s\n", "case", "base ms", "ours ms", "ratio", "base instr", "ours instr", "ratio"
      else
        printf "  %-42s %10s %14s\n", "case", "ours ms", "ours instr"
      for (i = 1; i <= n; ++i) {
        c = order[i]
        if (has_base)
          printf "  %-42s %10.3f %10.3f %7.3f %14s %14s %7s\n", c, bw[c], ow[c], (bw[c] > 0 ? ow[c] / bw[c] : 0),
            (c in bi ? bi[c] : "-"), (c in oi ? oi[c] : "-"), (bi[c] > 0 ? sprintf("%.3f", oi[c] / bi[c]) : "-")
        else
          printf "  %-42s %10.3f %14s\n", c, ow[c], (c in oi ? oi[c] : "-")
      }
    }' "$work/ours.wall" "$work/base.wall" "$work/ours.ir" "$work/base.ir"
  cat "$work/ours.wall" >>"$work/all-ours.wall"
  if [[ -n "$base" ]]; then cat "$work/base.wall" >>"$work/all-base.wall"; fi
done

if [[ -z "$baseline_dir" ]]; then
  echo "no baseline given: our figures alone, nothing compared (a baseline build or --baseline-rev compares)"
  exit 0
fi
ours_ms=$(awk '{ s += $2 } END { printf "%.3f", s }' "$work/all-ours.wall")
base_ms=$(awk '{ s += $2 } END { printf "%.3f", s }' "$work/all-base.wall")
# shellcheck source=summary_row.bash
source "$(dirname "$0")/summary_row.bash"
summary_row "value_speed CPU time of every case / baseline" "$ours_ms ms" "$base_ms ms" \
  "$(awk -v a="$ours_ms" -v b="$base_ms" 'BEGIN { print a / b }')" "<=" 1
