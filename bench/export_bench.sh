#!/usr/bin/env bash
# Races a native video export through the real dispatcher (300 frames of 1920x1080 RGBA, each a
# write_export_frame call with a raw body, piped into FFmpeg with libx264 and the export's own
# arguments) against FFmpeg encoding the same frames from a raw file with the same arguments, in the
# same run, and against a plain writer feeding FFmpeg through the same kind of pipe (which shows
# what the pipe itself costs): five runs, taking turns; the best of each and the median of the
# per-run ratios. The frames' bodies are made before the timing, as the front end renders them
# before it sends them; the tool without "prepared" also times that copy. Needs about 2.5 GB in the
# temporary folder and 2.5 GB of memory.
# Goal: at least 0.95 of FFmpeg's own throughput.
# Usage: bench/export_bench.sh BUILD_DIR   (a Release build with benchmarks enabled); BENCH_QUICK=1 runs
# twice instead of five times.
set -euo pipefail

build_dir=${1:?usage: $0 BUILD_DIR}
tool="$build_dir/bench/tools/export_throughput"
[[ -x "$tool" ]] || { echo "no $tool; build the export_throughput target first" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" "$work" 300 1920 1080 "$([[ -n "${BENCH_QUICK:-}" ]] && echo 2 || echo 5)" prepared
