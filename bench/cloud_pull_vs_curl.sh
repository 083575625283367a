#!/usr/bin/env bash
# A pull of a new head of a generated 256-scene project with 200 assets of 1 MiB from the loopback
# fake cloud against one curl invocation downloading the same 200 files from the same server.
# Usage: bench/cloud_pull_vs_curl.sh BUILD_DIR   (BENCH_QUICK=1: one round instead of three)
set -euo pipefail
build_dir=${1:?usage: $0 BUILD_DIR}
tools="$build_dir/bench/tools"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tools/open_project" generate "$work/project"
"$tools/cloud_pull_bench" "$work/project" --runs "$([[ -n "${BENCH_QUICK:-}" ]] && echo 1 || echo 3)"
