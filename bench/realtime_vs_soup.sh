#!/usr/bin/env bash
# 1,000 head updates from the loopback realtime stand-in until the 1,000th "onChange" event of
# cloud_subscribe_workspace, against a bare libsoup WebSocket client counting the same frames.
# Both sides take turns over many rounds of 1,000 updates; medians and spreads are printed.
# bench/realtime_vs_soup.sh BUILD_DIR   (BENCH_QUICK=1: 15 rounds instead of 61)
set -euo pipefail
"$1/bench/tools/realtime_bench" --updates 1000 --warmup 5 --rounds "$([[ -n "${BENCH_QUICK:-}" ]] && echo 15 || echo 61)"
