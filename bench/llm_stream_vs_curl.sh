#!/usr/bin/env bash
# The completion-model layer against curl on ~8 MB streams of each back end's wire format:
# once with the provider sending as fast as loopback allows (the parser's cost shows), once paced
# at a fast provider's rate (what a user waits for). bench/llm_stream_vs_curl.sh BUILD_DIR
set -euo pipefail
tool="$1/bench/tools/llm_stream"
"$tool" --rate 0 --runs 5
echo
"$tool" --rate 50 --runs 5
