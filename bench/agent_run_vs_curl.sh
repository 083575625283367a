#!/usr/bin/env bash
# 200 sequential chat runs through run_motion_agent against curl posting the same model request to
# the same loopback server. bench/agent_run_vs_curl.sh BUILD_DIR [--runs N]
set -euo pipefail
tool="$1/bench/tools/agent_run"
shift
[[ -x "$tool" ]] || { echo "missing $tool; build the bench targets first" >&2; exit 1; }
command -v curl >/dev/null || { echo "the curl program is missing (scripts/install-deps)" >&2; exit 1; }
runs=()
[[ -n "${BENCH_QUICK:-}" ]] && runs=(--runs 40)
"$tool" "${runs[@]}" "$@"
