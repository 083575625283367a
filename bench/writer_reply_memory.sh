#!/usr/bin/env bash
# The editor's peak resident memory during a scene writer task of a live agent run whose provider
# streams a 0.25 GiB writer reply (of text, of small tool calls, of calls with long names), beside
# the same task with a normal 20 KB scene for a reply; each in a process of its own, so that each
# peak (ru_maxrss) is that run's alone. Goal: each large reply's peak at most 1.5 times the normal
# one's. bench/writer_reply_memory.sh BUILD_DIR (BENCH_QUICK changes nothing: each side runs once).
set -euo pipefail
tool="${1:?usage: $0 BUILD_DIR}/bench/tools/writer_reply_memory"
[[ -x "$tool" ]] || { echo "missing $tool; build the bench targets first" >&2; exit 1; }
exec "$tool" compare
