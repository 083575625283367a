#!/usr/bin/env bash
# A pull of a new head of a generated 256-scene project with 200 assets of 1 MiB from the loopback
# fake cloud against one curl invocation downloading the same 200 files from the same server.
# Usage: bench/cloud_pull_vs_curl.sh BUILD_DIR   (BENCH_QUICK=1: one round instead of three)
set -euo pipefail
exec "$(dirname "$0")/on_generated_project" "${1:?usage: $0 BUILD_DIR}" cloud_pull_bench
