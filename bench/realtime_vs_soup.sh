#!/usr/bin/env bash
# 1,000 head updates from the loopback realtime stand-in until the 1,000th "onChange" event of
# cloud_subscribe_workspace, against a bare libsoup WebSocket client counting the same frames.
# bench/realtime_vs_soup.sh BUILD_DIR   (BENCH_QUICK=1: three runs instead of seven)
set -euo pipefail
"$1/bench/tools/realtime_bench" --updates 1000 --runs "$([[ -n "${BENCH_QUICK:-}" ]] && echo 3 || echo 7)"
