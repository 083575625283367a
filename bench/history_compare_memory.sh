#!/usr/bin/env bash
# The editor's peak resident memory while it compares a cloud revision with the head when each
# holds one scene of 31 MiB of code, beside the same comparison of a few lines, each in a process
# of its own. Goal: under 128 MB.
# bench/history_compare_memory.sh BUILD_DIR (BENCH_QUICK changes nothing: each shape runs once).
set -euo pipefail
tool="${1:?usage: $0 BUILD_DIR}/bench/tools/history_compare_memory"
[[ -x "$tool" ]] || { echo "missing $tool; build the bench targets first" >&2; exit 1; }
exec "$tool" compare
