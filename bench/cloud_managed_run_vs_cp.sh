#!/usr/bin/env bash
# A managed agent run of a generated 256-scene project with 200 assets of 1 MiB against the
# loopback fake cloud (one poll, the project itself as the result, installed) against `cp -r` of the
# same folder followed by `sync -f`.
# Usage: bench/cloud_managed_run_vs_cp.sh BUILD_DIR   (BENCH_QUICK=1: one round instead of three)
set -euo pipefail
exec "$(dirname "$0")/on_generated_project" "${1:?usage: $0 BUILD_DIR}" cloud_managed_run_bench
