#!/usr/bin/env bash
# The completion-model layer against curl on ~8 MB streams of each back end's wire format:
# with the provider sending as fast as loopback allows (the parser's cost shows), first as the
# kernel places the threads and then with each side on a processor of its own (see --spread in
# llm_stream.cpp), and once paced at a fast provider's rate (what a user waits for).
# bench/llm_stream_vs_curl.sh BUILD_DIR
# BENCH_QUICK=1 takes the median of 3 runs instead of 7.
set -euo pipefail
tool="$1/bench/tools/llm_stream"
runs=$([[ -n "${BENCH_QUICK:-}" ]] && echo 3 || echo 7)
"$tool" --rate 0 --runs "$runs"
echo
"$tool" --rate 0 --runs "$runs" --spread 1
echo
"$tool" --rate 50 --runs "$runs"
