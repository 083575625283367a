#!/usr/bin/env bash
# Reading a generated 50 MB "project.json" of small arrays and objects: our reader against
# nlohmann::json (and its insertion-ordered form), each read in a process of its own so that the
# peak resident size (ru_maxrss) is that parser's alone. Page cache warm; best time of three runs,
# highest peak. Both sides hold the whole text while parsing; "added" is the peak minus the
# resident size just before parsing. Goal: our peak at most nlohmann::json's.
# Usage: bench/large_json_memory.sh BUILD_DIR   (a Release build with benchmarks enabled); BENCH_QUICK=1
# reads once with each parser instead of three times.
set -euo pipefail

build_dir=${1:?usage: $0 BUILD_DIR}
tool="$build_dir/bench/tools/large_json"
[[ -x "$tool" ]] || { echo "no $tool; build the large_json target first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/project.json"
"$tool" generate "$file" 50
cat "$file" >/dev/null
bytes=$(stat -c %s "$file")

runs=$([[ -n "${BENCH_QUICK:-}" ]] && echo 1 || echo 3)
# Prints "best_seconds peak_kib before_kib values" over the runs of one parser.
measure() {
  local best= peak=0 before=0 values= line t p b v
  for _ in $(seq "$runs"); do
    line=$("$tool" read "$1" "$file")
    read -r t p b v <<<"$line"
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b ? a : b) }')
    (( p > peak )) && peak=$p && before=$b
    values=$v
  done
  echo "$best $peak $before $values"
}

read -r ours_t ours_p ours_b ours_v <<<"$(measure ours)"
read -r nl_t nl_p nl_b nl_v <<<"$(measure nlohmann)"
read -r no_t no_p no_b no_v <<<"$(measure nlohmann_ordered)"
if [[ "$ours_v" != "$nl_v" || "$ours_v" != "$no_v" ]]; then
  echo "the parsers disagree on the number of values: ours $ours_v, nlohmann $nl_v, ordered $no_v" >&2
  exit 1
fi

awk -v bytes="$bytes" -v values="$ours_v" -v runs="$runs" \
    -v ot="$ours_t" -v op="$ours_p" -v ob="$ours_b" \
    -v nt="$nl_t" -v np="$nl_p" -v nb="$nl_b" \
    -v rt="$no_t" -v rp="$no_p" -v rb="$no_b" 'BEGIN {
  mb = bytes / 1e6
  printf "reading %.1f MB of small arrays and objects (%d values; best of %d, page cache warm)\n", mb, values, runs
  printf "  %-24s %9s %9s %12s %9s %9s\n", "", "peak MB", "added MB", "added B/byte", "seconds", "MB/s"
  row("json::parse", op, ob, ot)
  row("nlohmann::json", np, nb, nt)
  row("nlohmann::ordered_json", rp, rb, rt)
  printf "  peak ours/nlohmann::json %.2f (goal <= 1.00): %s\n", op / np, (op <= np ? "met" : "NOT met")
  printf "  time ours/nlohmann::json %.2f\n", ot / nt
}
function row(name, peak, before, seconds) {
  added = (peak - before) * 1024
  printf "  %-24s %9.1f %9.1f %12.1f %9.3f %9.1f\n", name, peak * 1024 / 1e6, added / 1e6, added / bytes, seconds, mb / seconds
}'
# shellcheck source=summary_row.bash
source "$(dirname "$0")/summary_row.bash"
summary_row "large_json peak memory / nlohmann::json" "$(awk -v p="$ours_p" 'BEGIN { printf "%.1f MB", p * 1024 / 1e6 }')" \
  "$(awk -v p="$nl_p" 'BEGIN { printf "%.1f MB", p * 1024 / 1e6 }')" \
  "$(awk -v a="$ours_p" -v b="$nl_p" 'BEGIN { print a / b }')" "<=" 1
