#!/usr/bin/env bash
# The editor's peak resident memory while the realtime backend sends endless fragments, endless
# chunks, thirty 60 MiB values or a burst of 2,000 values of 900 KB, or refuses its reconnects
# with endless bodies, and while a website import brings 40 images of 25 MiB (and 200, past the
# assets limit, whose most on disk must stay within it; and 1,000 small ones), each
# beside a normal run and each in a process of its own. Goal: every peak under 128 MB.
# bench/realtime_website_memory.sh BUILD_DIR (BENCH_QUICK changes nothing: each form runs once).
set -euo pipefail
tool="${1:?usage: $0 BUILD_DIR}/bench/tools/realtime_website_memory"
[[ -x "$tool" ]] || { echo "missing $tool; build the bench targets first" >&2; exit 1; }
exec "$tool" compare
