#!/usr/bin/env bash
# The editor's peak resident memory for model lists of 32 MiB of one-letter models (Ollama and
# OpenAI-compatible; also with an escaped key first, and as zeros ending in a deep nesting, which
# leave them to the general reader), for a list refused with 32 MiB of zeros, and for cloud
# replies of 30 MiB or without end (a success or a refusal), each beside the same request answered
# normally, each in a process of its own. Goals: under 256 MB for the model lists, under 128 MB for
# the cloud replies.
# bench/reply_limit_memory.sh BUILD_DIR (BENCH_QUICK changes nothing: each shape runs once).
set -euo pipefail
tool="${1:?usage: $0 BUILD_DIR}/bench/tools/reply_limit_memory"
[[ -x "$tool" ]] || { echo "missing $tool; build the bench targets first" >&2; exit 1; }
exec "$tool" compare
