#!/usr/bin/env bash
# Opening a large project (256 scenes of about 20 KB of code, 200 assets of 1 MiB) through
# project::open_project, in its two cases:
# - an unchanged open (nothing changed since the last one): it should read no asset and write
#   nothing; shown beside `cat` of "project.json" and the scene files, its floor;
# - an open right after the "assets" folder changed, when every asset is hashed again: shown beside
#   the floor of reading and hashing every byte with the hash the project uses, the faster of
#   `openssl dgst -sha256` and `sha256sum` given the same files (a pipe through `cat` in between
#   would copy every byte once more). Goal: at most 2x that floor.
# Page cache warm; best of five runs each. With strace on the machine, the unchanged open is also
# checked for opened assets and for writes.
# Usage: bench/open_project_bench.sh BUILD_DIR   (a Release build with benchmarks enabled); BENCH_QUICK=1
# takes the best of two runs instead of five.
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
openssl_floor() { find "$project" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null; }
sha256sum_floor() { find "$project" -type f -print0 | xargs -0 sha256sum >/dev/null; }
cat_floor() { cat "$project/project.json" "$project"/scenes/*.json "$project"/code/*.js >/dev/null; }
openssl_floor
seconds() {
  local TIMEFORMAT=%R
  { time "$@" >/dev/null; } 2>&1
}
least() { awk -v a="$1" -v b="${2:-$1}" 'BEGIN { print (a < b ? a : b) }'; }

best_open= best_cat= best_rescan= best_openssl= best_sha256sum=
runs=$([[ -n "${BENCH_QUICK:-}" ]] && echo 2 || echo 5)
for _ in $(seq "$runs"); do
  best_open=$(least "$(seconds "$tool" open "$project")" "$best_open")
  best_cat=$(least "$(seconds cat_floor)" "$best_cat")
  touch "$project/assets"
  best_rescan=$(least "$(seconds "$tool" open "$project")" "$best_rescan")
  best_openssl=$(least "$(seconds openssl_floor)" "$best_openssl")
  best_sha256sum=$(least "$(seconds sha256sum_floor)" "$best_sha256sum")
done
best_hash=$(least "$best_openssl" "$best_sha256sum")

checked="not checked (no strace)"
if command -v strace >/dev/null; then
  "$tool" open "$project" >/dev/null
  strace -f -qq -e trace=openat,rename,renameat,renameat2,unlink,unlinkat,utimensat -o "$work/trace" \
    "$tool" open "$project" >/dev/null
  assets_opened=$(grep -c "/assets/[^\"]*\", O_RDONLY" "$work/trace" || true)
  # The project lock file is opened for locking on every open; it is never written.
  writes=$(grep -v "project.lock" "$work/trace" | grep -cE "O_WRONLY|O_RDWR|O_CREAT|rename|unlink|utimensat\(" || true)
  checked="$assets_opened assets opened, $writes file writes"
fi

awk -v bytes="$bytes" -v open="$best_open" -v cat="$best_cat" -v rescan="$best_rescan" -v openssl="$best_openssl" \
    -v sha256sum="$best_sha256sum" -v hash="$best_hash" -v checked="$checked" -v runs="$runs" 'BEGIN {
  printf "open_project on 256 scenes + 200 x 1 MiB assets (%.1f MB; best of %d, page cache warm)\n", bytes / 1e6, runs
  printf "  unchanged open                          %7.3f s  (%s)\n", open, checked
  printf "  cat project.json + scene files          %7.3f s\n", cat
  printf "  open after the assets folder changed    %7.3f s\n", rescan
  printf "  openssl dgst -sha256 of every file      %7.3f s\n", openssl
  printf "  sha256sum of every file                 %7.3f s\n", sha256sum
  printf "  ratio unchanged open / cat              %.2f\n", open / cat
  ratio = rescan / hash
  printf "  ratio re-hashing open / hash floor      %.2f (goal <= 2.00): %s\n", ratio, (ratio <= 2.0 ? "met" : "NOT met")
}'
# shellcheck source=summary_row.bash
source "$(dirname "$0")/summary_row.bash"
summary_row "open_project re-hashing open / hash floor" "$best_rescan s" "$best_hash s" \
  "$(awk -v a="$best_rescan" -v b="$best_hash" 'BEGIN { print a / b }')" "<=" 2
