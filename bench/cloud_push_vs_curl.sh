#!/usr/bin/env bash
# A push of a generated 256-scene project with 200 assets of 1 MiB to the loopback fake cloud
# against one curl invocation uploading the same files to the same kind of server, and the
# snapshot hash of its canonical tree against sha256sum over the same files.
# Usage: bench/cloud_push_vs_curl.sh BUILD_DIR   (BENCH_QUICK=1: one round instead of three)
set -euo pipefail
build_dir=${1:?usage: $0 BUILD_DIR}
tools="$build_dir/bench/tools"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tools/open_project" generate "$work/project"
"$tools/cloud_push_bench" "$work/project" --runs "$([[ -n "${BENCH_QUICK:-}" ]] && echo 1 || echo 3)"
