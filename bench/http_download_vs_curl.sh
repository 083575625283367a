#!/usr/bin/env bash
# Downloads 256 MiB from a loopback server with our HTTP client (bench/tools/http_get) and with the
# curl program, best of 3 runs each, interleaved, and prints MB/s and the ratio ours/curl.
# usage: bench/http_download_vs_curl.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: bench/http_download_vs_curl.sh BUILD_DIR [SIZE_MIB]" >&2
  exit 2
fi
tools=$1/bench/tools
size_mib=${2:-256}
for tool in http_get http_file_server; do
  [[ -x "$tools/$tool" ]] || { echo "missing $tools/$tool; build the bench targets first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "the curl program is missing (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$tools/http_file_server" "$size_mib" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/port" ]] && break
  sleep 0.05
done
port=$(head -n1 "$work/port")
url="http://127.0.0.1:$port/blob"
bytes=$((size_mib * 1024 * 1024))

# Microseconds taken by one command.
timed() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

best_ours=0
best_curl=0
for run in 1 2 3; do
  us=$(timed "$tools/http_get" "$url" "$work/ours.bin")
  [[ $(stat -c %s "$work/ours.bin") -eq $bytes ]] || { echo "http_get wrote the wrong size" >&2; exit 1; }
  (( best_ours == 0 || us < best_ours )) && best_ours=$us
  us=$(timed curl -sS --fail -o "$work/curl.bin" "$url")
  [[ $(stat -c %s "$work/curl.bin") -eq $bytes ]] || { echo "curl wrote the wrong size" >&2; exit 1; }
  (( best_curl == 0 || us < best_curl )) && best_curl=$us
done
cmp -s "$work/ours.bin" "$work/curl.bin" || { echo "the two downloads differ" >&2; exit 1; }

awk -v bytes="$bytes" -v ours="$best_ours" -v curl="$best_curl" 'BEGIN {
  ours_rate = bytes / ours; curl_rate = bytes / curl;   # bytes per microsecond = MB/s
  printf "download of %d MiB over loopback, best of 3\n", bytes / 1048576
  printf "  http_get (ours)  %8.1f MB/s  %7.3f s\n", ours_rate, ours / 1e6
  printf "  curl program     %8.1f MB/s  %7.3f s\n", curl_rate, curl / 1e6
  printf "  ratio ours/curl  %8.2f (goal >= 0.90)\n", ours_rate / curl_rate
}'
# shellcheck source=summary_row.bash
source "$(dirname "$0")/summary_row.bash"
summary_row "http download throughput / curl" "$(awk -v b="$bytes" -v t="$best_ours" 'BEGIN { printf "%.1f MB/s", b / t }')" \
  "$(awk -v b="$bytes" -v t="$best_curl" 'BEGIN { printf "%.1f MB/s", b / t }')" \
  "$(awk -v a="$best_ours" -v b="$best_curl" 'BEGIN { print b / a }')" ">=" 0.9
