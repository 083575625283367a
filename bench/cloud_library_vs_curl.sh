#!/usr/bin/env bash
# A 512 MiB My Library asset fetched by cloud::download_library_asset_file against `curl -o` from the
# same loopback storage server, then the whole cloud_download_library_asset command into a
# generated project of 256 scenes and 200 assets of 1 MiB against the transfer alone. With
# CALLGRIND=1 it also counts the instructions of one 64 MiB transfer and of curl on the same URL.
# Usage: bench/cloud_library_vs_curl.sh BUILD_DIR   (BENCH_QUICK=1: one round instead of three)
set -euo pipefail
build_dir=${1:?usage: $0 BUILD_DIR}
tools="$build_dir/bench/tools"
runs=$([[ -n "${BENCH_QUICK:-}" ]] && echo 1 || echo 3)
"$tools/cloud_library_transfer" compare --runs "$runs"
if [[ -n "${CALLGRIND:-}" ]]; then
  "$tools/cloud_library_transfer" instructions 64
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tools/open_project" generate "$work/project"
"$tools/cloud_library_bench" "$work/project" --runs "$runs"
