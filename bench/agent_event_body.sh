#!/usr/bin/env bash
# The channel body of a projectChanged event carrying a generated 256-scene project (about 5 MB),
# written straight from the records, against json::to_compact of the same project already built as
# a json::Value: bench/agent_event_body.sh BUILD_DIR (a Release build with model_bench).
#
# Both write one fresh multi-megabyte string per iteration; the allocator is told to keep freed
# memory so that neither pays for page faults the other was spared (glibc otherwise returns the
# buffer to the kernel depending on what ran before). Instruction counts per call come from
# callgrind when valgrind is installed.
set -euo pipefail
binary=${1:?usage: bench/agent_event_body.sh BUILD_DIR}/bench/model_bench
filter='ProjectChanged|WriteValueToText'
export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold=1073741824

"$binary" --benchmark_filter="$filter" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true

if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  valgrind --tool=callgrind --callgrind-out-file="$out" "$binary" --benchmark_filter="$filter" \
    --benchmark_min_time=0 >/dev/null 2>&1
  # One iteration each; to_compact also ran once to build the fixture, so its total is two calls.
  callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null | tr -d ',' | awk '
    /AgentStreamEvent::body/ && !body { body = $1 }
    /json::to_compact\[/ && !tree { tree = $1 / 2 }
    END { printf "instructions per call (callgrind): event body %d, to_compact of the tree %d\n", body, tree }'
fi
