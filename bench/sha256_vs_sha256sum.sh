#!/usr/bin/env bash
# Races our file hashing (sha256_file, over crypto::sha256_file_hex) against the fastest standard
# tool, the faster of coreutils' sha256sum and `openssl dgst -sha256`, on the same 256 MiB file in
# the same run. All read from the page cache: the file is read once before timing, and each
# program's best of three runs counts. Goal: ours at least 0.9 of the faster tool's speed.
# Usage: bench/sha256_vs_sha256sum.sh BUILD_DIR   (a Release build with benchmarks enabled)
set -euo pipefail

build_dir=${1:?usage: $0 BUILD_DIR}
ours="$build_dir/bench/tools/sha256_file"
[[ -x "$ours" ]] || { echo "no $ours; build the sha256_file target first" >&2; exit 2; }
command -v sha256sum >/dev/null || { echo "sha256sum is not installed" >&2; exit 2; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 2; }

size=$((256 * 1024 * 1024))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
head -c "$size" /dev/urandom >"$file"
cat "$file" >/dev/null

digest_ours=$("$ours" "$file" | cut -d' ' -f1)
digest_theirs=$(sha256sum "$file" | cut -d' ' -f1)
if [[ "$digest_ours" != "$digest_theirs" ]]; then
  echo "digests differ: ours $digest_ours, sha256sum $digest_theirs" >&2
  exit 1
fi

# Seconds of wall time for one run of the given command, its output discarded.
seconds() {
  local TIMEFORMAT=%R
  { time "$@" >/dev/null; } 2>&1
}

least() { awk -v a="$1" -v b="${2:-$1}" 'BEGIN { print (a < b ? a : b) }'; }

best_ours= best_sha256sum= best_openssl=
for _ in 1 2 3; do
  best_ours=$(least "$(seconds "$ours" "$file")" "$best_ours")
  best_sha256sum=$(least "$(seconds sha256sum "$file")" "$best_sha256sum")
  best_openssl=$(least "$(seconds openssl dgst -sha256 "$file")" "$best_openssl")
done
best_theirs=$(least "$best_sha256sum" "$best_openssl")

awk -v size="$size" -v ours="$best_ours" -v sum="$best_sha256sum" -v ossl="$best_openssl" -v theirs="$best_theirs" 'BEGIN {
  mb = size / 1e6
  printf "sha256 of 256 MiB (best of 3, page cache warm)\n"
  printf "  sha256_file_hex       %7.3f s  %8.1f MB/s\n", ours, mb / ours
  printf "  sha256sum             %7.3f s  %8.1f MB/s\n", sum, mb / sum
  printf "  openssl dgst -sha256  %7.3f s  %8.1f MB/s\n", ossl, mb / ossl
  ratio = (mb / ours) / (mb / theirs)
  printf "  ratio ours/fastest tool %.2f (goal >= 0.90): %s\n", ratio, (ratio >= 0.9 ? "met" : "NOT met")
}'
# shellcheck source=summary_row.bash
source "$(dirname "$0")/summary_row.bash"
summary_row "sha256 throughput / fastest tool" "$(awk -v s="$size" -v t="$best_ours" 'BEGIN { printf "%.1f MB/s", s / 1e6 / t }')" \
  "$(awk -v s="$size" -v t="$best_theirs" 'BEGIN { printf "%.1f MB/s", s / 1e6 / t }')" \
  "$(awk -v a="$best_ours" -v b="$best_theirs" 'BEGIN { print b / a }')" ">=" 0.9
