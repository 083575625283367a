#!/usr/bin/env bash
# The completion-model layer against curl on ~8 MB streams of each back end's wire format:
# once with the provider sending as fast as loopback allows (the parser's cost shows), once paced
# at a fast provider's rate (what a user waits for). bench/llm_stream_vs_curl.sh BUILD_DIR
# BENCH_QUICK=1 takes the median of 3 runs instead of 7.
set -euo pipefail
tool="$1/bench/tools/llm_stream"
runs=$([[ -n "${BENCH_QUICK:-}" ]] && echo 3 || echo 7)
"$tool" --rate 0 --runs "$runs"
echo
"$tool" --rate 50 --runs "$runs"
