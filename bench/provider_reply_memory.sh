#!/usr/bin/env bash
# The model probe's peak resident memory for each hostile reply shape of the six provider wire
# formats (30 MiB events of small values, 7.5 MiB tool-call arguments of them, 30 MiB events of one
# key or escaped string where a value is built of them), beside each format's normal reply, each in
# a process of its own. Goal: every hostile shape's peak under 64 MB.
# bench/provider_reply_memory.sh BUILD_DIR [PROBE] (PROBE: another build's kestrovan-llm-probe, to
# measure it with the same shapes).
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR [PROBE]}"
tool="$build/bench/tools/provider_reply_memory"
probe="${2:-$build/kestrovan-llm-probe}"
[[ -x "$tool" && -x "$probe" ]] || { echo "missing $tool or $probe; build the bench targets first" >&2; exit 1; }
exec "$tool" "$probe"
