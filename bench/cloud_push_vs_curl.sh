#!/usr/bin/env bash
# A push of a generated 256-scene project with 200 assets of 1 MiB to the loopback fake cloud
# against one curl invocation uploading the same files to the same kind of server, and the
# snapshot hash of its canonical tree against sha256sum over the same files.
# Usage: bench/cloud_push_vs_curl.sh BUILD_DIR   (BENCH_QUICK=1: one round instead of three)
set -euo pipefail
exec "$(dirname "$0")/on_generated_project" "${1:?usage: $0 BUILD_DIR}" cloud_push_bench
