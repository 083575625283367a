#!/usr/bin/env bash
# Opening a large project (256 scenes of about 20 KB of code, 200 assets of 1 MiB) through
# project::open_project, against the floor of reading and hashing every byte of the same folder
# (find | xargs cat | sha256sum). Page cache warm; best of five runs each.
# Goal: opening takes at most 2x the floor. Also shown: an opening right after the "assets" folder
# changed, when the assets manifest is rebuilt and every asset hashed again.
# Usage: bench/open_project_bench.sh BUILD_DIR   (a Release build with benchmarks enabled)
set -euo pipefail

build_dir=${1:?usage: $0 BUILD_DIR}
tool="$build_dir/bench/tools/open_project"
[[ -x "$tool" ]] || { echo "no $tool; build the open_project target first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
project="$work/project"
mkdir "$project"
"$tool" generate "$project"
# The first open settles what opening rewrites; later opens see the same folder.
"$tool" open "$project" >/dev/null
bytes=$(du -sb "$project" | cut -f1)
floor() { find "$project" -type f -print0 | xargs -0 cat | sha256sum >/dev/null; }
floor

seconds() {
  local TIMEFORMAT=%R
  { time "$@" >/dev/null; } 2>&1
}

best_open=
best_floor=
best_rescan=
for _ in 1 2 3 4 5; do
  t=$(seconds "$tool" open "$project")
  best_open=$(awk -v a="$t" -v b="${best_open:-$t}" 'BEGIN { print (a < b ? a : b) }')
  t=$(seconds floor)
  best_floor=$(awk -v a="$t" -v b="${best_floor:-$t}" 'BEGIN { print (a < b ? a : b) }')
  touch "$project/assets"
  t=$(seconds "$tool" open "$project")
  best_rescan=$(awk -v a="$t" -v b="${best_rescan:-$t}" 'BEGIN { print (a < b ? a : b) }')
done

awk -v bytes="$bytes" -v open="$best_open" -v floor="$best_floor" -v rescan="$best_rescan" 'BEGIN {
  printf "open_project on 256 scenes + 200 x 1 MiB assets (%.1f MB; best of 5, page cache warm)\n", bytes / 1e6
  printf "  open_project                 %7.3f s\n", open
  printf "  open_project, assets changed %7.3f s\n", rescan
  printf "  find | xargs cat | sha256sum %7.3f s\n", floor
  ratio = open / floor
  printf "  ratio open/floor %.2f (goal <= 2.00): %s\n", ratio, (ratio <= 2.0 ? "met" : "NOT met")
  printf "  ratio open with rescan/floor %.2f (goal <= 2.00): %s\n", rescan / floor, (rescan / floor <= 2.0 ? "met" : "NOT met")
}'
